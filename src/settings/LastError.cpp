// Library-wide and per-port last errors.
#include "settings/LastError.h"

#include "settings/SettingsSeams.h"

// Stores a port's code through the tables seam or, when that reports failure, in a fallback map
// whose entry is erased once the seam takes a code. Reads try the seam, then the map, then the
// library-wide code.
void LastError::setPortCode(ksPORT port, ksRET code) {
    if (tablesSeam().setPortLastError(port, code)) {
        if (!recordless.empty())
            recordless.erase(port);
        return;
    }
    keepPortCode(port, code);
}

void LastError::keepPortCode(ksPORT port, ksRET code) {
    if (port == ksNO_PORT)
        return;
    // Overwriting a port already in the map adds no entry, so a full map is emptied only for a new
    // port.
    if (recordless.size() >= kMaxRecordless && recordless.find(port) == recordless.end())
        recordless.clear();
    recordless[port] = code;
}

void LastError::setLastError(ksRET code, ksPORT port) {
    lastError = code;
    setPortCode(port, code);
}

ksRET LastError::getLastError(ksPORT port) const {
    ksRET code = 0;
    if (tablesSeam().getPortLastError(port, code))
        return code;
    if (!recordless.empty()) {
        auto it = recordless.find(port);
        if (it != recordless.end())
            return it->second;
    }
    return lastError;
}

void LastError::setLastErrorRqid(ksRET code, ksRQ rq) {
    lastError = code;
    ksPORT port = ksNO_PORT;
    if (tablesSeam().getActiveRequestPort(rq, port))
        setPortCode(port, code);
}

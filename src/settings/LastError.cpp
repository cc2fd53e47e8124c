// Library-wide and per-port last errors.
#include "settings/LastError.h"

#include "settings/SettingsSeams.h"

void LastError::setLastError(ksRET code, ksPORT port) {
    lastError = code;
    tablesSeam().setPortLastError(port, code);
}

ksRET LastError::getLastError(ksPORT port) const {
    ksRET code = 0;
    if (tablesSeam().getPortLastError(port, code))
        return code;
    return lastError;
}

void LastError::setLastErrorRqid(ksRET code, ksRQ rq) {
    lastError = code;
    ksPORT port = ksNO_PORT;
    if (tablesSeam().getActiveRequestPort(rq, port))
        tablesSeam().setPortLastError(port, code);
}

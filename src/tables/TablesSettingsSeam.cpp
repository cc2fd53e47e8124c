// The tables' side of the settings folder's seam.
#include "tables/TablesSettingsSeam.h"

#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"

// Answers the settings folder from the port and request tables through one record lookup per call.
// When no record is found the result is false and output arguments stay untouched, so test it
// before reading them.
bool TablesSettingsSeam::getPortLogInfo(ksPORT port, ksRQ& latestRq, const char*& callId,
                                        const char*& connId) {
    const Port* rec = portList.getPort(port);
    if (rec == nullptr)
        return false;
    latestRq = rec->getLatestRqID();
    // Only pointers are passed on; the text is not copied here.
    callId = rec->getXMLCallid();
    connId = rec->getConnID();
    return true;
}

bool TablesSettingsSeam::setPortLastError(ksPORT port, ksRET code) {
    Port* rec = portList.getPort(port);
    // With no record, the code is not stored here.
    if (rec == nullptr)
        return false;
    rec->setLastError(code);
    return true;
}

bool TablesSettingsSeam::getPortLastError(ksPORT port, ksRET& code) {
    const Port* rec = portList.getPort(port);
    if (rec == nullptr)
        return false;
    code = rec->getLastError();
    return true;
}

bool TablesSettingsSeam::getActiveRequestPort(ksRQ rq, ksPORT& port) {
    RqID* rec = rqIDList.getRqID(rq);
    if (rec == nullptr)
        return false;
    port = rec->getPort();
    return true;
}

void TablesSettingsSeam::resetStatistics() {
    stats.reset();
}

void installTablesSettingsSeam() {
    // Built on the first call and never deleted, so the installed pointer outlives static
    // destruction; repeated calls install the same object.
    static TablesSettingsSeam* seam = new TablesSettingsSeam;
    installTablesSeam(seam);
}

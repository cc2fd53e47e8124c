// Version request.
#include "protocol/requests/VersionReqMsg.h"

#include <cstring>

#include "protocol/requests/DialOutOffer.h"
#include "settings/Configuration.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

namespace {
// Answers a version query from the configuration: the constructor picks the text, registers the
// request through process() and marks it answered with code 0.
const char* orEmpty(const char* text) {
    return text ? text : "";
}
} // namespace

VersionReqMsg::VersionReqMsg(ksRQ rq, ksPORT port, const char* service) {
    const char* ivrName = cfg.getIVRName();
    // A service that merely starts with a blank also counts as not given.
    if (!service || *service == '\0' || *service == ' ') {
        setResponseText(orEmpty(cfg.getKestovaVersion()));
    } else if (ivrName && strcmp(service, ivrName) == 0) {
        const char* driver = cfg.getIVRDriverVersion();
        setResponseText(driver ? driver : "Unknown");
    } else {
        setResponseText(orEmpty(cfg.getZerrinVersion()));
    }
    // Read before process() registers the call; afterwards the port could no longer tell whether
    // the call is new, and the steps below depend on it.
    const bool newCall = !portList.isCallActive(port);
    bNewCall = newCall;
    const DialOutOffer replaced(port);
    process(rq, port, "Version");
    if (newCall)
        replaced.replacedBy(ulCallid);
    rqIDList.setReturnCode(rq, 0);
    rqIDList.setResponseReceived(rq);
    // The query is no call of the driver's.
    if (newCall)
        portList.setActiveCalls(port, PortList::Subtract);
}

VersionReqMsg::~VersionReqMsg() = default;

void VersionReqMsg::setXMLRequest() {}

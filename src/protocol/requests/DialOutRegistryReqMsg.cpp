// DialOutRegistry request.
#include "protocol/requests/DialOutRegistryReqMsg.h"

#include "protocol/ProtocolLog.h"
#include "protocol/requests/DialOutOffer.h"
#include "tables/RqIDList.h"

// Keeps the port, then builds one DialOutRegistry for each setDNandProcess() call that gets a DN,
// so one object can register several DNs in turn. Each message takes a fresh request id and opens
// a new call, and the offer of the call it replaces is dropped afterwards.
DialOutRegistryReqMsg::DialOutRegistryReqMsg(ksPORT port) {
    ksPort = port;
}

DialOutRegistryReqMsg::~DialOutRegistryReqMsg() = default;

bool DialOutRegistryReqMsg::setDNandProcess(const char* dn) {
    const ksPORT port = ksPort;
    if (!dn) {
        protoLog(flow, port, "DialOutRegistryReqMsg::setDNandProcess()",
                 "An attempt to register a DN failed, the DN is null");
        return false;
    }
    protoLog(debug, port, "DialOutRegistryReqMsg::setDNandProcess()", "Registering DN %s", dn);
    pDN = dn;
    bNewCall = true;
    // Each DN is a message of its own: the writer's element state starts afresh.
    pAttributes.clear();
    bAttributesSet = false;
    pElement.clear();
    // Must be created before process(): afterwards the port's record may already belong to the new
    // call, and the old offer id would be lost.
    const DialOutOffer replaced(port);
    process(rqIDList.getNextRequestID(0), port, "DialOutRegistry");
    replaced.replacedBy(ulCallid);
    return true;
}

void DialOutRegistryReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter().attr("Command", XmlEscaped::alreadyEscaped("Add")).attr("DN", pDN).close());
    setXMLRequestStd();
}

// CallError handling: finding and failing the request the server refused.
#include "protocol/responses/CallErrorRespMsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "tables/Agent.h"
#include "tables/AgentList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

namespace {
// Finds the request that a CallError message refuses and records the failure. process() reads
// FailedReq and the error code, then findFailedRequest() chooses a path: agent requests are found
// by ReqId, NoSuchCall releases the port's call, and other names are matched with the port's
// requests in progress. Each path returns to process(), which ends with setTables(), so ksPort,
// eCallStatus and bAnswerRecorded must be settled before that.
constexpr const char* kCaller = "CallErrorRespMsg::process()";

// A missing ReqId and one without leading digits both give 0.
ksRQ requestIdAttribute() {
    const char* text = attributeList.getAttributeValue("ReqId");
    return text ? static_cast<ksRQ>(strtoul(text, nullptr, 10)) : 0;
}
} // namespace

CallErrorRespMsg::CallErrorRespMsg() {
    eCallStatus = NoChange;
}

CallErrorRespMsg::~CallErrorRespMsg() = default;

bool CallErrorRespMsg::isFailedReq(const char* word) const {
    // With FailedReq "Agent" only five characters are compared, so it matches "AgentControl";
    // "AgentControlX" does not. An empty FailedReq would match every word, which is why process()
    // rejects it first.
    return strncmp(pFailedReq.c_str(), word, pFailedReq.size()) == 0;
}

void CallErrorRespMsg::process(const char* socketName, const char* text) {
    // Set first, so that a message without FailedReq also carries the failure code.
    ksReturnCode = -1000;
    const char* failed = attributeList.getAttributeValue("FailedReq");
    if (!failed || !*failed) {
        protoLogMissingAttribute("FailedReq", getResponseMsgType(), ksPort, true);
        setResponseText("Invalid XML message missing the szFailedReq attribute");
    } else {
        pFailedReq = failed;
        protoLog(debug, ksPort, kCaller, "The failed request for CallError response message on port %d is %s",
                 static_cast<int>(ksPort), failed);
        const char* code = attributeList.getAttributeValue("QuodralibErrCode");
        pQuodralibErrCode = code && *code ? code : "Unknown";
        findFailedRequest();
    }
    setSocketInfo(socketName, text);
    setTables();
}

void CallErrorRespMsg::findFailedRequest() {
    const char* failed = pFailedReq.c_str();
    const char* code = pQuodralibErrCode.c_str();
    // The bare name is the default answer. It stays for NotAllowed, an inactive port and
    // NoSuchCall, which build no longer text.
    setResponseText(pFailedReq);
    // The agent cases come before the port lookup because their port is taken from the request id,
    // not from the message. If that id is not active, control falls through to the port handling
    // below with ksPort unchanged.
    if (isFailedReq("AgentControl")) {
        const ksRQ rq = requestIdAttribute();
        if (rqIDList.isActive(rq)) {
            rqIDList.setResponseReceived(rq);
            ksPort = rqIDList.getPort(rq);
            if (agentList.isActive(ksPort))
                agentList.getAgent(ksPort)->setCurrentStatus(Agent::ActivityFailed);
            char port[16];
            snprintf(port, sizeof port, "%d", static_cast<int>(ksPort));
            std::string answer =
                std::string("Port = ") + port + " FailedReq = " + failed + " QuodralibErrCode = " + code;
            setResponseText(answer);
            protoLog(debug, ksPort, kCaller, "CallError on port %d, %s, rqid %d", static_cast<int>(ksPort),
                     failed, static_cast<int>(rq));
            return;
        }
    } else if (isFailedReq("NotAllowed")) {
        // A shortened name such as "No" matches both NotAllowed and NoSuchCall. This case is tried
        // first, and NoSuchCall is reached only if the request id is not active.
        const ksRQ rq = requestIdAttribute();
        if (rqIDList.isActive(rq)) {
            rqIDList.setResponseReceived(rq);
            ksPort = rqIDList.getPort(rq);
            protoLog(flow, ksPort, kCaller, "CallError on port %d, %s, rqid %d, disabling this agent",
                     static_cast<int>(ksPort), failed, static_cast<int>(rq));
            if (agentList.isActive(ksPort))
                agentList.getAgent(ksPort)->setDisabled(true);
            return;
        }
    }
    Port* port = portList.getPort(ksPort);
    if (!port) {
        protoLog(flow, ksPort, kCaller,
                 "For this CallError response message, the port %d, is inactive, will ignore msg",
                 static_cast<int>(ksPort));
        return;
    }
    protoLog(debug, ksPort, kCaller, "CallError %s on port %d", failed, static_cast<int>(ksPort));
    if (isFailedReq("NoSuchCall")) {
        // The common correlation answers the oldest request in progress: the one
        // that met the missing call.
        protoLog(flow, ksPort, kCaller, "CallError %s on port %d", failed, static_cast<int>(ksPort));
        // The call is gone, so it leaves the active count and the port is marked released.
        // eCallStatus gets the same status before setTables() runs, and bAnswerRecorded is not set
        // here, which leaves the answer to the common step.
        portList.setActiveCalls(ksPort, PortList::Subtract);
        port->setCallStatus(Released);
        port->setLastEvent("EventReleased");
        eCallStatus = Released;
        protoLog(debug, ksPort, kCaller, "CallError on port %d, %s", static_cast<int>(ksPort), failed);
        return;
    }
    // "Unknown" names no request to search for, so the oldest one in progress is taken; other
    // names are looked up by name.
    const ksRQ rq =
        isFailedReq("Unknown") ? port->getOldestInProgressRqID() : port->getInProgressRqID(failed);
    protoLog(debug, ksPort, kCaller, "CallError on port %d, %s, rqid %d", static_cast<int>(ksPort), failed,
             static_cast<int>(rq));
    // From here the handler settles the answer itself, so the common step must
    // not fail a second, unrelated request of the port.
    bAnswerRecorded = true;
    // Both 0 and 0xFFFFFFFF count as no request found. Only the response text is changed then, and
    // no request is failed.
    if (rq == 0 || rq == 0xFFFFFFFFu) {
        setResponseText("Could not find a request ID to correlate this message to, ignoring it");
        protoLog(flow, ksPort, kCaller,
                 "Could not find a request id for port %d to correlate this CallError response message to.",
                 static_cast<int>(ksPort));
        return;
    }
    rqIDList.setResponseReceived(rq);
    std::string answer = std::string("FailedReq = ") + failed + " QuodralibErrCode = " + code;
    setResponseText(answer);
    rqIDList.setResponseText(rq, answer.c_str());
    rqIDList.setReturnCode(rq, -1000);
    protoLog(debug, ksPort, kCaller,
             "Updated GetReply data for CallError response message on port %d, request id %d",
             static_cast<int>(ksPort), static_cast<int>(rq));
    // The dump comes after the answer is recorded, and its exceptions are caught, so a failure
    // while logging cannot undo the answer or keep process() from reaching setTables().
    if (protoLogEnabled(debug)) {
        try {
            displayClassVariables();
            portList.displayTable(ksPort, rq);
            rqIDList.displayTable(rq, ksPort);
            protoLog(debug, ksPort, kCaller, "FailedReq = %s, QuodralibErrCode = %s", failed, code);
        } catch (...) {
            protoLog(severe, ksPort, kCaller,
                     "Caught exception while displaying class variables after processing CallError response "
                     "message on port %d",
                     static_cast<int>(ksPort));
        }
    }
}

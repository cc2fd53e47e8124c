// AgentLogout request.
#include "protocol/requests/AgentLogoutReqMsg.h"

#include "protocol/requests/AgentPort.h"

// Keeps the port both as text for PortNum and, through portOf, as the number given to process:
// "12" yields PortNum="12" and port 12.
AgentLogoutReqMsg::AgentLogoutReqMsg(ksRQ rq, const char* port, const char* queue, bool newCall) {
    agent_text::copyIfGiven(pPortNum, port);
    agent_text::copyIfGiven(pQueue, queue);
    pReqId = std::to_string(rq);
    bNewCall = newCall;
    process(rq, agent_text::portOf(port), "AgentLogout");
}

AgentLogoutReqMsg::~AgentLogoutReqMsg() = default;

void AgentLogoutReqMsg::setXMLRequest() {
    // A queue that was not given is sent as Queue="".
    setXMLAttributes(
        XmlWriter().attr("ReqId", pReqId).attr("PortNum", pPortNum).attr("Queue", pQueue).close());
    setXMLRequestStd();
}

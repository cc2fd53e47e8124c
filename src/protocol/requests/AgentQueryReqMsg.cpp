// AgentQuery request.
#include "protocol/requests/AgentQueryReqMsg.h"

#include "protocol/requests/AgentPort.h"

// Needs only the port: its text becomes PortNum and its leading digits the port number for
// process.
AgentQueryReqMsg::AgentQueryReqMsg(ksRQ rq, const char* port, bool newCall) {
    agent_text::copyIfGiven(pPortNum, port);
    pReqId = std::to_string(rq);
    bNewCall = newCall;
    process(rq, agent_text::portOf(port), "AgentQuery");
}

AgentQueryReqMsg::~AgentQueryReqMsg() = default;

void AgentQueryReqMsg::setXMLRequest() {
    // ReqId is the decimal text of rq, so 7 gives ReqId="7".
    setXMLAttributes(XmlWriter().attr("ReqId", pReqId).attr("PortNum", pPortNum).close());
    setXMLRequestStd();
}

// AgentLogin request.
#include "protocol/requests/AgentLoginReqMsg.h"

#include "protocol/requests/AgentPort.h"

AgentLoginReqMsg::AgentLoginReqMsg(ksRQ rq, const char* port, const char* queue, const char* agentId,
                                   const char* password, bool newCall) {
    agent_text::copyIfGiven(pPortNum, port);
    agent_text::copyIfGiven(pQueue, queue);
    agent_text::copyIfGiven(pAgentId, agentId);
    // An empty password is sent as an empty value.
    if (password)
        pPassword = password;
    pReqId = std::to_string(rq);
    bNewCall = newCall;
    process(rq, agent_text::portOf(port), "AgentLogin");
}

AgentLoginReqMsg::~AgentLoginReqMsg() = default;

void AgentLoginReqMsg::setXMLRequest() {
    // Values are escaped where written, so the sent-message log can find and
    // mask the Password value whatever it holds.
    setXMLAttributes(XmlWriter()
                         .attr("ReqId", pReqId)
                         .attr("PortNum", pPortNum)
                         .attr("Queue", pQueue)
                         .attr("AgentId", pAgentId)
                         .attr("Password", pPassword)
                         .close());
    setXMLRequestStd();
}

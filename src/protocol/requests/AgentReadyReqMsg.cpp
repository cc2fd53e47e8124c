// AgentReady request.
#include "protocol/requests/AgentReadyReqMsg.h"

#include "protocol/requests/AgentPort.h"

// Fills the members and bNewCall ahead of process, which gets the port as a number while PortNum
// keeps the text as given: "12a" travels on port 12 with PortNum="12a".
AgentReadyReqMsg::AgentReadyReqMsg(ksRQ rq, const char* port, const char* queue, const char* workMode,
                                   bool newCall) {
    agent_text::copyIfGiven(pPortNum, port);
    agent_text::copyIfGiven(pQueue, queue);
    agent_text::copyIfGiven(pWorkMode, workMode);
    pReqId = std::to_string(rq);
    bNewCall = newCall;
    process(rq, agent_text::portOf(port), "AgentReady");
}

AgentReadyReqMsg::~AgentReadyReqMsg() = default;

void AgentReadyReqMsg::setXMLRequest() {
    // Queue and WorkMode are written even when they were null or empty, then with empty values.
    setXMLAttributes(XmlWriter()
                         .attr("ReqId", pReqId)
                         .attr("PortNum", pPortNum)
                         .attr("Queue", pQueue)
                         .attr("WorkMode", pWorkMode)
                         .close());
    setXMLRequestStd();
}

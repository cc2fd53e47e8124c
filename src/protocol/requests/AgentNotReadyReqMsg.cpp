// AgentNotReady request.
#include "protocol/requests/AgentNotReadyReqMsg.h"

#include "protocol/requests/AgentPort.h"

// Copies the texts and sets bNewCall before process, so the request's own data is complete by
// then; without a leading digit in port, process gets ksNO_PORT.
AgentNotReadyReqMsg::AgentNotReadyReqMsg(ksRQ rq, const char* port, const char* queue, const char* workMode,
                                         bool newCall) {
    agent_text::copyIfGiven(pPortNum, port);
    agent_text::copyIfGiven(pQueue, queue);
    agent_text::copyIfGiven(pWorkMode, workMode);
    pReqId = std::to_string(rq);
    bNewCall = newCall;
    process(rq, agent_text::portOf(port), "AgentNotReady");
}

AgentNotReadyReqMsg::~AgentNotReadyReqMsg() = default;

void AgentNotReadyReqMsg::setXMLRequest() {
    // The attributes, including the closing ">", are set before setXMLRequestStd; a missing work
    // mode goes out as WorkMode="".
    setXMLAttributes(XmlWriter()
                         .attr("ReqId", pReqId)
                         .attr("PortNum", pPortNum)
                         .attr("Queue", pQueue)
                         .attr("WorkMode", pWorkMode)
                         .close());
    setXMLRequestStd();
}

// AgentReady: makes the agent configured on a port ready (login CallId).
#ifndef KESTOVA_PROTOCOL_REQUESTS_AGENTREADYREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_AGENTREADYREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class AgentReadyReqMsg : public OvmRequestMessage {
public:
    AgentReadyReqMsg(ksRQ rq, const char* port, const char* queue, const char* workMode, bool newCall);
    ~AgentReadyReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pQueue;
    std::string pPortNum;
    std::string pWorkMode;
    std::string pReqId;
};

#endif

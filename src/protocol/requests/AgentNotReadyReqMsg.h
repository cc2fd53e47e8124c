// AgentNotReady: makes the agent configured on a port not ready (login CallId).
#ifndef KESTOVA_PROTOCOL_REQUESTS_AGENTNOTREADYREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_AGENTNOTREADYREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class AgentNotReadyReqMsg : public OvmRequestMessage {
public:
    AgentNotReadyReqMsg(ksRQ rq, const char* port, const char* queue, const char* workMode, bool newCall);
    ~AgentNotReadyReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pQueue;
    std::string pPortNum;
    std::string pWorkMode;
    std::string pReqId;
};

#endif

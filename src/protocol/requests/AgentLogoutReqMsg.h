// AgentLogout: logs the agent configured on a port out (login CallId).
#ifndef KESTOVA_PROTOCOL_REQUESTS_AGENTLOGOUTREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_AGENTLOGOUTREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class AgentLogoutReqMsg : public OvmRequestMessage {
public:
    AgentLogoutReqMsg(ksRQ rq, const char* port, const char* queue, bool newCall);
    ~AgentLogoutReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pQueue;
    std::string pPortNum;
    std::string pReqId;
};

#endif

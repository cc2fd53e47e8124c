// AgentQuery: asks for the current state of the agent configured on a port
// (login CallId).
#ifndef KESTOVA_PROTOCOL_REQUESTS_AGENTQUERYREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_AGENTQUERYREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class AgentQueryReqMsg : public OvmRequestMessage {
public:
    AgentQueryReqMsg(ksRQ rq, const char* port, bool newCall);
    ~AgentQueryReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pPortNum;
    std::string pReqId;
};

#endif

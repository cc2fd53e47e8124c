// AgentLogin: logs the agent configured on a port in. It carries the login
// CallId; its password never reaches a log (the sent-message log masks it).
#ifndef KESTOVA_PROTOCOL_REQUESTS_AGENTLOGINREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_AGENTLOGINREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class AgentLoginReqMsg : public OvmRequestMessage {
public:
    // port: the port number as decimal text; newCall: the port has no record yet.
    AgentLoginReqMsg(ksRQ rq, const char* port, const char* queue, const char* agentId, const char* password,
                     bool newCall);
    ~AgentLoginReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pPassword;
    std::string pQueue;
    std::string pPortNum;
    std::string pReqId;
    std::string pAgentId;
};

#endif

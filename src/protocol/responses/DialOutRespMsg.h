// DialOut: a server's offer of an outbound call. It becomes a "GetDialOutData"
// entry of the request table (port 0) whose id waits in the outbound queue.
#ifndef KESTOVA_PROTOCOL_RESPONSES_DIALOUTRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_DIALOUTRESPMSG_H

#include <string>

#include "protocol/OvmResponseMessage.h"

class DialOutRespMsg : public OvmResponseMessage {
public:
    DialOutRespMsg();
    ~DialOutRespMsg() override;

    // The connection that delivered the offer; an empty host leaves the stored one.
    void setSocketHost(const char* host);
    void setSocketPort(SOCKET_PORT port) { sSocketPort = port; }

    void process(const char* socketName, const char* text);

private:
    SOCKET_PORT sSocketPort = 0;
    std::string pSocketName;
};

#endif

// LoginReq: the request with which the library logs in to a Zerrin server.
#ifndef KESTOVA_PROTOCOL_REQUESTS_LOGINREQREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_LOGINREQREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

// Built by the connection's login step with the server's TCP port as the port
// and request id 0. It starts a new call (fresh call id) but is registered in no
// table; the first one of the process fixes the login CallId.
class LoginReqReqMsg : public OvmRequestMessage {
public:
    LoginReqReqMsg(ksPORT port, ksRQ rq);
    ~LoginReqReqMsg() override;

    // The protocol version the request carried (dtd_version when it was built).
    const char* getDTDVersion() const { return pDTDVersion.c_str(); }

protected:
    void setXMLRequest() override;

private:
    std::string pDTDVersion;
};

#endif

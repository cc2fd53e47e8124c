// CallInfoReq: asks the server for information about the port's call; the
// selector is kept with the request for the CallInfoResp handler.
#ifndef KESTOVA_PROTOCOL_REQUESTS_CALLINFOREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_CALLINFOREQMSG_H

#include "protocol/OvmRequestMessage.h"

class CallInfoReqMsg : public OvmRequestMessage {
public:
    CallInfoReqMsg(ksRQ rq, ksPORT port, ksCI_TYPE selector);
    ~CallInfoReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

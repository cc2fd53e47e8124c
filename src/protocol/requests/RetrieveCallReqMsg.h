// RetrieveCall: the port returns from a consultation call to the call it held;
// answered by a CallStatus Retrieved.
#ifndef KESTOVA_PROTOCOL_REQUESTS_RETRIEVECALLREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_RETRIEVECALLREQMSG_H

#include "protocol/OvmRequestMessage.h"

class RetrieveCallReqMsg : public OvmRequestMessage {
public:
    RetrieveCallReqMsg(ksRQ rq, ksPORT port);
    ~RetrieveCallReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

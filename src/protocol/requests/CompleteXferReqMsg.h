// CompleteXfer: completes the transfer to the consulted party; answered by a
// CallStatus XferComplete.
#ifndef KESTOVA_PROTOCOL_REQUESTS_COMPLETEXFERREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_COMPLETEXFERREQMSG_H

#include "protocol/OvmRequestMessage.h"

class CompleteXferReqMsg : public OvmRequestMessage {
public:
    CompleteXferReqMsg(ksRQ rq, ksPORT port);
    ~CompleteXferReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

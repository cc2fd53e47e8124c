// AccessNumCancel: withdraws the port's pending access-number request (it names
// none in particular); answered by an AccessNumResp with Action "Cancel".
#ifndef KESTOVA_PROTOCOL_REQUESTS_ACCESSNUMCANCELREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_ACCESSNUMCANCELREQMSG_H

#include "protocol/OvmRequestMessage.h"

class AccessNumCancelReqMsg : public OvmRequestMessage {
public:
    AccessNumCancelReqMsg(ksRQ rq, ksPORT port);
    ~AccessNumCancelReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

// CancelCompleted: confirms to the server that a treatment it cancelled was
// withdrawn. Nothing awaits an answer; the sender removes the request again.
#ifndef KESTOVA_PROTOCOL_REQUESTS_CANCELCOMPLETEDREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_CANCELCOMPLETEDREQMSG_H

#include "protocol/OvmRequestMessage.h"

class CancelCompletedReqMsg : public OvmRequestMessage {
public:
    CancelCompletedReqMsg(ksPORT port, ksRQ rq);
    ~CancelCompletedReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

// CallStatus Established: the driver reports that the port's (outbound) call was
// answered. Nothing awaits an answer, so the request leaves no entry in the
// request table or on the port; the port's status becomes Established at once.
#ifndef KESTOVA_PROTOCOL_REQUESTS_CALLSTATUSREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_CALLSTATUSREQMSG_H

#include "protocol/OvmRequestMessage.h"

class CallStatusReqMsg : public OvmRequestMessage {
public:
    explicit CallStatusReqMsg(ksPORT port);
    ~CallStatusReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

// Connected: ends the port's route sequence. Answered at once ("OK", 0).
#ifndef KESTOVA_PROTOCOL_REQUESTS_CONNECTEDREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_CONNECTEDREQMSG_H

#include "protocol/OvmRequestMessage.h"

class ConnectedReqMsg : public OvmRequestMessage {
public:
    ConnectedReqMsg(ksRQ rq, ksPORT port);
    ~ConnectedReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

// UDataGetAll: asks for all user-data pairs of the port's call.
#ifndef KESTOVA_PROTOCOL_REQUESTS_UDATAGETALLREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_UDATAGETALLREQMSG_H

#include "protocol/OvmRequestMessage.h"

class UDataGetAllReqMsg : public OvmRequestMessage {
public:
    UDataGetAllReqMsg(ksRQ rq, ksPORT port);
    ~UDataGetAllReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

// CompleteConf: joins the consultation call into a conference; answered by a
// CallStatus ConfPartyAdd.
#ifndef KESTOVA_PROTOCOL_REQUESTS_COMPLETECONFREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_COMPLETECONFREQMSG_H

#include "protocol/OvmRequestMessage.h"

class CompleteConfReqMsg : public OvmRequestMessage {
public:
    CompleteConfReqMsg(ksRQ rq, ksPORT port);
    ~CompleteConfReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif

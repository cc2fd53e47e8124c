// OneStepConf: single-step conference of a DN into the port's call; answered by
// a CallStatus ConfPartyAdd.
#ifndef KESTOVA_PROTOCOL_REQUESTS_ONESTEPCONFREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_ONESTEPCONFREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class OneStepConfReqMsg : public OvmRequestMessage {
public:
    OneStepConfReqMsg(ksRQ rq, ksPORT port, const char* destDN);
    ~OneStepConfReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pDestDN;
};

#endif

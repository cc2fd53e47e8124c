// InitConf: starts a consultation call from the port's call to a DN; answered
// by a CallStatus Dialing.
#ifndef KESTOVA_PROTOCOL_REQUESTS_INITCONFREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_INITCONFREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class InitConfReqMsg : public OvmRequestMessage {
public:
    InitConfReqMsg(ksRQ rq, ksPORT port, const char* destDN);
    ~InitConfReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pDestDN;
};

#endif

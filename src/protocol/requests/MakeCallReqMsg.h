// MakeCall: the port places a call to a destination number; a new call of its
// own, answered by a CallStatus Dialing.
#ifndef KESTOVA_PROTOCOL_REQUESTS_MAKECALLREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_MAKECALLREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class MakeCallReqMsg : public OvmRequestMessage {
public:
    MakeCallReqMsg(ksPORT port, ksRQ rq, const char* destination);
    ~MakeCallReqMsg() override;

    // An empty text is ignored.
    void setDNIS(const char* destination);

protected:
    void setXMLRequest() override;

private:
    std::string pDnis;
};

#endif

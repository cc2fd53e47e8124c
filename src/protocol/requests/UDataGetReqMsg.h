// UDataGet: asks for the value of one user-data key of the port's call. The key
// arrives escaped for XML.
#ifndef KESTOVA_PROTOCOL_REQUESTS_UDATAGETREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_UDATAGETREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class UDataGetReqMsg : public OvmRequestMessage {
public:
    UDataGetReqMsg(ksRQ rq, ksPORT port, const char* escapedKey);
    ~UDataGetReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pUKey;
};

#endif

// OneStepXfer: single-step transfer of the port's call to a DN, optionally with
// user data; answered by a CallStatus XferComplete.
#ifndef KESTOVA_PROTOCOL_REQUESTS_ONESTEPXFERREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_ONESTEPXFERREQMSG_H

#include <optional>
#include <string>

#include "protocol/OvmRequestMessage.h"

class OneStepXferReqMsg : public OvmRequestMessage {
public:
    // data: a key-value text whose first character is its delimiter, or null.
    OneStepXferReqMsg(ksRQ rq, ksPORT port, const char* destDN, const char* data);
    ~OneStepXferReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::optional<std::string> pData;
    std::string pDestDN;
};

#endif

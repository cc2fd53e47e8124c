// StatResp: the server's answer to PeekStatReq: the statistic's value, or an
// error text.
#ifndef KESTOVA_PROTOCOL_RESPONSES_STATRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_STATRESPMSG_H

#include "protocol/OvmResponseMessage.h"

class StatRespMsg : public OvmResponseMessage {
public:
    StatRespMsg();
    ~StatRespMsg() override;

    void process(const char* socketName, const char* text);
};

#endif

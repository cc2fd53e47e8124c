// UDataResp: the server's answer to the user-data requests, turned into the text
// the driver receives.
#ifndef KESTOVA_PROTOCOL_RESPONSES_UDATARESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_UDATARESPMSG_H

#include "protocol/OvmResponseMessage.h"

class UDataRespMsg : public OvmResponseMessage {
public:
    UDataRespMsg();
    ~UDataRespMsg() override;

    void process(const char* socketName, const char* text);
};

#endif

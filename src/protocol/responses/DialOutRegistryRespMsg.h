// DialOutRegistryResp: the server's answer to a registration for outbound calls.
// A success registers the library for good.
#ifndef KESTOVA_PROTOCOL_RESPONSES_DIALOUTREGISTRYRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_DIALOUTREGISTRYRESPMSG_H

#include "protocol/OvmResponseMessage.h"

class DialOutRegistryRespMsg : public OvmResponseMessage {
public:
    DialOutRegistryRespMsg();
    ~DialOutRegistryRespMsg() override;

    void process(const char* socketName, const char* text);
};

#endif

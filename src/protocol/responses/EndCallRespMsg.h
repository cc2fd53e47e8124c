// EndCall: the server ended the call (also sent when the server pauses).
#ifndef KESTOVA_PROTOCOL_RESPONSES_ENDCALLRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_ENDCALLRESPMSG_H

#include "protocol/OvmResponseMessage.h"

class EndCallRespMsg : public OvmResponseMessage {
public:
    EndCallRespMsg();
    ~EndCallRespMsg() override;

    // Releases the call and removes its requests but the call-information ones;
    // "ServerPaused" also diverts new calls from the server carrying the call.
    void process(const char* socketName, const char* text);
};

#endif

// TreatCall: one treatment instruction of the server's route sequence, queued on
// the port for ksGetRequest.
#ifndef KESTOVA_PROTOCOL_RESPONSES_TREATCALLRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_TREATCALLRESPMSG_H

#include "protocol/OvmResponseMessage.h"

class TreatCallRespMsg : public OvmResponseMessage {
public:
    TreatCallRespMsg();
    ~TreatCallRespMsg() override;

    void process(const char* socketName, const char* text);
};

#endif

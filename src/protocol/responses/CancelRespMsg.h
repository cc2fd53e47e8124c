// Cancel: the server withdraws a treatment the driver took. Answers that
// treatment's request and has the library confirm with CancelCompleted.
#ifndef KESTOVA_PROTOCOL_RESPONSES_CANCELRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_CANCELRESPMSG_H

#include "protocol/OvmResponseMessage.h"

class CancelRespMsg : public OvmResponseMessage {
public:
    CancelRespMsg();
    ~CancelRespMsg() override;

    void process(const char* socketName, const char* text);
};

#endif

// CallStatus: a change of the state of the port's call. Sets the port's call
// status and last event and answers the call-control request the change completes.
#ifndef KESTOVA_PROTOCOL_RESPONSES_CALLSTATUSRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_CALLSTATUSRESPMSG_H

#include "protocol/OvmResponseMessage.h"

class CallStatusRespMsg : public OvmResponseMessage {
public:
    CallStatusRespMsg();
    ~CallStatusRespMsg() override;

    void process(const char* socketName, const char* text);
    // Applies the Event attribute to the port; answers the return code it set.
    ksRET processEventData();
};

#endif

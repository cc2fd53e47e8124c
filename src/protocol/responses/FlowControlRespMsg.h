// FlowControl: the server asks to stop ("On") or resume new calls to it.
#ifndef KESTOVA_PROTOCOL_RESPONSES_FLOWCONTROLRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_FLOWCONTROLRESPMSG_H

#include "protocol/OvmResponseMessage.h"

// The dispatcher calls setSocketID with the receiving connection's server TCP
// port and host before process().
class FlowControlRespMsg : public OvmResponseMessage {
public:
    FlowControlRespMsg();
    ~FlowControlRespMsg() override;

    void process(const char* socketName, const char* text);
};

#endif

// The receiver of a message-server connection's messages (102 up, 103
// closed, 104 failed, and everything the server sends).
#ifndef KESTOVA_MGMT_MC_TMCBASECONSUMER_H
#define KESTOVA_MGMT_MC_TMCBASECONSUMER_H

#include "kestova/mc.h"

class TMCBaseConsumer {
public:
    // Takes the message over.
    virtual int dispatch_message(TMCMessage* msg) { return handle_message(msg); }
    virtual ~TMCBaseConsumer() = default;
    // 1: the connection's proxy owns the consumer and destroys it with itself.
    virtual int get_signature() { return 0; }
    virtual int handle_message(TMCMessage* msg);
};

#endif

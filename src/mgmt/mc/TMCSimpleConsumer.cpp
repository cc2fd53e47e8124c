// Without a callback a message is released, never left behind.
#include "mgmt/mc/TMCSimpleConsumer.h"

int TMCSimpleConsumer::handle_message(TMCMessage* msg) {
    if (!msg)
        return 0;
    if (!m_pdispatch_function)
        return TMCBaseConsumer::handle_message(msg);
    m_pdispatch_function(msg);
    return 0;
}

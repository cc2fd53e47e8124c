// The base consumer releases every message.
#include "mgmt/mc/TMCBaseConsumer.h"

int TMCBaseConsumer::handle_message(TMCMessage* msg) {
    mcFreeMessage(msg);
    return 0;
}

// The message-server message's packed form written in place: the bytes
// MCMessage2msg and msg_pack give, without building an attribute message.
#ifndef KESTOVA_MGMT_MC_MCMESSAGEPACK_H
#define KESTOVA_MGMT_MC_MCMESSAGEPACK_H

#include "kestova/mc.h"
#include "service/msg/GCMessage.h"

// Appends the attributes to a writer opened with the message type as its
// id; the writer's length, or 0 when an attribute could not be added.
int MCMessagePack(TMCMessage* mcmsg, GCMessage& out);

#endif

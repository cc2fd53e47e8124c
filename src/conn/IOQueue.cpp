// Queue-chain forwarding of port creation, events and the instance lookup.
#include "conn/IOQueue.h"

#include "conn/ConnLibBase.h"

// Walks the chain of queues: CreatePort and SendEvent go down to the lowest queue, whose own
// factories make the port, while GetInstance climbs and gives null when no queue is above.
int IOQueue::Poll(fd_set*, PORT_SCAN_ARGS&) {
    return 1000;
}

int IOQueue::CreatePort(const char* name, const char* args, ConnPort*& port) {
    if (IOQueue* below = NextQueue())
        return below->CreatePort(name, args, port);
    return portFactory.CreatePort(name, args, *this, port);
}

int IOQueue::SendEvent(int event, const void* data, int size) {
    if (IOQueue* below = NextQueue())
        return below->SendEvent(event, data, size);
    return 1000;
}

ConnLibBase* IOQueue::GetInstance() {
    IOQueue* above = PrevQueue();
    return above ? above->GetInstance() : nullptr;
}

// The base of every event queue as a layer: queues chain below the library
// instance through the layer links.
#ifndef KESTOVA_CONN_IOQUEUE_H
#define KESTOVA_CONN_IOQUEUE_H

#include "conn/ConnPort.h"
#include "conn/PortFactory.h"
#include "conn/Reference.h"

class ConnLibBase;

struct QueueStatistics {
    uint64_t event_count;
    uint64_t error_count;
    uint64_t exception_count;
};

class IOQueue : public ConnPort, public Reference {
public:
    explicit IOQueue(ConnThreadModel& tm) : threadModel(tm) {}
    ~IOQueue() override = default;

    using ConnPort::Poll;
    virtual int Init(const CONN_CREATE* info) = 0;
    virtual int Poll(fd_set* set, PORT_SCAN_ARGS& args);
    virtual int CreatePort(const char* name, const char* args, ConnPort*& port);
    virtual int SendEvent(int event, const void* data, int size);
    virtual ConnLibBase* GetInstance();
    // Ends a wait in progress in another thread, so that interest or timers
    // set since the wait began are taken into the next one.
    virtual void Wake() {}
    void Lock() override {}
    void UnLock() override {}

    IOQueue* PrevQueue() { return dynamic_cast<IOQueue*>(prev); }
    IOQueue* NextQueue() { return dynamic_cast<IOQueue*>(next); }

    QueueStatistics stat{};
    PortFactoryRegistrar portFactory;
    ConnThreadModel& threadModel;
};

#endif

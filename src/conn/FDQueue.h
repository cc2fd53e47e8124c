// The base of the descriptor event queues: registration of transports, the
// scan that hands ready ports out one at a time, the single-port scan.
#ifndef KESTOVA_CONN_FDQUEUE_H
#define KESTOVA_CONN_FDQUEUE_H

#include "conn/IOQueue.h"

class FDPort;

class FDQueue : public IOQueue {
public:
    explicit FDQueue(ConnThreadModel& tm) : IOQueue(tm) {}
    ~FDQueue() override = default;

    using IOQueue::Poll;
    virtual int Add(FDPort& port) = 0;
    // 2: the queue is busy in another thread; the removal must be retried.
    virtual int Remove(FDPort& port) = 0;
    virtual void OnEventConnected(FDPort&) {}
    virtual void OnEventMaskSet(FDPort&, int) {}
    virtual void OnEventMaskClr(FDPort&, int) {}
    virtual int ReadEvents(PORT_SCAN_ARGS& args) = 0;
    virtual int Get(FD_EVENT& event, PORT_SCAN_ARGS& args) = 0;
    virtual int Poll(FDPort& port, PORT_SCAN_ARGS& args);
    virtual int VerifyPortStateForScan(FDPort& port);

    int GetPortHandle() override { return fd[0]; }
    int Close(int flags, int timeout) override;
    int Poll(PORT_SCAN_ARGS& args) override;
    void Lock() override { threadModel.Lock(portsLock); }
    void UnLock() override { threadModel.UnLock(portsLock); }
    int Init(const CONN_CREATE* info) override;
    int SendEvent(int event, const void* data, int size) override;

    bool TryLockPorts() { return threadModel.TryLock(portsLock) != 0; }
    // Raises an exception on every registered port with a pending socket error.
    void VerifyInvalidSockets(const char* format);

    int fd[2] = {-1, -1};
    void* port = nullptr;
    int nextHandle = 0;
    ConnCriticalSection portsLock;
    // Registered ports in registration order.
    LINKLISTEX<FDPort> portList;
};

#endif

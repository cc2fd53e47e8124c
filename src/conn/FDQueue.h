// The base of the descriptor event queues: registration of transports, the
// scan that hands ready ports out one at a time, the single-port scan.
#ifndef KESTOVA_CONN_FDQUEUE_H
#define KESTOVA_CONN_FDQUEUE_H

#include "conn/FDPort.h"
#include "conn/IOQueue.h"

// Lock order: a port's stack lock (the connection's lock) comes before the
// queue's portsLock. Application threads hold a connection's lock when they
// add a port, change its interest or remove it, and then wait for (or try)
// portsLock. The thread in the scan holds portsLock while it prepares a wait,
// waits and chooses the next ready port, so it only ever tries a port's lock
// (TryLock): a port busy in another thread is passed over for that round and
// found again by a later wait, as every wait is level-triggered. As the wait
// is prepared, a busy port that is left out of it is asked to wake the queue
// when its holder lets it go (ConnectionPort::releaseWaiter, no lock), so that
// the wait ends then. A port is handed out locked, with portsLock released.
//
// How many portsLock holds the calling thread has. An event procedure reached
// while it has one (a close finished or a socket error raised as a wait is
// prepared) runs with the connection's lock kept: letting it go would mean
// taking it again under portsLock, against the order above.
inline thread_local int tHeldPortsLocks = 0;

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
    void Lock() override {
        threadModel.Lock(portsLock);
        ++tHeldPortsLocks;
    }
    void UnLock() override {
        --tHeldPortsLocks;
        threadModel.UnLock(portsLock);
    }
    int Init(const CONN_CREATE* info) override;
    int SendEvent(int event, const void* data, int size) override;

    bool TryLockPorts() {
        if (threadModel.TryLock(portsLock) == 0)
            return false;
        ++tHeldPortsLocks;
        return true;
    }
    // Raises an exception on every registered port with a pending socket error.
    void VerifyInvalidSockets(const char* format);

    // The state of an errored or closed port: its exception or its close went up already.
    static bool IsDown(int state) { return state == PORT_STATE_ERROR || state == PORT_STATE_CLOSED; }

    // Walks the registered ports as a wait is prepared, with portsLock held.
    // A port that pick(port) takes has its lock tried: busy(port) when another
    // thread holds it, which returns true where the port sits the wait out
    // (its holder is then asked to wake the queue as it lets it go; a port let
    // go meanwhile is checked after all), else checked(port, rc) with
    // VerifyPortStateForScan's result, made under the port's lock; checked
    // returns false to end the walk. A port closed by that check (4) has left
    // the list and is not reported: the walk goes on from the port before it.
    template <class Pick, class Busy, class Checked>
    void ScanPortsForWait(Pick pick, Busy busy, Checked checked);

    // Get's steps around each queue's own choice of a ready port. The first
    // takes portsLock and, once every event of the last wait is handed out
    // (its count is back to 0), waits again; a wait that brings nothing
    // returns its result with portsLock released.
    int LockForEvents(const int& lastWaitCount, PORT_SCAN_ARGS& args);
    // Whether a port keeps its read interest while it is handed out.
    enum class ReadInterest { kClear, kKeep };
    // Gives a ready port, locked, to the caller of Get and releases portsLock.
    int HandOut(FD_EVENT& event, FDPort& port, int bits, ReadInterest read);
    // No ready port is left from the last wait: both counts start again.
    int EndOfEvents(int& next, int& count);

    int fd[2] = {-1, -1};
    void* port = nullptr;
    int nextHandle = 0;
    ConnCriticalSection portsLock;
    // Registered ports in registration order.
    LINKLISTEX<FDPort> portList;
};

template <class Pick, class Busy, class Checked>
void FDQueue::ScanPortsForWait(Pick pick, Busy busy, Checked checked) {
    FDPort* prevPort = nullptr;
    for (FDPort* p = portList.EnumItem(nullptr); p;) {
        if (pick(*p)) {
            // portsLock is held: a port's lock is only tried (see above).
            if (!p->TryLock() && (!busy(*p) || !p->TryLockOrAsk(*this))) {
                // Busy: in the wait without its checks, or out of it.
            } else {
                int rc = VerifyPortStateForScan(*p);
                p->UnLock();
                if (rc == 4) {
                    p = portList.EnumItem(prevPort);
                    continue;
                }
                if (!checked(*p, rc))
                    return;
            }
        }
        prevPort = p;
        p = portList.EnumItem(p);
    }
}

#endif

// The base of the descriptor event queues: registration of transports, the
// scan that hands ready ports out one at a time, the single-port scan.
#ifndef KESTOVA_CONN_FDQUEUE_H
#define KESTOVA_CONN_FDQUEUE_H

#include "conn/FDPort.h"
#include "conn/IOQueue.h"

#include <vector>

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

class FDQueue;
// The queue whose scan the calling thread is in, handling a port (null
// outside a scan): output given meanwhile waits for the end of the handler,
// so that what one handler writes goes out in one write.
inline thread_local const FDQueue* tDispatching = nullptr;

class FDQueue : public IOQueue {
public:
    explicit FDQueue(ConnThreadModel& tm);
    ~FDQueue() override;

    using IOQueue::Poll;
    // Registers a port: at once when portsLock is free; when another thread
    // holds it (a wait, mostly), the port enters at that thread's next look
    // at its ports, which this wakes. A port waiting to enter counts as
    // registered (bQueued) and its removal takes it out of the waiting ones.
    // A port whose number a registered port still holds, with another socket
    // (closed under it), waits likewise until that port has left (ClaimFd).
    virtual int Add(FDPort& port);
    // Add's own work, with portsLock held; kAddLater when the port must wait
    // for its number.
    virtual int AddLocked(FDPort& port) = 0;
    static constexpr int kAddLater = 2;
    // 2: the queue is busy in another thread; the removal must be retried.
    virtual int Remove(FDPort& port) = 0;
    // A removal that cannot wait for a later look (a port unregistered, or
    // destroyed): when another thread holds portsLock, mostly in its wait,
    // that thread is woken and let go (its last look does not sleep while a
    // removal waits) and the removal takes portsLock then. With the port's
    // stack lock held or the port unreachable by others; the order of locks
    // (a port's lock before portsLock) holds.
    int RemoveNow(FDPort& port);
    virtual void OnEventConnected(FDPort&) {}
    virtual void OnEventMaskSet(FDPort&, int) {}
    virtual void OnEventMaskClr(FDPort&, int) {}
    virtual int ReadEvents(PORT_SCAN_ARGS& args) = 0;
    virtual int Get(FD_EVENT& event, PORT_SCAN_ARGS& args) = 0;
    virtual int Poll(FDPort& port, PORT_SCAN_ARGS& args);
    virtual int VerifyPortStateForScan(FDPort& port);

    // The one call through which every request of another thread reaches
    // the loop: it ends a wait in progress (through wakeFd, which every queue
    // waits on beside its ports). The requester changes what it asks for
    // first; a thread about to wait raises `waiting` before its last look at
    // what it has to do (its ports, the posted ones, LastLook), so that a
    // request either finds the flag up and wakes the wait, or is seen by
    // that look.
    void Wake() override;
    // The instance's part of the wait's last look, and a removal waiting for
    // portsLock (RemoveNow): true when the wait must not sleep. Called with
    // `waiting` raised.
    bool LastLookWantsNoSleep();
    // Empties wakeFd after a wait it ended (the poll and select queues; the
    // epoll queue watches it edge-triggered and never reads it).
    void DrainWake();

    // Ports with output that the loop's next pass writes, though the kernel
    // was given no interest in their writability: a port whose socket was
    // idle is posted instead (no system call, and no wake of a loop that is
    // busy anyway), and the scan hands it out as writable before it waits
    // again. Post is called with the port's stack lock held; a loop thread
    // that waits is woken as that lock is let go.
    void Post(FDPort& port);
    // Takes a port out of the posted ones (its close, its destruction).
    void Unpost(FDPort& port);
    // The next posted port that can be locked now, locked, as Get gives a
    // ready port; false when there is none. A port another thread holds stays
    // posted and wakes the queue as it is let go.
    bool TakePosted(FD_EVENT& event, PORT_SCAN_ARGS& args);
    // Posted ports to hand out: the wait must not sleep.
    bool PostedPending() const { return postedFresh.load(); }
    // Called by each wait after it raised `waiting`: true when a posted port
    // can be handed out now (the wait must not sleep). A posted port another
    // thread holds is asked, now that the flag is up, to wake the wait as it
    // is let go.
    bool PostedReadyBeforeWait();
    // Whether the calling thread is in this queue's scan, handling a port.
    bool DispatchingHere() const { return tDispatching == this; }
    // With portsLock held, as a wait is prepared: registers the ports whose
    // Add found the queue busy. A port its adder still holds enters at the
    // next look (the adder wakes the queue as it lets it go).
    void TakeDeferredAdds();
    // Takes a port out of those waiting to enter; false when it is not one.
    bool DropDeferredAdd(FDPort& port);

    // Registrations are keyed by the socket, not by its number alone: a
    // descriptor may be closed under a registered port and its number given
    // to a new socket before the queue hears of it. With portsLock held, as a
    // port enters: enters it in byFd under its number. 0 when done;
    // kAddLater when a port holds the number with another socket (that port
    // is superseded: it is handed nothing more, and leaves at the next look,
    // FinishSupersededPorts, after which the newcomer enters); 1000 for the
    // same socket entered twice; 1001 without memory; kLost when the
    // newcomer's own socket is the one that went (a deferred entry, checked
    // again as it enters).
    static constexpr int kLost = 3;
    int ClaimFd(FDPort& port, bool checkAgain);
    // As a port leaves: its number is free again (unless another port holds it).
    void ReleaseFd(FDPort& port);
    // Whether the port's number still names the socket it registered.
    static bool SameSocket(const FDPort& port);
    FDPort* PortOnFd(int d) const {
        return d >= 0 && static_cast<size_t>(d) < byFd.size() ? byFd[static_cast<size_t>(d)] : nullptr;
    }
    // With portsLock held, as a wait is prepared: each superseded port that
    // can be locked leaves the queue, forgets its number and finishes its
    // close (FDPort::LoseDescriptor); one another thread holds leaves once
    // it is let go, which wakes the queue.
    void FinishSupersededPorts();
    // With portsLock held, as a wait is prepared: the superseded ports leave,
    // then the deferred adds enter (those that waited for a number too).
    void TakeWaitingPorts();
    // Forgets a port in the events of the last wait (its removal, its loss).
    virtual void DropEvents(FDPort&) {}
    // A port taken out of the registered ones by the base (a lost port).
    virtual void Unregistered(FDPort&) {}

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
    // The wake channel (an eventfd) and whether a thread waits now: raised
    // before the wait takes its last look at what it has to do (the ports'
    // interest, the posted ports), so that a request made after that look
    // finds it up and wakes the wait.
    int wakeFd = -1;
    std::atomic<bool> waiting{false};
    // Removals waiting for portsLock (RemoveNow).
    std::atomic<int> removalsWaiting{0};
    // The posted ports, in order, linked through FDPort::postedNext. Guarded
    // by postLock, the innermost lock of a queue: it is taken with a port's
    // lock held (Post, Unpost) or with portsLock held, and nothing is taken
    // under it but tries of a port's lock.
    ConnCriticalSection postLock;
    FDPort* postedHead = nullptr;
    FDPort* postedTail = nullptr;
    std::atomic<int> nPosted{0};
    // The ports whose Add found portsLock held, linked through
    // FDPort::addNext; under postLock too.
    FDPort* addsHead = nullptr;
    std::atomic<bool> addsWaiting{false};
    // Set by Post, cleared when the scan finds no posted port it can take.
    std::atomic<bool> postedFresh{false};
    // Registered ports by descriptor number, grown with the numbers in use.
    // Under portsLock; nothing keeps a pointer into it across a registration.
    std::vector<FDPort*> byFd;
    // Some registered port is superseded (ClaimFd).
    std::atomic<bool> supersededWaiting{false};
};

template <class Pick, class Busy, class Checked>
void FDQueue::ScanPortsForWait(Pick pick, Busy busy, Checked checked) {
    FDPort* prevPort = nullptr;
    for (FDPort* p = portList.EnumItem(nullptr); p;) {
        // A superseded port (ClaimFd) is in no wait and gets no check: its
        // number is another socket's.
        if (!p->bSuperseded && pick(*p)) {
            // A port whose check can only pass needs no lock: with portsLock
            // held no registered port's descriptor changes (its close must
            // first leave the queue, which waits for portsLock), and its
            // state is read whole. Those that may need the check's work (a
            // postponed close, a descriptor past the file limit), are down,
            // are being delivered or sat the last wait out, are checked
            // under their lock.
            // One being delivered by another thread is busy, whatever its
            // state says.
            const int s = p->state;
            if (!p->bWaitRelease && !p->delivering.load() && !IsDown(s) && s != PORT_STATE_CLOSE_PENDING &&
                p->fd != -1 && ConnVerifyFileDescriptor(p->fd) == 0) {
                if (!checked(*p, 0))
                    return;
                prevPort = p;
                p = portList.EnumItem(p);
                continue;
            }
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

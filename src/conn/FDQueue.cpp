// The scan loop shared by the three queues, the steps of their Get and the
// checks made on each registered port before a wait.
#include "conn/FDQueue.h"

#include "conn/ConnLibBase.h"
#include "conn/FDPort.h"
#include "conn/PortTrace.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// The socket behind a descriptor: its device and inode (0, 0 when the
// descriptor is not open).
void IdentityOf(int d, uint64_t& dev, uint64_t& ino) {
    struct stat st {};
    if (d >= 0 && ::fstat(d, &st) == 0) {
        dev = static_cast<uint64_t>(st.st_dev);
        ino = static_cast<uint64_t>(st.st_ino);
    } else {
        dev = ino = 0;
    }
}
} // namespace

FDQueue::FDQueue(ConnThreadModel& tm) : IOQueue(tm) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FDQueue::~FDQueue() {
    if (wakeFd != -1)
        ::close(wakeFd);
}

void FDQueue::Wake() {
    if (wakeFd == -1 || !waiting.load())
        return;
    uint64_t one = 1;
    // A full counter (only the epoll queue never reads it) is emptied first.
    if (::write(wakeFd, &one, sizeof one) < 0 && errno == EAGAIN) {
        DrainWake();
        if (::write(wakeFd, &one, sizeof one) < 0)
            PORT_TRACE_LIFE("wake of queue %s fails %d\n", GetName(), errno);
    }
}

bool FDQueue::LastLookWantsNoSleep() {
    if (removalsWaiting.load() > 0)
        return true;
    ConnLibBase* lib = GetInstance();
    return lib && lib->MustLookAgain();
}

int FDQueue::RemoveNow(FDPort& p) {
    int rc = Remove(p);
    if (rc != 2)
        return rc;
    removalsWaiting.fetch_add(1);
    Wake();
    Lock();
    rc = Remove(p);
    UnLock();
    removalsWaiting.fetch_sub(1);
    return rc;
}

void FDQueue::DrainWake() {
    uint64_t count = 0;
    if (wakeFd != -1 && ::read(wakeFd, &count, sizeof count) < 0 && errno != EAGAIN)
        PORT_TRACE_LIFE("wake of queue %s fails %d\n", GetName(), errno);
}

void FDQueue::Post(FDPort& p) {
    {
        ConnModelLock lock(threadModel, postLock);
        if (p.posted.load())
            return;
        p.postedNext = nullptr;
        if (postedTail)
            postedTail->postedNext = &p;
        else
            postedHead = &p;
        postedTail = &p;
        p.posted.store(true);
        ++nPosted;
        postedFresh.store(true);
    }
    // The loop's thread, inside its scan, finds it before it waits; another
    // thread's post wakes a wait once the port is let go.
    if (!DispatchingHere() && !p.WakeAtRelease(*this, &p))
        Wake();
}

void FDQueue::Unpost(FDPort& p) {
    ConnModelLock lock(threadModel, postLock);
    if (!p.posted.load())
        return;
    FDPort* before = nullptr;
    for (FDPort* q = postedHead; q; before = q, q = q->postedNext) {
        if (q != &p)
            continue;
        (before ? before->postedNext : postedHead) = p.postedNext;
        if (postedTail == &p)
            postedTail = before;
        --nPosted;
        break;
    }
    p.postedNext = nullptr;
    p.posted.store(false);
}

bool FDQueue::PostedReadyBeforeWait() {
    if (postedFresh.load())
        return true;
    if (nPosted.load() == 0)
        return false;
    ConnModelLock lock(threadModel, postLock);
    for (FDPort* p = postedHead; p; p = p->postedNext) {
        if (p->TryLock() || p->TryLockOrAsk(*this)) {
            p->UnLock();
            postedFresh.store(true);
            return true;
        }
    }
    return false;
}

int FDQueue::Add(FDPort& p) {
    IdentityOf(p.fd, p.fdDev, p.fdIno);
    if (TryLockPorts()) {
        int rc = AddLocked(p);
        UnLock();
        if (rc != kAddLater)
            return rc;
        PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE,
                        "%s queue: port %d enters once the port that held %d left\n", GetName(), p.fd, p.fd);
    }
    {
        ConnModelLock lock(threadModel, postLock);
        p.addPending = true;
        p.addNext = addsHead;
        addsHead = &p;
        p.bQueued = true;
        addsWaiting.store(true);
    }
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "%s queue busy: port %d enters at its next wait\n",
                    GetName(), p.fd);
    Wake();
    return 0;
}

bool FDQueue::DropDeferredAdd(FDPort& p) {
    if (!addsWaiting.load())
        return false;
    ConnModelLock lock(threadModel, postLock);
    if (!p.addPending)
        return false;
    for (FDPort** at = &addsHead; *at; at = &(*at)->addNext) {
        if (*at == &p) {
            *at = p.addNext;
            break;
        }
    }
    p.addNext = nullptr;
    p.addPending = false;
    p.bQueued = false;
    return true;
}

void FDQueue::TakeDeferredAdds() {
    if (!addsWaiting.load())
        return;
    std::vector<FDPort*> failed, lost;
    {
        ConnModelLock lock(threadModel, postLock);
        // Oldest first: the list is newest first.
        FDPort* rev = nullptr;
        while (FDPort* p = addsHead) {
            addsHead = p->addNext;
            p->addNext = rev;
            rev = p;
        }
        FDPort** keep = &addsHead;
        while (FDPort* p = rev) {
            rev = p->addNext;
            p->addNext = nullptr;
            // Only tried: the adder may still hold it, setting its interest.
            if (!p->TryLockOrAsk(*this)) {
                *keep = p;
                keep = &p->addNext;
                continue;
            }
            // addPending stays up for AddLocked: a port that waited has its
            // socket checked again (ClaimFd), since the socket may have been
            // closed under it and its number given to a port that entered.
            p->bQueued = false;
            const int rc = AddLocked(*p);
            if (rc == kAddLater) {
                // Its number is still another port's: it waits on.
                p->bQueued = true;
                *keep = p;
                keep = &p->addNext;
                p->UnLock();
                continue;
            }
            p->addPending = false;
            if (rc == kLost) {
                lost.push_back(p);
                continue;
            }
            if (rc != 0) {
                failed.push_back(p);
                continue;
            }
            p->UnLock();
        }
        addsWaiting.store(addsHead != nullptr);
    }
    // A port the queue cannot watch would never become ready: its connection
    // learns it now, with the port still locked.
    for (FDPort* p : failed) {
        p->RaiseException(1013, 0, nullptr);
        p->UnLock();
    }
    for (FDPort* p : lost) {
        PORT_TRACE_ERROR("Socket %d was closed before it could be watched, and the number is another "
                         "socket's now: its port is closed\n",
                         p->fd);
        p->LoseDescriptor();
        p->UnLock();
    }
}

void FDQueue::TakeWaitingPorts() {
    FinishSupersededPorts();
    TakeDeferredAdds();
    // A deferred add met a port that holds its number only now: that port
    // leaves at once (when it can be locked) and the add enters after it.
    if (supersededWaiting.load()) {
        FinishSupersededPorts();
        TakeDeferredAdds();
    }
}

int FDQueue::ClaimFd(FDPort& p, bool checkAgain) {
    if (p.fd < 0)
        return 0;
    if (checkAgain) {
        uint64_t dev = 0, ino = 0;
        IdentityOf(p.fd, dev, ino);
        if (dev != p.fdDev || ino != p.fdIno)
            return kLost;
    }
    const size_t at = static_cast<size_t>(p.fd);
    if (at >= byFd.size()) {
        size_t n = byFd.empty() ? 64 : byFd.size() * 2;
        while (n <= at)
            n *= 2;
        try {
            byFd.resize(n, nullptr);
        } catch (const std::bad_alloc&) {
            return 1001;
        }
    }
    FDPort* holder = byFd[at];
    if (holder && holder != &p) {
        if (holder->fdDev == p.fdDev && holder->fdIno == p.fdIno)
            return 1000;
        if (!holder->bSuperseded) {
            PORT_TRACE_ERROR(
                "Socket %d was closed under its port and the number is another socket's now: the "
                "port is removed from processing\n",
                p.fd);
            holder->bSuperseded = true;
            DropEvents(*holder);
        }
        supersededWaiting.store(true);
        return kAddLater;
    }
    byFd[at] = &p;
    return 0;
}

bool FDQueue::SameSocket(const FDPort& p) {
    uint64_t dev = 0, ino = 0;
    IdentityOf(p.fd, dev, ino);
    return dev == p.fdDev && ino == p.fdIno;
}

void FDQueue::ReleaseFd(FDPort& p) {
    if (PortOnFd(p.fd) == &p)
        byFd[static_cast<size_t>(p.fd)] = nullptr;
    if (p.bSuperseded) {
        // Its number is another socket's, which waits to enter: the port
        // must not close it, and the waiting one enters at the next look.
        p.bSuperseded = false;
        p.bFdLost = true;
        Wake();
    }
}

void FDQueue::FinishSupersededPorts() {
    if (!supersededWaiting.load() || !supersededWaiting.exchange(false))
        return;
    for (;;) {
        FDPort* lost = nullptr;
        bool busy = false;
        for (FDPort* p = portList.EnumItem(nullptr); p; p = portList.EnumItem(p)) {
            if (!p->bSuperseded)
                continue;
            // portsLock is held: only tried; a busy one wakes the queue as it is let go.
            if (p->TryLockOrAsk(*this)) {
                lost = p;
                break;
            }
            busy = true;
        }
        if (!lost) {
            if (busy)
                supersededWaiting.store(true);
            return;
        }
        Unpost(*lost);
        DropEvents(*lost);
        if (PortOnFd(lost->fd) == lost)
            byFd[static_cast<size_t>(lost->fd)] = nullptr;
        portList.RemoveItem(lost);
        lost->bQueued = false;
        lost->bSuperseded = false;
        lost->hash = -1;
        Unregistered(*lost);
        // The port that waits for the number enters at this look: the adds
        // are taken after this.
        lost->LoseDescriptor();
        lost->UnLock();
    }
}

bool FDQueue::TakePosted(FD_EVENT& event, PORT_SCAN_ARGS& args) {
    if (!postedFresh.load())
        return false;
    ConnModelLock lock(threadModel, postLock);
    FDPort* before = nullptr;
    for (FDPort* p = postedHead; p;) {
        FDPort* after = p->postedNext;
        // Only tried: postLock is innermost. A busy port wakes the queue as
        // its holder lets it go (it stays posted, and is taken then).
        if (!p->TryLockOrAsk(*this)) {
            before = p;
            p = after;
            continue;
        }
        (before ? before->postedNext : postedHead) = after;
        if (postedTail == p)
            postedTail = before;
        p->postedNext = nullptr;
        p->posted.store(false);
        --nPosted;
        if (p->bSuperseded) {
            // Its number is another socket's: nothing of it is written.
            p->UnLock();
            p = after;
            continue;
        }
        if (args.filter && !PortFdIsSet(p->fd, args.filter)) {
            // A scan of other descriptors: the port waits for its socket's
            // writability instead, as any port not posted does.
            p->SetEventMask(FD_WRITE_BIT);
            p->UnLock();
            p = after;
            continue;
        }
        p->delivering.store(true);
        event.port = p;
        event.events = FD_WRITE_BIT;
        return true;
    }
    postedFresh.store(false);
    return false;
}

int FDQueue::Init(const CONN_CREATE*) {
    int rc = RegisterTransportFactories(portFactory);
    if (rc != 0)
        return rc;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_QUEUE, "%s queue initialized\n", GetName());
    return 0;
}

int FDQueue::Close(int, int) {
    int rc = VerifyRequest(PORT_CLOSE);
    if (rc != 0) {
        PORT_TRACE_CALL("VerifyRequest(PORT_CLOSE)", rc);
        return rc;
    }
    SetState(PORT_STATE_CLOSED);
    return 0;
}

int FDQueue::SendEvent(int, const void*, int) {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "Inter thread communication port is not initialized\n");
    return 1000;
}

int FDQueue::Poll(PORT_SCAN_ARGS& args) {
    int rc;
    const int timeout = args.timeout;
    for (;;) {
        FD_EVENT ev{};
        // What the handlers posted goes out before the scan waits again.
        if (TakePosted(ev, args)) {
            // A posted port is a ready port of this scan: the scan has work
            // done, and its wait only looks for what else is ready now. (A
            // caller between its own sends and passes would otherwise see its
            // output go out at once and the pass end only at its bound.)
            args.timeout = 0;
        } else {
            rc = Get(ev, args);
            if (rc != 0) {
                if ((rc == 1 || rc == 5) && PostedPending())
                    continue;
                break;
            }
        }
        if (ev.port) {
            const FDQueue* outer = tDispatching;
            tDispatching = this;
            ev.port->HandleFDEvent(ev.events, &args);
            tDispatching = outer;
            // Before the lock goes: a wait prepared from here on finds the
            // interest the handler left, or the port busy (and asks to be
            // woken as it is let go).
            ev.port->delivering.store(false);
            ev.port->UnLock();
        }
    }
    args.timeout = timeout;
    return args.nRequests != 0 ? 0 : rc;
}

int FDQueue::Poll(FDPort& p, PORT_SCAN_ARGS& args) {
    int bits = 0;
    if (args.mode & 0x1)
        bits |= FD_READ_BIT;
    if ((args.mode & 0x2) && (p.GetEventMask() & FD_WRITE_BIT))
        bits |= FD_WRITE_BIT;
    int ready = 0;
    int rc = _ConnScanSocket(p.fd, bits, args.timeout, &ready);
    if (rc != 0)
        return rc;
    if (args.mode & 0x20)
        return 0;
    return p.HandleFDEvent(ready, &args);
}

int FDQueue::LockForEvents(const int& lastWaitCount, PORT_SCAN_ARGS& args) {
    Lock();
    if (lastWaitCount != 0)
        return 0;
    int rc = ReadEvents(args);
    if (rc != 0)
        UnLock();
    return rc;
}

int FDQueue::HandOut(FD_EVENT& event, FDPort& p, int bits, ReadInterest read) {
    if (read == ReadInterest::kClear && (bits & FD_READ_BIT))
        p.ClrEventMask(FD_READ_BIT);
    p.delivering.store(true);
    event.port = &p;
    event.events = bits;
    UnLock();
    return 0;
}

int FDQueue::EndOfEvents(int& next, int& count) {
    next = count = 0;
    UnLock();
    return 1;
}

int FDQueue::VerifyPortStateForScan(FDPort& p) {
    if (p.fd == -1) {
        PORT_TRACE_ERROR("Invalid socket %d in queue\n", p.fd);
        return 1012;
    }
    if (ConnVerifyFileDescriptor(p.fd) == 0) {
        int s = p.state;
        if (IsDown(s))
            return 1015;
        if (s != PORT_STATE_CLOSE_PENDING)
            return 0;
    }
    int rc = p.TryClosePort(true);
    return rc != 0 ? rc : 4;
}

void FDQueue::VerifyInvalidSockets(const char* format) {
    for (FDPort* p = portList.EnumItem(nullptr); p;) {
        FDPort* nx = portList.EnumItem(p);
        if (p->fd != -1 && !p->bSuperseded && !IsDown(p->state)) {
            // Kept with the port until it is raised: a busy port raises it
            // at the next wait, with this number (the socket has none left).
            int err = p->PeekSocketError();
            if (err == -1)
                err = errno;
            if (err != 0) {
                PORT_TRACE_ERROR(format, p->fd, ConnGetOsErrorName(err), err);
                // portsLock is held: a busy port raises its error at the next wait.
                if (p->TryLock()) {
                    if (err > 0)
                        p->TakeSocketError();
                    p->RaiseException(1015, err, nullptr);
                    p->UnLock();
                }
            }
        }
        p = nx;
    }
}

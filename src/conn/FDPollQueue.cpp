// poll queue: the array is rebuilt when ports come or go (single-threaded
// model) or before every wait (multi-threaded model).
#include "conn/FDPollQueue.h"

#include "conn/FDPort.h"
#include "conn/PortTrace.h"
#include "conn/SelectHooks.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <unistd.h>

namespace {
constexpr size_t kFirstEntries = 16;
// Arrays this many entries long or longer give memory back when a wait uses
// less than a quarter of them.
constexpr size_t kShrinkFrom = 256;
} // namespace

FDPollQueue::FDPollQueue(ConnThreadModel& tm) : FDQueue(tm) {
    capacity = ConnGetMaxFiles();
    if (capacity <= 0)
        capacity = 1024;
}

FDPollQueue::~FDPollQueue() = default;

bool FDPollQueue::Reserve(size_t n) {
    // One entry more than the ports can take: the wake descriptor's.
    const size_t most = static_cast<size_t>(capacity) + 1;
    if (n > most)
        n = most;
    if (fds.size() >= n)
        return true;
    size_t to = fds.empty() ? kFirstEntries : fds.size() * 2;
    if (to < n)
        to = n;
    if (to > most)
        to = most;
    try {
        fds.resize(to);
        ports.resize(to, nullptr);
    } catch (const std::bad_alloc&) {
        return fds.size() >= n && ports.size() >= n;
    }
    return true;
}

int FDPollQueue::Init(const CONN_CREATE* info) {
    if (!Reserve(kFirstEntries))
        return 1001;
    int rc = FDQueue::Init(info);
    if (rc != 0)
        PORT_TRACE_CALL("FDQueue::Init(info)", rc);
    return rc;
}

int FDPollQueue::AddLocked(FDPort& p) {
    int rc = ClaimFd(p, p.addPending);
    if (rc != 0)
        return rc;
    nfds = -1;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "PollQueue::Add(%d,%.2x)\n", p.fd, p.GetEventMask());
    portList.AppendItem(&p);
    ++nRegistered;
    p.bQueued = true;
    return 0;
}

void FDPollQueue::DropEvents(FDPort& p) {
    if (p.hash >= 0 && static_cast<size_t>(p.hash) < ports.size() && ports[static_cast<size_t>(p.hash)] == &p)
        ports[static_cast<size_t>(p.hash)] = nullptr;
    nfds = -1;
}

void FDPollQueue::Unregistered(FDPort&) {
    --nRegistered;
    nfds = -1;
}

int FDPollQueue::Remove(FDPort& p) {
    Unpost(p);
    if (DropDeferredAdd(p))
        return 0;
    if (!TryLockPorts())
        return 2;
    DropEvents(p);
    if (p.bQueued) {
        ReleaseFd(p);
        portList.RemoveItem(&p);
        --nRegistered;
    }
    p.bQueued = false;
    p.hash = -1;
    UnLock();
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "PollQueue::Remove(%d,%.2x)\n", p.fd, p.GetEventMask());
    return 0;
}

int FDPollQueue::PrepareFDSet() {
    if (threadModel.GetThreadModel() == 1 && nfds != -1)
        return 0;
    // Counted apart from nfds: a port closed while the array is made leaves
    // the queue (Remove marks the array stale with nfds = -1), and the array
    // being made must not take that mark as its length.
    int n = 0;
    int busy = 0;
    // Room for every registered port and the wake entry up front; a port
    // registered while the array is made (by a procedure a check reached)
    // grows it below.
    Reserve(static_cast<size_t>(nRegistered) + 1);
    auto put = [&](FDPort& p) {
        if (n >= capacity) {
            PORT_TRACE_LIFE("PrepareFDSet: Internal error, number of sockets exeed limit %d\n", capacity);
            return false;
        }
        if (!Reserve(static_cast<size_t>(n) + 2)) {
            PORT_TRACE_LIFE("PrepareFDSet: no memory for %d sockets\n", n + 1);
            return false;
        }
        int mask = p.GetEventMask();
        pollfd& e = fds[static_cast<size_t>(n)];
        e.fd = p.fd;
        e.events =
            static_cast<short>(((mask & FD_READ_BIT) ? POLLIN : 0) | ((mask & FD_WRITE_BIT) ? POLLOUT : 0));
        e.revents = 0;
        ports[static_cast<size_t>(n)] = &p;
        p.hash = n;
        ++n;
        return true;
    };
    ScanPortsForWait(
        [](FDPort& p) {
            p.hash = -1;
            return true;
        },
        // A connected port busy in another thread (a driver thread's write,
        // mostly) waits with the interest it has, unchecked: its descriptor
        // stays while it is registered (it leaves the list under portsLock,
        // before it is closed), and its masks and state are atomics. One
        // being delivered by another loop thread (its read interest is
        // cleared until its handler asks again), one found ready while busy,
        // or one in any other state sits the wait out.
        [&](FDPort& p) {
            if (!p.bWaitRelease && !p.delivering.load() && p.state == PORT_STATE_CONNECTED && n < capacity) {
                put(p);
                return false;
            }
            ++busy;
            return true;
        },
        [&](FDPort& p, int rc) {
            p.bWaitRelease = false;
            return rc != 0 || put(p);
        });
    nfds = n;
    // Give back what a burst of ports left: every entry past n is unused.
    const size_t used = static_cast<size_t>(n) + 1;
    if (fds.size() >= kShrinkFrom && used * 4 < fds.size()) {
        const size_t to = used * 2 > kFirstEntries ? used * 2 : kFirstEntries;
        try {
            std::vector<pollfd> f(fds.begin(), fds.begin() + static_cast<long>(to));
            std::vector<FDPort*> q(ports.begin(), ports.begin() + static_cast<long>(to));
            f.swap(fds);
            q.swap(ports);
        } catch (const std::bad_alloc&) {
            // The larger arrays serve on.
        }
    }
    return busy;
}

void FDPollQueue::OnEventMaskSet(FDPort& p, int mask) {
    if (threadModel.GetThreadModel() != 1 || nfds == -1 || p.hash < 0)
        return;
    // The single-threaded model only (the other rebuilds the array for every
    // wait): this thread is the one that grows and shrinks the arrays.
    const auto i = static_cast<size_t>(p.hash);
    if (p.hash >= nfds || i >= ports.size() || ports[i] != &p)
        return;
    if (mask & FD_READ_BIT)
        fds[i].events |= POLLIN;
    if (mask & FD_WRITE_BIT)
        fds[i].events |= POLLOUT;
}

void FDPollQueue::OnEventMaskClr(FDPort& p, int mask) {
    if (threadModel.GetThreadModel() != 1 || nfds == -1 || p.hash < 0)
        return;
    const auto i = static_cast<size_t>(p.hash);
    if (p.hash >= nfds || i >= ports.size() || ports[i] != &p)
        return;
    if (mask & FD_READ_BIT)
        fds[i].events &= static_cast<short>(~POLLIN);
    if (mask & FD_WRITE_BIT)
        fds[i].events &= static_cast<short>(~POLLOUT);
}

int FDPollQueue::ReadEvents(PORT_SCAN_ARGS& args) {
    if (nextRequest < nRequests)
        return 0;
    // Raised before the array is read, so that interest set after that read
    // finds the flag up and wakes the wait.
    waiting.store(true);
    TakeWaitingPorts();
    // A busy port left out of the array would end no wait when its data
    // arrives: its holder wakes the wait as it lets the port go.
    PrepareFDSet();
    const int timeout = PostedReadyBeforeWait() || LastLookWantsNoSleep() ? 0 : args.timeout;
    const int n = nfds < 0 ? 0 : nfds;
    int extra = 0;
    if (wakeFd != -1 && Reserve(static_cast<size_t>(n) + 1)) {
        fds[n].fd = wakeFd;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        extra = 1;
    }
    int rc = conn_hooked_poll(fds.data(), static_cast<unsigned long>(n + extra), timeout);
    waiting.store(false);
    if (rc > 0 && extra && fds[n].revents) {
        DrainWake();
        fds[n].revents = 0;
        // Woken only: the next wait is prepared afresh.
        if (--rc == 0)
            return 5;
    }
    if (rc < 0) {
        int err = errno;
        PORT_TRACE_LIFE("Pool fails %d\n", err);
        if (err == EINTR)
            return 5;
        VerifyInvalidSockets("Socket %d error - %s, %d, removed from processing\n");
        PORT_TRACE_LIFE("Pool fails %d\n", err);
        return 1017;
    }
    if (rc == 0)
        return 5;
    nRequests = nfds;
    nextRequest = 0;
    return 0;
}

int FDPollQueue::Get(FD_EVENT& event, PORT_SCAN_ARGS& args) {
    if (args.filter)
        return 1030;
    int rc = LockForEvents(nRequests, args);
    if (rc != 0)
        return rc;
    while (nextRequest < nRequests) {
        int i = nextRequest++;
        FDPort* p = ports[i];
        short re = fds[i].revents;
        if (!p || !re)
            continue;
        fds[i].revents = 0;
        if (IsDown(p->state)) {
            // Its exception went up already; a rebuilt array leaves it out, so
            // a hang-up that poll keeps reporting does not spin the loop.
            nfds = -1;
            continue;
        }
        int bits = ((re & POLLIN) ? FD_READ_BIT : 0) | ((re & POLLOUT) ? FD_WRITE_BIT : 0) |
                   ((re & (POLLERR | POLLHUP)) ? FD_EXCEPT_BIT : 0);
        if (!(re & POLLNVAL) && !bits)
            continue;
        // portsLock is held: the port's lock is only tried. A port busy in
        // another thread keeps its readiness (poll reports it again next
        // time); the next wait leaves it out until it is let go, so that the
        // readiness does not end every wait in the meantime.
        if (!p->TryLock()) {
            p->bWaitRelease = true;
            nfds = -1;
            continue;
        }
        if (re & POLLNVAL) {
            nfds = -1;
            PORT_TRACE_ERROR("Socket %d invalid descriptor, removed from processing\n", fds[i].fd);
            p->RaiseException(1015, EBADF, nullptr);
            p->UnLock();
            continue;
        }
        return HandOut(event, *p, bits, ReadInterest::kClear);
    }
    return EndOfEvents(nextRequest, nRequests);
}

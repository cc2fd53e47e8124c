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

FDPollQueue::FDPollQueue(ConnThreadModel& tm) : FDQueue(tm) {
    capacity = ConnGetMaxFiles();
    if (capacity <= 0)
        capacity = 1024;
    // One entry more than the ports can take: the wake descriptor's.
    fds = new (std::nothrow) pollfd[static_cast<size_t>(capacity) + 1];
    ports = new (std::nothrow) FDPort*[static_cast<size_t>(capacity)];
    if (!fds || !ports)
        capacity = 0;
}

FDPollQueue::~FDPollQueue() {
    delete[] fds;
    delete[] ports;
}

int FDPollQueue::Init(const CONN_CREATE* info) {
    if (capacity == 0)
        return 1001;
    int rc = FDQueue::Init(info);
    if (rc != 0)
        PORT_TRACE_CALL("FDQueue::Init(info)", rc);
    return rc;
}

int FDPollQueue::AddLocked(FDPort& p) {
    nfds = -1;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "PollQueue::Add(%d,%.2x)\n", p.fd, p.GetEventMask());
    portList.AppendItem(&p);
    p.bQueued = true;
    return 0;
}

int FDPollQueue::Remove(FDPort& p) {
    Unpost(p);
    if (DropDeferredAdd(p))
        return 0;
    if (!TryLockPorts())
        return 2;
    if (p.hash >= 0 && p.hash < nRequests && ports[p.hash] == &p)
        ports[p.hash] = nullptr;
    nfds = -1;
    if (p.bQueued)
        portList.RemoveItem(&p);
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
    auto put = [&](FDPort& p) {
        if (n >= capacity) {
            PORT_TRACE_LIFE("PrepareFDSet: Internal error, number of sockets exeed limit %d\n", capacity);
            return false;
        }
        int mask = p.GetEventMask();
        pollfd& e = fds[n];
        e.fd = p.fd;
        e.events =
            static_cast<short>(((mask & FD_READ_BIT) ? POLLIN : 0) | ((mask & FD_WRITE_BIT) ? POLLOUT : 0));
        e.revents = 0;
        ports[n] = &p;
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
        // found ready while busy, or in any other state, sits the wait out.
        [&](FDPort& p) {
            if (!p.bWaitRelease && p.state == PORT_STATE_CONNECTED && n < capacity) {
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
    return busy;
}

void FDPollQueue::OnEventMaskSet(FDPort& p, int mask) {
    if (threadModel.GetThreadModel() != 1 || nfds == -1 || p.hash < 0 || p.hash >= nfds ||
        ports[p.hash] != &p)
        return;
    if (mask & FD_READ_BIT)
        fds[p.hash].events |= POLLIN;
    if (mask & FD_WRITE_BIT)
        fds[p.hash].events |= POLLOUT;
}

void FDPollQueue::OnEventMaskClr(FDPort& p, int mask) {
    if (threadModel.GetThreadModel() != 1 || nfds == -1 || p.hash < 0 || p.hash >= nfds ||
        ports[p.hash] != &p)
        return;
    if (mask & FD_READ_BIT)
        fds[p.hash].events &= static_cast<short>(~POLLIN);
    if (mask & FD_WRITE_BIT)
        fds[p.hash].events &= static_cast<short>(~POLLOUT);
}

int FDPollQueue::ReadEvents(PORT_SCAN_ARGS& args) {
    if (nextRequest < nRequests)
        return 0;
    // Raised before the array is read, so that interest set after that read
    // finds the flag up and wakes the wait.
    waiting.store(true);
    TakeDeferredAdds();
    int timeout = PostedReadyBeforeWait() ? 0 : args.timeout;
    // A busy port left out of the array would end no wait when its data
    // arrives: its holder wakes the wait as it lets the port go. The wait is
    // bounded to 1 ms all the same, for a holder that waits for portsLock
    // itself before it lets go.
    if (PrepareFDSet() != 0 && (timeout < 0 || timeout > 1))
        timeout = 1;
    const int n = nfds < 0 ? 0 : nfds;
    int extra = 0;
    if (wakeFd != -1) {
        fds[n].fd = wakeFd;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        extra = 1;
    }
    int rc = conn_hooked_poll(fds, static_cast<unsigned long>(n + extra), timeout);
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

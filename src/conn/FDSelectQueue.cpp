// select queue: the sets are rebuilt from the registered ports before every
// wait; ready ports are found by descriptor number.
#include "conn/FDSelectQueue.h"

#include "conn/FDPort.h"
#include "conn/PortTrace.h"
#include "conn/SelectHooks.h"

#include <cerrno>
#include <cstring>

FDSelectQueue::~FDSelectQueue() {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "~SelectQueue(%p)\n", static_cast<void*>(this));
}

int FDSelectQueue::Add(FDPort& p) {
    if (p.fd < 0 || p.fd >= FD_SETSIZE) {
        // Writing such a descriptor into a set would run past its end.
        PORT_TRACE_ERROR("SelectQueue::Add: descriptor %d is beyond the %d a select set holds\n", p.fd,
                         FD_SETSIZE);
        return 1015;
    }
    return FDQueue::Add(p);
}

int FDSelectQueue::AddLocked(FDPort& p) {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "SelectQueue::Add(%d,%d,%.2x)\n", p.GetConnHandle(), p.fd,
                    p.GetEventMask());
    // Ready descriptors are found by number (byFd, all below FD_SETSIZE).
    int rc = ClaimFd(p, p.addPending);
    if (rc != 0)
        return rc;
    portList.AppendItem(&p);
    p.bQueued = true;
    return 0;
}

int FDSelectQueue::Remove(FDPort& p) {
    Unpost(p);
    if (DropDeferredAdd(p))
        return 0;
    if (!TryLockPorts())
        return 2;
    DropEvents(p);
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "SelectQueue::Remove(%d,%d,%.2x)\n", p.GetConnHandle(), p.fd,
                    p.GetEventMask());
    if (p.bQueued) {
        portList.RemoveItem(&p);
        ReleaseFd(p);
    }
    p.bQueued = false;
    p.hash = -1;
    UnLock();
    return 0;
}

void FDSelectQueue::DropEvents(FDPort& p) {
    if (p.hash >= 0 && p.hash < kMaxEvents && eventQueue[p.hash] == &p)
        eventQueue[p.hash] = nullptr;
}

int FDSelectQueue::OnEmptyFdSet(int timeout) {
    int ms = timeout > 100 ? 100 : (timeout < 10 ? 10 : timeout);
    if (wakeFd < 0 || wakeFd >= FD_SETSIZE) {
        ConnRunPreWaitHook();
        ConnSleep(ms);
        ConnRunPostWaitHook();
        return 0;
    }
    // The sleep is a wait on the wake channel alone, so that a request of
    // another thread (a port added, a shutdown) ends it as it ends any wait;
    // the lock hooks run around it as around every wait.
    fd_set wake;
    FD_ZERO(&wake);
    FD_SET(wakeFd, &wake);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ConnRunPreWaitHook();
    int rc = ::select(wakeFd + 1, &wake, nullptr, nullptr, &tv);
    ConnRunPostWaitHook();
    if (rc > 0)
        DrainWake();
    return 0;
}

int FDSelectQueue::ReadEvents(PORT_SCAN_ARGS& args) {
    timeval tv{};
    timeval* ptv = nullptr;
    if (args.timeout >= 0) {
        tv.tv_sec = args.timeout / 1000;
        tv.tv_usec = (args.timeout % 1000) * 1000;
        ptv = &tv;
    }
    FD_ZERO(&read_fds);
    FD_ZERO(&write_fds);
    FD_ZERO(except_fds);
    // Raised before the ports' interest is read, so that interest set after
    // that read finds the flag up and wakes the wait.
    waiting.store(true);
    TakeWaitingPorts();
    int maxfd = -1;
    bool anyWrite = false;
    ScanPortsForWait([](FDPort&) { return true; },
                     // A port busy in another thread sits this wait out.
                     [&](FDPort& p) {
                         p.ClrEvents();
                         return true;
                     },
                     [&](FDPort& p, int rc) {
                         p.bWaitRelease = false;
                         if (rc == 0 && (!args.filter || PortFdIsSet(p.fd, args.filter))) {
                             int mask = p.GetEventMask();
                             if (mask & FD_READ_BIT) {
                                 FD_SET(p.fd, &read_fds);
                                 maxfd = p.fd > maxfd ? p.fd : maxfd;
                             }
                             if (mask & FD_WRITE_BIT) {
                                 FD_SET(p.fd, &write_fds);
                                 FD_SET(p.fd, except_fds);
                                 anyWrite = true;
                                 maxfd = p.fd > maxfd ? p.fd : maxfd;
                             }
                             p.ClrEvents();
                         }
                         return true;
                     });
    // A busy port left out of the sets ends no wait when its data arrives:
    // its holder wakes the wait as it lets the port go.
    const bool noSleep = PostedReadyBeforeWait() || LastLookWantsNoSleep();
    if (noSleep) {
        tv.tv_sec = 0;
        tv.tv_usec = 0;
        ptv = &tv;
    }
    const bool wakeable = wakeFd >= 0 && wakeFd < FD_SETSIZE;
    if (maxfd + 1 == 0 && !noSleep) {
        int rc = OnEmptyFdSet(args.timeout);
        waiting.store(false);
        return rc;
    }
    if (wakeable) {
        FD_SET(wakeFd, &read_fds);
        maxfd = wakeFd > maxfd ? wakeFd : maxfd;
    }
    int count = maxfd + 1;
    int error = 0;
    int rc = conn_hooked_select_ex(count, &read_fds, anyWrite ? &write_fds : nullptr,
                                   anyWrite ? except_fds : nullptr, ptv, error);
    waiting.store(false);
    if (rc > 0 && wakeable && FD_ISSET(wakeFd, &read_fds)) {
        DrainWake();
        FD_CLR(wakeFd, &read_fds);
        // Woken only: the next wait is prepared afresh.
        if (--rc == 0)
            return 5;
    }
    if (rc < 0) {
        if (error == EINTR)
            return 5;
        VerifyInvalidSockets("Socket %d error - %s,%d removed from processing\n");
        if (conn_trace_flags & 0x2000)
            conn_printf("select fails, error - %s\n", std::strerror(error));
        return 0;
    }
    if (rc == 0)
        return 5;
    for (int d = 0; d < count; ++d) {
        int bits = (FD_ISSET(d, &read_fds) ? FD_READ_BIT : 0);
        if (anyWrite)
            bits |=
                (FD_ISSET(d, &write_fds) ? FD_WRITE_BIT : 0) | (FD_ISSET(d, except_fds) ? FD_EXCEPT_BIT : 0);
        FDPort* p = PortOnFd(d);
        if (!bits || !p)
            continue;
        p->SetEvents(bits);
        if (nEvents < kMaxEvents) {
            p->hash = nEvents;
            eventQueue[nEvents++] = p;
        }
    }
    return 0;
}

int FDSelectQueue::Get(FD_EVENT& event, PORT_SCAN_ARGS& args) {
    int rc = LockForEvents(nEvents, args);
    if (rc != 0)
        return rc;
    while (currentEvent < nEvents) {
        FDPort* p = eventQueue[currentEvent++];
        if (!p || (args.filter && !PortFdIsSet(p->fd, args.filter)))
            continue;
        int ev = p->GetEvents();
        if (!ev)
            continue;
        // portsLock is held: a busy port stays ready for the next wait, which
        // leaves it out until it is let go (its readiness would end every
        // wait until then).
        if (!p->TryLock()) {
            p->bWaitRelease = true;
            continue;
        }
        p->hash = -1;
        return HandOut(event, *p, ev, ReadInterest::kClear);
    }
    return EndOfEvents(currentEvent, nEvents);
}

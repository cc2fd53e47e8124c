// epoll queue. A port carries its own registered flag, and a removal clears
// the port out of the events still to be handed out, so no ready event ever
// reaches a port that left the queue.
#include "conn/FDEPollQueue.h"

#include "conn/FDPort.h"
#include "conn/PortTrace.h"
#include "conn/SelectHooks.h"
#include "kestova/gformat.h"
#include "kestova/gservice.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {
uint32_t EpollBits(int mask) {
    return ((mask & FD_READ_BIT) ? EPOLLIN : 0u) | ((mask & FD_WRITE_BIT) ? EPOLLOUT : 0u);
}
} // namespace

namespace {
constexpr size_t kFirstEvents = 16;
} // namespace

FDEPollQueue::~FDEPollQueue() {
    if (m_nEPollfd >= 0)
        ::close(m_nEPollfd);
}

int FDEPollQueue::Init(const CONN_CREATE* info) {
    m_nEPollfd = epoll_create(kMaxEvents);
    if (m_nEPollfd < 0)
        PORT_TRACE_ERROR("epoll_create() failed, error - %s, %d, could not initilize FDEPollQueue.\n",
                         std::strerror(errno), errno);
    try {
        m_events.resize(kFirstEvents);
    } catch (const std::bad_alloc&) {
        return 1001;
    }
    if (m_nEPollfd >= 0 && wakeFd != -1) {
        // Edge-triggered: each wake is one event, and the counter is not read.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.ptr = &wakeFd;
        if (epoll_ctl(m_nEPollfd, EPOLL_CTL_ADD, wakeFd, &ev) != 0)
            PORT_TRACE_ERROR("FDEPollQueue::Init epoll_ctl returned error - %s, %d.\n", std::strerror(errno),
                             errno);
    }
    int rc = FDQueue::Init(info);
    if (rc != 0)
        PORT_TRACE_CALL("FDQueue::Init(info)", rc);
    return rc;
}

int FDEPollQueue::AddLocked(FDPort& p) {
    int rc = ClaimFd(p, p.addPending);
    if (rc != 0)
        return rc;
    epoll_event ev{};
    ev.events = EpollBits(p.GetEventMask());
    ev.data.ptr = &p;
    if (epoll_ctl(m_nEPollfd, EPOLL_CTL_ADD, p.fd, &ev) != 0) {
        int err = errno;
        PORT_TRACE_ERROR("FDEPollQueue::Add epoll_ctl returned error - %s, %d.\n", std::strerror(err), err);
        ReleaseFd(p);
        // A descriptor epoll does not watch would never become ready: the
        // caller learns it now instead of waiting for ever.
        return 1013;
    }
    ++m_nFDCount;
    p.bQueued = true;
    p.epollMask = static_cast<int>(ev.events);
    portList.AppendItem(&p);
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "FDEPollQueue::Add(%d,%.2x,%d,%d)\n", p.fd, p.GetEventMask(),
                    p.fd, m_nFDCount);
    return 0;
}

int FDEPollQueue::Remove(FDPort& p) {
    Unpost(p);
    if (DropDeferredAdd(p))
        return 0;
    if (!TryLockPorts()) {
        m_bClosePending = true;
        return 2;
    }
    if (p.bQueued) {
        --m_nFDCount;
        // A superseded port's number is another socket's: the kernel forgot
        // this one's registration with its socket, and the other's stays.
        ReleaseFd(p);
        if (p.epollMask != -1 && !p.bFdLost && epoll_ctl(m_nEPollfd, EPOLL_CTL_DEL, p.fd, nullptr) != 0)
            PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "FDEPollQueue::Remove epoll_ctl returned error\n");
        portList.RemoveItem(&p);
        p.bQueued = false;
        DropEvents(p);
    }
    ForgetSatOut(p);
    UnLock();
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "FDEPollQueue::Remove(%d,%.2x, %d, %d)\n", p.fd,
                    p.GetEventMask(), p.fd, m_nFDCount);
    return 0;
}

void FDEPollQueue::DropEvents(FDPort& p) {
    for (int i = m_nNextRequest; i < m_nRequests; ++i)
        if (m_events[static_cast<size_t>(i)].data.ptr == &p)
            m_events[static_cast<size_t>(i)].data.ptr = nullptr;
}

void FDEPollQueue::Unregistered(FDPort& p) {
    --m_nFDCount;
    p.epollMask = -1;
    ForgetSatOut(p);
}

void FDEPollQueue::ForgetSatOut(FDPort& p) {
    if (!p.bSatOut)
        return;
    p.bSatOut = false;
    for (auto it = satOut.begin(); it != satOut.end(); ++it)
        if (*it == &p) {
            satOut.erase(it);
            break;
        }
}

bool FDEPollQueue::SitOut(FDPort& p) {
    if (!p.bSatOut) {
        try {
            satOut.push_back(&p);
        } catch (const std::bad_alloc&) {
            // Without room to remember it, it stays in the set: passed over
            // as before, it is found again by the next wait.
            return false;
        }
        p.bSatOut = true;
        ConnModelLock lock(threadModel, interestLock);
        // Out of the set altogether: a hung-up socket is reported whatever
        // the interest.
        if (p.epollMask != -1 && epoll_ctl(m_nEPollfd, EPOLL_CTL_DEL, p.fd, nullptr) == 0)
            p.epollMask = -1;
    }
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "FDEPollQueue: port %d busy, out of the wait until let go\n",
                    p.fd);
    return p.TryLockOrAsk(*this) != 0;
}

void FDEPollQueue::RestoreSatOut() {
    for (size_t i = 0; i < satOut.size();) {
        FDPort* p = satOut[i];
        // Only tried: a port still busy stays out, its holder asked again.
        if (!p->TryLockOrAsk(*this)) {
            ++i;
            continue;
        }
        satOut.erase(satOut.begin() + static_cast<long>(i));
        p->bSatOut = false;
        // Not when its socket was closed under it meanwhile: the number may
        // be another socket's, which must not reach this port (that socket's
        // own port supersedes this one as it enters).
        if (p->bQueued && !p->bSuperseded && !IsDown(p->state) && SameSocket(*p)) {
            ConnModelLock lock(threadModel, interestLock);
            epoll_event ev{};
            ev.events = EpollBits(p->GetEventMask());
            ev.data.ptr = p;
            if (epoll_ctl(m_nEPollfd, EPOLL_CTL_ADD, p->fd, &ev) == 0)
                p->epollMask = static_cast<int>(ev.events);
            else
                PORT_TRACE_ERROR("FDEPollQueue::Add epoll_ctl returned error - %s, %d.\n",
                                 std::strerror(errno), errno);
        }
        p->UnLock();
    }
}

void FDEPollQueue::OnEventMaskSet(FDPort& p, int) {
    UpdateInterest(p, "OnEventMaskSet");
}

void FDEPollQueue::OnEventMaskClr(FDPort& p, int) {
    UpdateInterest(p, "OnEventMaskClr");
}

void FDEPollQueue::UpdateInterest(FDPort& p, const char* hook) {
    // Under the port's stack lock, which every change of its interest holds,
    // and without portsLock: a thread may wait in epoll_wait holding that, and
    // the kernel takes the change during the wait (a descriptor made ready
    // by it ends the wait).
    ConnModelLock lock(threadModel, interestLock);
    uint32_t bits = EpollBits(p.GetEventMask());
    if (p.bQueued && p.epollMask != -1 && !p.bSuperseded && static_cast<int>(bits) != p.epollMask) {
        epoll_event ev{};
        ev.events = bits;
        ev.data.ptr = &p;
        if (epoll_ctl(m_nEPollfd, EPOLL_CTL_MOD, p.fd, &ev) != 0)
            PORT_TRACE_ERROR("FDEPollQueue::%s epoll_ctl returned error - %s, %d.\n", hook,
                             std::strerror(errno), errno);
        else
            p.epollMask = static_cast<int>(bits);
    }
}

void FDEPollQueue::FinishPendingCloses() {
    if (!m_bClosePending.exchange(false))
        return;
    ScanPortsForWait([](FDPort& p) { return p.state == PORT_STATE_CLOSE_PENDING; },
                     // A busy port is closed at the next wait.
                     [&](FDPort&) {
                         m_bClosePending = true;
                         return false;
                     },
                     [](FDPort&, int) { return true; });
}

int FDEPollQueue::ReadEvents(PORT_SCAN_ARGS& args) {
    if (m_nNextRequest < m_nRequests)
        return 0;
    waiting.store(true);
    TakeWaitingPorts();
    FinishPendingCloses();
    RestoreSatOut();
    m_nNextRequest = m_nRequests = 0;
    // Room for every registered port's event and the wake's, so that one
    // wait reports all that are ready, as a full array of kMaxEvents did.
    const size_t most = static_cast<size_t>(kMaxEvents);
    const size_t want = std::min(static_cast<size_t>(m_nFDCount < 0 ? 0 : m_nFDCount) + 1, most);
    if (m_events.size() < want) {
        try {
            m_events.resize(std::max(want, std::min(m_events.size() * 2, most)));
        } catch (const std::bad_alloc&) {
            // The array there is serves still: fewer events a wait.
        }
    } else if (m_events.size() > 4 * want && m_events.size() > 256) {
        // A burst of ports has gone: every event fits in less.
        std::vector<epoll_event>(std::max(2 * want, kFirstEvents)).swap(m_events);
    }
    const int timeout = PostedReadyBeforeWait() || LastLookWantsNoSleep() ? 0 : args.timeout;
    ConnRunPreWaitHook();
    int rc = epoll_wait(m_nEPollfd, m_events.data(), static_cast<int>(m_events.size()), timeout);
    int err = errno;
    waiting.store(false);
    if (conn_debug_select)
        comlib_printf(0, "._%s_EPoll( m_nEPollfd=%d, nResult=%d, args.timeout=%d ) \n", time__stamp(),
                      m_nEPollfd, rc, args.timeout);
    ConnRunPostWaitHook();
    if (rc < 0) {
        PORT_TRACE_LIFE("epoll fails %d\n", err);
        return err == EINTR ? 5 : 1017;
    }
    if (rc == 0 || (rc == 1 && m_events[0].data.ptr == &wakeFd))
        return 5;
    m_nRequests = rc;
    return 0;
}

int FDEPollQueue::Get(FD_EVENT& event, PORT_SCAN_ARGS& args) {
    if (args.filter)
        return 1030;
    int rc = LockForEvents(m_nRequests, args);
    if (rc != 0)
        return rc;
    while (m_nNextRequest < m_nRequests) {
        epoll_event& ev = m_events[m_nNextRequest++];
        if (ev.data.ptr == &wakeFd)
            continue;
        auto* p = static_cast<FDPort*>(ev.data.ptr);
        int bits = ((ev.events & EPOLLIN) ? FD_READ_BIT : 0) | ((ev.events & EPOLLOUT) ? FD_WRITE_BIT : 0) |
                   ((ev.events & (EPOLLERR | EPOLLHUP)) ? FD_EXCEPT_BIT : 0);
        // A superseded port (ClaimFd) is handed nothing: its number is
        // another socket's, and a removal by number would drop that one.
        if (!p || !bits || !p->bQueued || p->bSuperseded)
            continue;
        // portsLock is held: the port's lock is only tried.
        if (!p->TryLock() && !SitOut(*p))
            continue;
        if (IsDown(p->state)) {
            // Its exception went up already; epoll reports a hang-up whatever
            // the interest, so the descriptor leaves the set until it is closed.
            if (p->epollMask != -1 && epoll_ctl(m_nEPollfd, EPOLL_CTL_DEL, p->fd, nullptr) == 0)
                p->epollMask = -1;
            p->UnLock();
            continue;
        }
        // The read interest stays: clearing it would change the kernel's set
        // (epoll_ctl) here and again when the handler asks for read anew.
        return HandOut(event, *p, bits, ReadInterest::kKeep);
    }
    return EndOfEvents(m_nNextRequest, m_nRequests);
}

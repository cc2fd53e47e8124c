// Poll-driven UDP socket and timers of the resolver.
#include "conn/dns/DnsPump.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>

#include "conn/dns/DnsClock.h"

namespace kestova::dns {

namespace {

// Supplies the resolver's transport: a factory if one is installed, otherwise a DnsPump. After
// open, the owning loop waits on the socket for at most next_due milliseconds and then calls
// dispatch, which hands over datagrams before firing timers. Handlers run inside dispatch and may
// send, close, or add and delete timers, so its loops recheck their state after each call.
std::atomic<DnsTransportFactory>& factory_slot() {
    static std::atomic<DnsTransportFactory> f{nullptr};
    return f;
}

} // namespace

void dns_set_transport_factory(DnsTransportFactory factory) {
    factory_slot().store(factory);
}

std::unique_ptr<DnsTransport> dns_make_transport() {
    if (DnsTransportFactory f = factory_slot().load())
        return f();
    return std::make_unique<DnsPump>();
}

DnsPump::~DnsPump() {
    close();
}

int DnsPump::open(int family, Receive on_datagram, void* owner) {
    // Reopening replaces the socket but keeps the timers already armed.
    close();
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (family == AF_INET6) {
        int off = 0;
        // With V6ONLY off, an IPv6 socket can also reach IPv4 peers through mapped addresses.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Room for any datagram, so a long one is seen whole (and refused)
    // rather than cut to look like a short one.
    m_buf.resize(65536);
    m_fd = fd;
    m_receive = on_datagram;
    m_owner = owner;
    return 0;
}

int DnsPump::send(const sockaddr* to, socklen_t len, const uint8_t* data, size_t size) {
    if (m_fd < 0)
        return -1;
    ssize_t n;
    do
        n = sendto(m_fd, data, size, 0, to, len);
    while (n < 0 && errno == EINTR);
    // A datagram counts as sent only when the whole of it was taken.
    return n == (ssize_t)size ? 0 : -1;
}

void DnsPump::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int DnsPump::add_timer(int ms, TimerProc proc, void* cookie) {
    int h = m_next_handle++;
    if (m_next_handle <= 0)
        m_next_handle = 1;
    m_timers.push_back({h, dns_clock().now_ms() + ms, proc, cookie});
    return h;
}

void DnsPump::delete_timer(int handle) {
    for (size_t i = 0; i < m_timers.size(); i++) {
        if (m_timers[i].handle == handle) {
            m_timers.erase(m_timers.begin() + (long)i);
            return;
        }
    }
}

int DnsPump::next_due() const {
    if (m_timers.empty())
        return -1;
    int64_t first = m_timers[0].due;
    for (const Timer& t : m_timers)
        if (t.due < first)
            first = t.due;
    int64_t left = first - dns_clock().now_ms();
    // Overdue timers give 0: due at 1000 with the clock at 1040 leaves -40, which poll would take
    // as waiting without limit.
    return left <= 0 ? 0 : (int)left;
}

void DnsPump::dispatch() {
    if (m_fd >= 0 && m_receive) {
        uint8_t* buf = m_buf.data();
        for (;;) {
            sockaddr_storage from{};
            // recvfrom overwrites the length, so it is set afresh for each datagram.
            socklen_t fromlen = sizeof from;
            ssize_t n = recvfrom(m_fd, buf, m_buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // Normally the queue is empty here, as the socket does not block.
                break;
            }
            m_receive(m_owner, reinterpret_cast<sockaddr*>(&from), fromlen, buf, (size_t)n);
            if (m_fd < 0)
                return; // the handler closed the resolver
        }
    }
    // Timers due now fire once each; the ones they arm wait for a later pass.
    int64_t now = dns_clock().now_ms();
    // Handles are collected rather than positions, since a proc may change m_timers; a timer
    // deleted by an earlier proc is then no longer found and does not fire.
    std::vector<int> due;
    for (const Timer& t : m_timers)
        if (t.due <= now)
            due.push_back(t.handle);
    for (int h : due) {
        for (size_t i = 0; i < m_timers.size(); i++) {
            if (m_timers[i].handle != h)
                continue;
            // Copied and erased before the call, so the proc can safely add or delete timers and
            // its own handle is already gone.
            Timer t = m_timers[i];
            m_timers.erase(m_timers.begin() + (long)i);
            t.proc(t.cookie);
            break;
        }
    }
}

} // namespace kestova::dns

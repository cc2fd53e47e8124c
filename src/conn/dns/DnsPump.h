// The resolver's own transport: a non-blocking UDP socket and a timer list,
// driven by poll from whatever loop runs the resolver.
#ifndef KESTOVA_CONN_DNS_DNSPUMP_H
#define KESTOVA_CONN_DNS_DNSPUMP_H

#include <vector>

#include "conn/dns/DnsTransport.h"

namespace kestova::dns {

class DnsPump final : public DnsTransport {
public:
    ~DnsPump() override;

    int open(int family, Receive on_datagram, void* owner) override;
    int send(const sockaddr* to, socklen_t len, const uint8_t* data, size_t size) override;
    void close() override;
    int add_timer(int ms, TimerProc proc, void* cookie) override;
    void delete_timer(int handle) override;
    DnsPump* as_pump() override { return this; }

    int fd() const { return m_fd; }
    // Milliseconds until the next timer is due (0 when one is due), -1 with none.
    int next_due() const;
    // Reads every queued datagram, then fires the timers that are due.
    void dispatch();

private:
    struct Timer {
        int handle;
        int64_t due;
        TimerProc proc;
        void* cookie;
    };
    int m_fd = -1;
    Receive m_receive = nullptr;
    void* m_owner = nullptr;
    std::vector<Timer> m_timers;
    std::vector<uint8_t> m_buf;
    int m_next_handle = 1;
};

} // namespace kestova::dns

#endif

// What the resolver needs of the connection library: one UDP socket whose
// datagrams it is handed, and one-shot timers. The resolver's own poll-driven
// pump implements it; the connection library installs its own in its place.
#ifndef KESTOVA_CONN_DNS_DNSTRANSPORT_H
#define KESTOVA_CONN_DNS_DNSTRANSPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <memory>

namespace kestova::dns {

class DnsPump;

class DnsTransport {
public:
    using Receive = void (*)(void* owner, const sockaddr* from, socklen_t fromlen, const uint8_t* data,
                             size_t size);
    using TimerProc = void (*)(void* cookie);

    virtual ~DnsTransport() = default;
    // Opens the UDP socket of `family` on the wildcard address and a port the
    // system picks; 0 or -1.
    virtual int open(int family, Receive on_datagram, void* owner) = 0;
    virtual int send(const sockaddr* to, socklen_t len, const uint8_t* data, size_t size) = 0;
    virtual void close() = 0;
    // A one-shot timer; a positive handle, or -1.
    virtual int add_timer(int ms, TimerProc proc, void* cookie) = 0;
    virtual void delete_timer(int handle) = 0;
    // The resolver's own pump, which its loop drives; null for any other.
    virtual DnsPump* as_pump() { return nullptr; }
};

using DnsTransportFactory = std::unique_ptr<DnsTransport> (*)();
// The factory of each new resolver state's transport; null restores the pump.
void dns_set_transport_factory(DnsTransportFactory factory);
std::unique_ptr<DnsTransport> dns_make_transport();

} // namespace kestova::dns

#endif

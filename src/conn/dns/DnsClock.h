// The resolver's two clocks: monotonic milliseconds for its timers and wall
// seconds for cache lifetimes. Tests install a clock they move by hand.
#ifndef KESTOVA_CONN_DNS_DNSCLOCK_H
#define KESTOVA_CONN_DNS_DNSCLOCK_H

#include <stdint.h>
#include <time.h>

namespace kestova::dns {

class DnsClock {
public:
    virtual ~DnsClock() = default;
    virtual int64_t now_ms() = 0;
    virtual time_t now_seconds() = 0;
};

// The clock in use (the system's unless one was installed); null restores it.
DnsClock& dns_clock();
void dns_set_clock(DnsClock* clock);

} // namespace kestova::dns

#endif

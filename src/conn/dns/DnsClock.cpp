// The system clocks of the resolver and the installed replacement.
#include "conn/dns/DnsClock.h"

#include <atomic>

namespace kestova::dns {

namespace {

// Gives the resolver its time through one replaceable pointer, loaded on each dns_clock call, with
// the system clock standing in while it is null.
class SystemClock final : public DnsClock {
public:
    int64_t now_ms() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // 2 s and 345678901 ns give 2345 ms.
        return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    time_t now_seconds() override { return time(nullptr); }
};

std::atomic<DnsClock*>& installed() {
    static std::atomic<DnsClock*> clock{nullptr};
    return clock;
}

} // namespace

DnsClock& dns_clock() {
    static SystemClock system;
    DnsClock* c = installed().load();
    return c ? *c : system;
}

void dns_set_clock(DnsClock* clock) {
    // Only the pointer is kept, so the clock must outlive its use.
    installed().store(clock);
}

} // namespace kestova::dns

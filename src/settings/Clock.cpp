// System clocks, the installed test source, and the per-second local-time cache.
#include "settings/Clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<ClockSource*> gSource{nullptr};

// Joins both parts of the clock's time and cuts to whole milliseconds: 5 s and 7900000 ns give
// 5007.
int64_t systemMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t Clock::monotonicMs() {
    // Loaded once, so the test and the call use the same pointer even if install runs between
    // them.
    ClockSource* s = gSource.load(std::memory_order_acquire);
    return s ? s->monotonicMs() : systemMs(CLOCK_MONOTONIC);
}

int64_t Clock::wallMs() {
    ClockSource* s = gSource.load(std::memory_order_acquire);
    return s ? s->wallMs() : systemMs(CLOCK_REALTIME);
}

WallTime Clock::toLocal(int64_t epochMs) {
    // localtime_r is costly and takes a lock; a log line needs it once per second.
    thread_local int64_t cachedSec = INT64_MIN;
    thread_local WallTime cached{};
    // Rounds down for negative times too, so the remainder stays in 0 to 999: -1 gives second -1
    // and 999 ms.
    int64_t sec = epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000;
    int ms = static_cast<int>(epochMs - sec * 1000);
    if (sec != cachedSec) {
        time_t t = static_cast<time_t>(sec);
        struct tm tmv {};
        localtime_r(&t, &tmv);
        cached.year = tmv.tm_year + 1900;
        cached.month = tmv.tm_mon + 1;
        cached.day = tmv.tm_mday;
        cached.hour = tmv.tm_hour;
        cached.minute = tmv.tm_min;
        cached.second = tmv.tm_sec;
        cachedSec = sec;
    }
    // The milliseconds go into a copy, since the cached record serves the whole second.
    WallTime w = cached;
    w.millisecond = ms;
    return w;
}

WallTime Clock::wallNow() {
    return toLocal(wallMs());
}

char* Clock::formatStamp(char* out, size_t size) {
    WallTime w = wallNow();
    snprintf(out, size, "%02d/%02d/%02d %02d:%02d:%02d.%03d ", w.month, w.day, (w.year - 2000) % 100, w.hour,
             w.minute, w.second, w.millisecond);
    return out;
}

void Clock::install(ClockSource* source) {
    // The release pairs with the acquire loads above. Ownership stays with the caller, so a source
    // must outlive its use.
    gSource.store(source, std::memory_order_release);
}

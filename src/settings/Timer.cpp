// One-shot millisecond timer on the monotonic clock, so that setting the wall
// clock back or forth does not move it.
#include "settings/Timer.h"

#include "settings/Clock.h"

Timer::Timer() : start(Clock::monotonicMs()) {}

void Timer::set(int _time_ms) {
    start = Clock::monotonicMs();
    timeout = _time_ms;
}

bool Timer::isExceeded() const {
    if (timeout <= 0)
        return true;
    return Clock::monotonicMs() - start >= timeout;
}

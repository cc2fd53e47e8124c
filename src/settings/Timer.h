// Millisecond one-shot timer on the monotonic clock.
#pragma once

#include <cstdint>

class Timer {
public:
    Timer();
    virtual ~Timer() = default;
    // Arms the timer; 0 or less leaves it not set (and so exceeded).
    void set(int _time_ms);
    // True when not set, or when at least the time-out has passed since set.
    bool isExceeded() const;
    bool isSet() const { return timeout > 0; }
    void reset() { timeout = 0; }
    int getTimeout() const { return timeout; }

private:
    int32_t timeout = 0;
    int64_t start = 0;
};

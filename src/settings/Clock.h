// The library's time layer: a monotonic clock for every interval, time-out and
// timer, and the wall clock for log stamps and file names. Tests install their
// own source.
#pragma once

#include <cstddef>
#include <cstdint>

// Broken-down local time.
struct WallTime {
    int year;  // e.g. 2026
    int month; // 1 to 12
    int day;   // 1 to 31
    int hour;  // 0 to 23
    int minute;
    int second;
    int millisecond;
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Milliseconds on a clock that never goes back (any origin).
    virtual int64_t monotonicMs() = 0;
    // Milliseconds since the epoch on the wall clock.
    virtual int64_t wallMs() = 0;
};

class Clock {
public:
    static int64_t monotonicMs();
    static int64_t wallMs();
    // Local time of the current wall clock.
    static WallTime wallNow();
    // Local time of an epoch time in ms (cached per second and thread).
    static WallTime toLocal(int64_t epochMs);
    // "%02d/%02d/%02d %02d:%02d:%02d.%03d " (month, day, two-digit year,
    // hour, minute, second, ms) into out; returns out.
    static char* formatStamp(char* out, size_t size);
    // Installs a source (null puts the system clocks back).
    static void install(ClockSource* source);
};

// A clock the test moves by hand.
class ManualClock : public ClockSource {
public:
    explicit ManualClock(int64_t wallStartMs = 1781532187123LL, int64_t monoStartMs = 1000000)
        : wall(wallStartMs), mono(monoStartMs) {}
    int64_t monotonicMs() override { return mono; }
    int64_t wallMs() override { return wall; }
    void advance(int64_t ms) {
        mono += ms;
        wall += ms;
    }
    void setWall(int64_t ms) { wall = ms; }
    int64_t wall;
    int64_t mono;
};

// Clocks of the connection library: wall clock, monotonic clock, the timer
// clock and timer keys (the C functions are in kestova/conn.h).
#pragma once

#include <stddef.h>

#include "kestova/conn.h"

// Sources of the clocks. The shipped ones read the system; tests install
// their own to step time. Null restores the system source.
using ConnWallSource = ctime64_t (*)();
using ConnMonoSource = clock64_t (*)();
void ConnSetWallClockSource(ConnWallSource source);
void ConnSetMonotonicSource(ConnMonoSource source);
// The wall clock alone, as g_ctime64 gives it, without sampling the monotonic
// clock (whose process-wide lock g_ctime64 takes): for the time stamps of
// connection events.
ctime64_t ConnWallNow();
// Forgets the timer clock's state and takes a fresh sample (tests).
void ConnResetTimerClock();
// Forgets the highest monotonic value handed out (tests that used a fake source).
void ConnResetMonotonicClock();

// Timer keys: due milliseconds on the timer clock x 1,000,000 + a sequence number.
constexpr long long CONN_KEY_SCALE = 1000000;
inline long long TimerMSec(long long key) {
    return key / CONN_KEY_SCALE;
}
inline long long TimerSec(long long key) {
    return key / (CONN_KEY_SCALE * 1000);
}
inline long long TimerSeq(long long key) {
    return key % CONN_KEY_SCALE;
}

long long getExecutionTime(int ms, int* err = nullptr);
long long addExecutionTime(long long& key, int ms);

// "%H:%M:%S.%04u" of a wall-clock time (local time), for trace lines.
const char* conn_trace_time(ctime64_t ms, char* buf, size_t size);

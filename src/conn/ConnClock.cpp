// The wall clock, the monotonic clock and the timer clock, and timer keys.
#include "conn/ConnClock.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "conn/ConnThread.h"

namespace {

ctime64_t system_wall() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (ctime64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

clock64_t system_monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (clock64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

constinit ConnWallSource g_wall = nullptr;
constinit ConnMonoSource g_mono = nullptr;

ctime64_t wall_now() {
    return g_wall ? g_wall() : system_wall();
}
clock64_t mono_now() {
    return g_mono ? g_mono() : system_monotonic();
}

// Monotonic clock state.
struct MonoState {
    ConnCriticalSection lock;
    clock64_t lastClock = 0;
    ctime64_t lastClockTime = 0;
    // The last reading of the monotonic source; the clock moves by what the
    // source moved since, so it starts at 0 and a new source moves nothing.
    clock64_t lastSource = 0;
    bool sampled = false;
};

MonoState& mono_state() {
    return ConnImmortal<MonoState>();
}

// Timer clock state and the two key sequence counters, shared by every
// instance and serialised by one process-wide lock.
struct TimerClockState {
    ConnCriticalSection lock;
    bool sampled = false;
    int64_t current_clock = 0;
    ctime64_t current_time = 0;
    int32_t time_err = 0;
    int seq1 = 0;
    int seq2 = 0;
};

TimerClockState& timer_state() {
    return ConnImmortal<TimerClockState>();
}

int next_seq(int& seq) {
    seq = seq + 1 >= (int)CONN_KEY_SCALE ? 0 : seq + 1;
    return seq;
}

int64_t sample_timer_clock(TimerClockState& s, int* err) {
    ctime64_t now = wall_now();
    if (!s.sampled) {
        s.sampled = true;
        s.current_time = now;
    }
    int64_t step = now - s.current_time;
    s.current_time = now;
    // Steps of ten minutes or more, either way, are taken as a change of the
    // system time and do not move due times.
    if (step >= 0 && step <= 599999)
        s.current_clock += step;
    else
        s.time_err = (int32_t)step;
    if (err) {
        *err = s.time_err;
        s.time_err = 0;
    }
    return s.current_clock;
}

} // namespace

void ConnSetWallClockSource(ConnWallSource source) {
    g_wall = source;
}
void ConnSetMonotonicSource(ConnMonoSource source) {
    MonoState& s = mono_state();
    ConnLock l(s.lock);
    g_mono = source;
    s.sampled = false;
}

void ConnResetTimerClock() {
    TimerClockState& s = timer_state();
    ConnLock l(s.lock);
    s.sampled = false;
    s.current_clock = 0;
    s.time_err = 0;
}

void ConnResetMonotonicClock() {
    MonoState& s = mono_state();
    ConnLock l(s.lock);
    s.lastClock = 0;
    s.sampled = false;
}

clock64_t update_clock(ctime64_t now) {
    MonoState& s = mono_state();
    ConnLock l(s.lock);
    s.lastClockTime = now;
    // The system's monotonic clock: a stalled process loses no time, and a
    // step of the wall clock moves nothing. Never decreasing, whatever the source.
    clock64_t m = mono_now();
    if (s.sampled && m > s.lastSource)
        s.lastClock += m - s.lastSource;
    s.lastSource = m;
    s.sampled = true;
    return s.lastClock;
}

ctime64_t ConnWallNow() {
    return wall_now();
}

ctime64_t g_ctime64(ctime64_t* out) {
    ctime64_t now = wall_now();
    update_clock(now);
    if (out)
        *out = now;
    return now;
}

clock64_t g_clock64(void) {
    return update_clock(wall_now());
}

int64_t conn_clock64ex(int* err) {
    TimerClockState& s = timer_state();
    ConnLock l(s.lock);
    return sample_timer_clock(s, err);
}

int64_t conn_clock64(void) {
    return conn_clock64ex(nullptr);
}

long long getExecutionTime(int ms, int* err) {
    TimerClockState& s = timer_state();
    ConnLock l(s.lock);
    int64_t now = sample_timer_clock(s, err);
    return (now + ms) * CONN_KEY_SCALE + next_seq(s.seq1);
}

long long addExecutionTime(long long& key, int ms) {
    TimerClockState& s = timer_state();
    ConnLock l(s.lock);
    key = (key / CONN_KEY_SCALE + ms) * CONN_KEY_SCALE + next_seq(s.seq2);
    return key;
}

const char* conn_trace_time(ctime64_t ms, char* buf, size_t size) {
    time_t sec = (time_t)(ms / 1000);
    struct tm tmv;
    localtime_r(&sec, &tmv);
    snprintf(buf, size, "%02d:%02d:%02d.%04u", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             (unsigned)(ms % 1000) * 10);
    return buf;
}

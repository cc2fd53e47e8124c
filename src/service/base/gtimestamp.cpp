// Current time, deadlines and short text stamps for diagnostic lines. The
// texts live in buffers of the calling thread, so concurrent stampers never
// see each other's half-written text.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kestova/gservice.h"
#include "service/base/gtime_internal.h"

namespace {

// Read by every stamping thread, set by any: relaxed atomic accesses.
int time_stamp_in_UTC = 0;
inline int utc_setting() {
    return __atomic_load_n(&time_stamp_in_UTC, __ATOMIC_RELAXED);
}

struct tm broken_down(time_t secs) {
    struct tm t;
    if (utc_setting())
        g_gmtime(&secs, &t);
    else
        g_localtime(&secs, &t);
    return t;
}

} // namespace

namespace gservice {

struct timeval timeval_add_ms(struct timeval t, int ms) {
    long long usec = (long long)t.tv_usec + (long long)ms * 1000;
    long long sec = (long long)t.tv_sec + usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec--;
    }
    t.tv_sec = (time_t)sec;
    t.tv_usec = (suseconds_t)usec;
    return t;
}

} // namespace gservice

extern "C" {

struct timeval usectime(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

struct timeval usectime_ex(int timeout_msecs) {
    return gservice::timeval_add_ms(usectime(), timeout_msecs);
}

void get_usec_time(time_val_t* tm) {
    if (!tm)
        return;
    struct timeval tv = usectime();
    tm->tv_sec = (int)tv.tv_sec;
    tm->tv_usec = (int)tv.tv_usec;
}

int time__stamp_UTC(int UTC) {
    return UTC >= 0 ? __atomic_exchange_n(&time_stamp_in_UTC, UTC, __ATOMIC_RELAXED) : utc_setting();
}

int _conn_is_utc_time(void) {
    return utc_setting();
}

const char* date__str(void) {
    thread_local char buf[16];
    struct tm t = broken_down(time(nullptr));
    strftime(buf, sizeof buf, "%m/%d/%y", &t);
    return buf;
}

const char* time_stamp_str(void) {
    thread_local char buf[32];
    struct tm t = broken_down(time(nullptr));
    strftime(buf, sizeof buf, "%m/%d/%y@%H:%M:%S", &t);
    return buf;
}

const char* time__str(void) {
    thread_local char buf[32];
    struct timeval tv = usectime();
    struct tm t = broken_down(tv.tv_sec);
    size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &t);
    snprintf(buf + n, sizeof buf - n, ".%04u", (unsigned)(tv.tv_usec / 100));
    return buf;
}

// "%m/%d/%y %H:%M:%S.cccc"; the date goes out only when the hour or the tens
// of minutes changed since this thread's last stamp (once per ten minutes).
const char* time__stamp_from_timeval(const struct timeval* stv) {
    thread_local char full[40];
    thread_local time_t last_sec = (time_t)-1;
    thread_local int last_utc = -1;
    thread_local char last_head[5] = "";
    thread_local char out[48];
    if (!stv)
        return "";
    int utc = utc_setting();
    if (stv->tv_sec != last_sec || last_utc != utc) {
        struct tm t = broken_down(stv->tv_sec);
        strftime(full, sizeof full, "%m/%d/%y %H:%M:%S", &t);
        last_sec = stv->tv_sec;
        last_utc = utc;
    }
    // full is "MM/DD/YY HH:MM:SS": the time part starts at 9.
    const char* time_part = full + 9;
    bool show_date = strncmp(time_part, last_head, 4) != 0;
    memcpy(last_head, time_part, 4);
    last_head[4] = '\0';
    snprintf(out, sizeof out, "%s.%04u", show_date ? full : time_part,
             (unsigned)(stv->tv_usec / 100) % 10000u);
    return out;
}

const char* time__stamp(void) {
    struct timeval tv = usectime();
    return time__stamp_from_timeval(&tv);
}

} // extern "C"

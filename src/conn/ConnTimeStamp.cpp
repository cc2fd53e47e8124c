// Trace time stamps.
#include "conn/ConnTimeStamp.h"

#include "kestova/gservice.h"

#include <cstdio>

// Formats a time for trace lines into a buffer the object owns, so the next call on the same
// object overwrites the text returned before; the one-argument form reads the current time and
// passes it to the other.
const char* ConnTimeStamp::getTimeStamp(char form) {
    timeval tv = usectime();
    return getTimeStamp(static_cast<long>(tv.tv_sec), static_cast<int>(tv.tv_usec), form);
}

const char* ConnTimeStamp::getTimeStamp(long seconds, int microseconds, char form) {
    char* result = time_stamp;
    if (seconds != time_cache || tlen == 0) {
        time_t t = static_cast<time_t>(seconds);
        if (_conn_is_utc_time())
            g_gmtime(&t, &tm_cache);
        else
            g_localtime(&t, &tm_cache);
        const char* fmt;
        if (form == 'L')
            fmt = "%m/%d/%y %H:%M:%S";
        else if (form == 'S')
            fmt = "%H:%M:%S";
        else
            return "error format";
        size_t n = strftime(time_stamp, 32, fmt, &tm_cache);
        if (n == 0) {
            // A zero length makes the next call format again, even for the same second.
            tlen = 0;
            return "error time";
        }
        tlen = static_cast<int>(n);
        time_cache = seconds;
    } else if (form == 'L' && tlen > 9) {
        // A cached long form: the time without the date.
        result = time_stamp + 9;
    }
    // Written at tlen, over the previous fraction: 123456 microseconds give .1234.
    snprintf(time_stamp + tlen, sizeof time_stamp - static_cast<size_t>(tlen), ".%04u",
             static_cast<unsigned>((microseconds / 100) % 10000));
    return result;
}

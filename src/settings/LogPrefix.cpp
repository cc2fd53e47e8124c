// The log-line prefix, written by hand (no printf) since every line pays for it.
#include "settings/LogPrefix.h"

#include <cstring>

#include "settings/Clock.h"

namespace {

const char* const kTags[] = {"EX|", "DB|", "XM|", "FL|", "AP<", "AP>", "ZR<",
                             "ZR>", "TR|", "IN|", "??|", "ER|", "SV|"};

inline char* two(char* p, int v) {
    v = v < 0 ? 0 : v % 100;
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

} // namespace

const char* LogPrefix::tagOf(LogSeverity sev) {
    int s = static_cast<int>(sev);
    return (s >= 0 && s <= 12) ? kTags[s] : "??|";
}

void LogPrefix::put(const char* s, size_t n) {
    size_t room = static_cast<size_t>(kMaxPrefix - iLength);
    if (n > room)
        n = room;
    memcpy(pPrefix + iLength, s, n);
    iLength += static_cast<int>(n);
}

void LogPrefix::putText(const char* s) {
    if (s)
        put(s, strlen(s));
}

void LogPrefix::setPrefix(bool bDate, bool bTime, bool bTimeMS, LogSeverity sev, ksRQ rq, const char* ivrName,
                          ksPORT port, const char* callId, const char* caller, const char* connId) {
    iLength = 0;
    if (bDate || bTime) {
        const int64_t ms = Clock::wallMs();
        const int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        if (sec != cachedSec) {
            // Date and time change once a second; only the milliseconds are
            // written for every line.
            WallTime w = Clock::toLocal(ms);
            char* p = two(cachedDate, w.month);
            *p++ = '/';
            p = two(p, w.day);
            *p++ = '/';
            p = two(p, w.year - 2000);
            *p = ' ';
            p = two(cachedTime, w.hour);
            *p++ = ':';
            p = two(p, w.minute);
            *p++ = ':';
            two(p, w.second);
            cachedSec = sec;
        }
        const int milli = static_cast<int>(ms - sec * 1000);
        char buf[32];
        char* p = buf;
        if (bDate) {
            memcpy(p, cachedDate, sizeof cachedDate);
            p += sizeof cachedDate;
        }
        if (bTime) {
            memcpy(p, cachedTime, sizeof cachedTime);
            p += sizeof cachedTime;
            if (bTimeMS) {
                *p++ = '.';
                *p++ = static_cast<char>('0' + milli / 100 % 10);
                *p++ = static_cast<char>('0' + milli / 10 % 10);
                *p++ = static_cast<char>('0' + milli % 10);
            }
            *p++ = ' ';
        }
        put(buf, static_cast<size_t>(p - buf));
    }
    put(tagOf(sev), 3);
    {
        static const char hex[] = "0123456789abcdef";
        char buf[9];
        for (int i = 0; i < 8; ++i)
            buf[i] = hex[(rq >> (28 - 4 * i)) & 0xF];
        buf[8] = '|';
        put(buf, 9);
    }
    putText(ivrName);
    put(":", 1);
    if (port != ksNO_PORT) {
        char buf[12];
        int n = 0;
        // Ports are printed as "%d" of their signed value.
        long long v = static_cast<int32_t>(port);
        bool neg = v < 0;
        unsigned long long u = neg ? static_cast<unsigned long long>(-v) : static_cast<unsigned long long>(v);
        char tmp[12];
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        int k = 0;
        if (neg)
            buf[k++] = '-';
        while (n)
            buf[k++] = tmp[--n];
        put(buf, static_cast<size_t>(k));
    }
    put(":", 1);
    putText(callId);
    put(":", 1);
    putText(connId);
    put(" ", 1);
    if ((sev == detail || sev == debug) && caller) {
        putText(caller);
        put(" ", 1);
    }
    int largest = iLargestPrefix.load(std::memory_order_relaxed);
    if (iLength > largest) {
        iLargestPrefix.store(iLength, std::memory_order_relaxed);
    } else if (largest > iLength) {
        int fill = largest - iLength;
        if (fill > kMaxFill)
            fill = kMaxFill;
        memset(pPrefix + iLength, ' ', static_cast<size_t>(fill));
        iLength += fill;
    }
    pPrefix[iLength] = '\0';
}

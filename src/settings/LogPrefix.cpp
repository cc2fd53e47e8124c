// The log-line prefix, written by hand (no printf) since every line pays for it.
#include "settings/LogPrefix.h"

#include <cstring>

#include "settings/Clock.h"

namespace {

// Builds a log line's prefix in one fixed buffer: optional date and time, severity tag, request id
// in hex, then names, port and ids, and last the padding. Digits come from tables built at compile
// time, and the date and time texts are rebuilt only when the second changes. The fixed-width head
// is copied without bound checks; the texts after it go through helpers that cut at the buffer's
// end. Buffer and cache are plain members, so calls to setPrefix on one object must not overlap.
const char* const kTags[] = {"EX|", "DB|", "XM|", "FL|", "AP<", "AP>", "ZR<",
                             "ZR>", "TR|", "IN|", "??|", "ER|", "SV|"};

// Two-character texts of 0 to 99 and of the bytes 0x00 to 0xff.
struct DigitPairs {
    char dec[200];
    char hex[512];
    constexpr DigitPairs() : dec(), hex() {
        const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 100; ++i) {
            // Pair i starts at 2 * i, so 42 lies at dec[84] and dec[85] and two digits cost one
            // copy.
            dec[2 * i] = static_cast<char>('0' + i / 10);
            dec[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        for (int i = 0; i < 256; ++i) {
            hex[2 * i] = digits[i >> 4];
            hex[2 * i + 1] = digits[i & 0xF];
        }
    }
};
constexpr DigitPairs kPairs;

inline char* two(char* p, int v) {
    // Keeps the index inside the table: a negative value prints 00 and a larger one its last two
    // digits.
    v = v < 0 ? 0 : v % 100;
    memcpy(p, kPairs.dec + 2 * v, 2);
    return p + 2;
}

// Copies n bytes; the few bytes of most pieces without a call.
inline void copyShort(char* to, const char* from, size_t n) {
    // Two fixed-size copies that may overlap cover each length in the range: for n = 11 they write
    // bytes 0 to 7 and 3 to 10.
    if (n >= 8 && n <= 16) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i)
            to[i] = from[i];
    } else {
        memcpy(to, from, n);
    }
}

// Appends what fits before end.
inline char* putCut(char* p, char* end, const char* s, size_t n) {
    // p must not lie past end, or the difference would turn into a huge unsigned room.
    const size_t room = static_cast<size_t>(end - p);
    if (n > room)
        n = room;
    copyShort(p, s, n);
    return p + n;
}

inline char* putText(char* p, char* end, const char* s) {
    return s ? putCut(p, end, s, strlen(s)) : p;
}

inline char* putChar(char* p, char* end, char c) {
    if (p < end)
        *p++ = c;
    return p;
}

} // namespace

const char* LogPrefix::tagOf(LogSeverity sev) {
    int s = static_cast<int>(sev);
    // The table follows the order of LogSeverity; none (13) and values out of range get the
    // unknown tag. Each tag has the three characters setPrefix copies.
    return (s >= 0 && s <= 12) ? kTags[s] : "??|";
}

void LogPrefix::setPrefix(bool bDate, bool bTime, bool bTimeMS, LogSeverity sev, ksRQ rq, const char* ivrName,
                          ksPORT port, const char* callId, const char* caller, const char* connId) {
    char* p = pPrefix;
    // The stamp, the tag and the request id (at most 34 characters) always fit.
    if (bDate || bTime) {
        const int64_t ms = Clock::wallMs();
        // Rounds down before 1970 too: ms = -1 gives second -1 and 999 milliseconds, so milli
        // stays within 0 to 999.
        const int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        if (sec != cachedSec) {
            // Date and time change once a second; only the milliseconds are
            // written for every line.
            WallTime w = Clock::toLocal(ms);
            // Neither cached text has a terminator; the date's nine bytes include its trailing
            // space, and both are copied by sizeof.
            char* d = two(cachedDate, w.month);
            *d++ = '/';
            d = two(d, w.day);
            *d++ = '/';
            d = two(d, w.year - 2000);
            *d = ' ';
            d = two(cachedTime, w.hour);
            *d++ = ':';
            d = two(d, w.minute);
            *d++ = ':';
            two(d, w.second);
            cachedSec = sec;
        }
        const int milli = static_cast<int>(ms - sec * 1000);
        if (bDate) {
            memcpy(p, cachedDate, sizeof cachedDate);
            p += sizeof cachedDate;
        }
        if (bTime) {
            memcpy(p, cachedTime, sizeof cachedTime);
            p += sizeof cachedTime;
            if (bTimeMS) {
                p[0] = '.';
                // The hundreds digit is written alone and the rest as a pair: 7 gives ".007".
                p[1] = static_cast<char>('0' + milli / 100);
                memcpy(p + 2, kPairs.dec + 2 * (milli % 100), 2);
                p += 4;
            }
            *p++ = ' ';
        }
    }
    memcpy(p, tagOf(sev), 3);
    p += 3;
    // Highest byte first, always eight digits: 0x12a prints as 0000012a.
    memcpy(p, kPairs.hex + 2 * (rq >> 24), 2);
    memcpy(p + 2, kPairs.hex + 2 * ((rq >> 16) & 0xFF), 2);
    memcpy(p + 4, kPairs.hex + 2 * ((rq >> 8) & 0xFF), 2);
    memcpy(p + 6, kPairs.hex + 2 * (rq & 0xFF), 2);
    p[8] = '|';
    p += 9;
    // The texts may be of any length: from here on a piece is cut at the bound.
    char* const end = pPrefix + kMaxPrefix;
    // A null text is left out but its colon stays, so the fields keep their order.
    p = putText(p, end, ivrName);
    p = putChar(p, end, ':');
    if (port != ksNO_PORT) {
        // Ports are printed as "%d" of their signed value.
        char buf[12];
        char* const last = buf + sizeof buf;
        char* q = last;
        const bool neg = static_cast<int32_t>(port) < 0;
        // Negating as unsigned avoids overflow for the lowest value, whose "-2147483648" takes 11
        // of the 12 bytes.
        uint32_t u = neg ? 0u - static_cast<uint32_t>(port) : static_cast<uint32_t>(port);
        // Digits are filled from the back: 12345 writes 45, then 23, then the single 1.
        while (u >= 100) {
            q -= 2;
            memcpy(q, kPairs.dec + 2 * (u % 100), 2);
            u /= 100;
        }
        if (u >= 10) {
            q -= 2;
            memcpy(q, kPairs.dec + 2 * u, 2);
        } else {
            *--q = static_cast<char>('0' + u);
        }
        if (neg)
            *--q = '-';
        p = putCut(p, end, q, static_cast<size_t>(last - q));
    }
    p = putChar(p, end, ':');
    p = putText(p, end, callId);
    p = putChar(p, end, ':');
    p = putText(p, end, connId);
    p = putChar(p, end, ' ');
    if ((sev == detail || sev == debug) && caller) {
        p = putText(p, end, caller);
        p = putChar(p, end, ' ');
    }
    iLength = static_cast<int>(p - pPrefix);
    int largest = iLargestPrefix.load(std::memory_order_relaxed);
    // A longer prefix sets the new width and shorter ones are padded to it: 52 characters after a
    // largest of 60 get 8 spaces.
    if (iLength > largest) {
        iLargestPrefix.store(iLength, std::memory_order_relaxed);
    } else if (largest > iLength) {
        int fill = largest - iLength;
        // A gap of 190 is filled with 101 spaces only, so one very long prefix does not widen all
        // later lines fully.
        if (fill > kMaxFill)
            fill = kMaxFill;
        memset(pPrefix + iLength, ' ', static_cast<size_t>(fill));
        iLength += fill;
    }
    // Text and padding end at kMaxPrefix at the latest, and the array's extra byte takes the
    // terminator.
    pPrefix[iLength] = '\0';
}

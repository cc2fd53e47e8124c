// The printf engine of the log outputs. Conversions are built in small fixed
// areas (or written straight from the argument) and copied into the output's
// window; nothing is allocated while formatting.
#include "mgmt/log/TLogPrintf.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "kestova/gservice.h"
#include "mgmt/log/TLogMemoryOutput.h"
#include "mgmt/log/TLogServer.h"

namespace {

// Turns a format and its argument list into text in a memory output's window. _doprnt copies
// literal stretches, parses each conversion into flags, width and precision, and fetches its
// argument; integer, standard and dump then shape the text. These write through a Sink, which
// counts characters and remembers a failure, so that the result is the count, or a negative number
// once a write has failed. Timestamps take their own path through ptime, which caches the last one
// on the output, and its length is added to the count by hand.
constexpr int kConvSize = 1025;  // 1,024 characters and a terminator
constexpr int kDigitArea = 129;  // 128 digits
constexpr int kMaxField = 10000; // width and precision
const char kUpper[] = "0123456789ABCDEF";
const char kLower[] = "0123456789abcdef";

// Writes at the stream's ptr while the piece fits before eof, and hands it to the stream's Write
// otherwise, where a nonzero result means failure. The count grows after a piece has been
// accepted, so a failed piece is not in it.
struct Sink {
    TLogMemoryOutput* s;
    int count = 0;
    bool failed = false;

    bool put(char c) {
        if (s->ptr < s->eof) {
            *s->ptr++ = c;
        } else if (s->Write(&c, 1)) {
            return fail();
        }
        count++;
        return true;
    }
    bool write(const char* p, size_t n) {
        if (n == 0)
            return true;
        if (n <= static_cast<size_t>(s->eof - s->ptr)) {
            std::memcpy(s->ptr, p, n);
            s->ptr += n;
        } else if (s->Write(p, static_cast<unsigned>(n))) {
            return fail();
        }
        count += static_cast<int>(n);
        return true;
    }
    bool fill(char c, int n) {
        char run[64];
        std::memset(run, c, sizeof run);
        // Works in runs of up to 64: 150 characters go out as 64, 64 and 22. A zero or negative n
        // writes nothing.
        while (n > 0) {
            int k = n < 64 ? n : 64;
            if (!write(run, static_cast<size_t>(k)))
                return false;
            n -= k;
        }
        return true;
    }
    // Makes room for `need` characters in the window, or fails.
    bool room(int need) {
        // The comparison is strict, so one character stays spare beyond the need: a request for 8
        // passes with 9 free, while 8 free leads to a Reset.
        if (s->eof - s->ptr > need)
            return true;
        return s->Reset() == 0 || fail();
    }
    bool fail() {
        failed = true;
        return false;
    }
    // A failure after 12 characters gives -12; one before any character gives -1, since -0 could
    // not be told from success.
    int result() const { return failed ? (count > 0 ? -count : -1) : count; }
};

// prefix, then `zeros` zero digits, then body, padded to `width`.
bool emit(Sink& k, int flags, int width, const char* prefix, int np, int zeros, const char* body, int nb) {
    // With width 8, prefix "-" and body "42", pad is 5: zero filling gives "-0000042", blanks give
    // five spaces and "-42", and left alignment puts the five spaces last. The prefix goes before
    // zeros but after blanks, so a sign stays next to its number.
    int pad = width - (np + zeros + nb);
    if (pad > 0 && !(flags & LPF_LEFT)) {
        if (flags & LPF_ZERO)
            return k.write(prefix, np) && k.fill('0', pad + zeros) && k.write(body, nb);
        return k.fill(' ', pad) && k.write(prefix, np) && k.fill('0', zeros) && k.write(body, nb);
    }
    if (!k.write(prefix, np) || !k.fill('0', zeros) || !k.write(body, nb))
        return false;
    return pad > 0 ? k.fill(' ', pad) : true;
}

// The digits of a magnitude, written backwards from end; a constant base
// lets the compiler divide by multiplying, and 32 bits do where they suffice.
template <unsigned Base> char* digits(char* end, uint64_t mag, const char* digitset) {
    // Divides in 64 bits until the rest fits 32. A magnitude of 0 yields no digits at all; the
    // caller's minimum digit count supplies the "0".
    for (; mag > UINT32_MAX; mag /= Base)
        *--end = digitset[mag % Base];
    for (auto m = static_cast<uint32_t>(mag); m; m /= Base)
        *--end = digitset[m % Base];
    return end;
}

// Takes sign and magnitude apart, so the most negative value needs no special case. Digits are
// built from the end of the area, and everything else becomes a prefix or a count of leading zeros
// for emit.
bool integer(Sink& k, char conv, int flags, int width, int prec, uint64_t mag, bool neg) {
    unsigned base = conv == 'o' ? 8 : conv == 'b' ? 2 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    const char* digitset = conv == 'X' ? kUpper : kLower;
    // An explicit precision already sets the number of digits, so the zero flag is dropped and the
    // rest of the width is blank.
    if ((flags & LPF_PRECISION) && conv != 'p')
        flags &= ~LPF_ZERO;
    // The default of 1 makes zero print as "0"; an explicit precision of 0 prints no digit for it.
    // For 42 with precision 5, n is 2 and zeros 3, giving "00042".
    int minDigits = (flags & LPF_PRECISION) ? prec : 1;
    char area[kDigitArea];
    bool zero = mag == 0;
    char* end = area + kDigitArea;
    char* first = base == 10   ? digits<10>(end, mag, digitset)
                  : base == 16 ? digits<16>(end, mag, digitset)
                  : base == 8  ? digits<8>(end, mag, digitset)
                               : digits<2>(end, mag, digitset);
    int n = static_cast<int>(end - first);
    int zeros = minDigits > n ? minDigits - n : 0;
    char prefix[3];
    int np = 0;
    if (flags & LPF_SIGNED) {
        if (neg)
            prefix[np++] = '-';
        else if (flags & LPF_PLUS)
            prefix[np++] = '+';
        else if (flags & LPF_BLANK)
            prefix[np++] = ' ';
    }
    if (flags & LPF_ALT) {
        if (conv == 'o') {
            // One '0' before the digits whatever the value: it is a digit, not a prefix.
            zeros++;
        } else if ((conv == 'x' || conv == 'X') && !zero) {
            prefix[np++] = '0';
            prefix[np++] = conv;
        }
    }
    return emit(k, flags, width, prefix, np, zeros, area + kDigitArea - n, n);
}

// A double in printf's own %e, %f or %g form (exact digits, no '#') without
// the C library's stream set-up; false where it does not fit.
bool shortDouble(char (&out)[kConvSize], char conv, int precision, int flags, double v) {
    char* p = out;
    char* end = out + kConvSize - 1;
    // signbit rather than a comparison with 0, so negative zero keeps its minus sign.
    if (std::signbit(v))
        *p++ = '-';
    else if (flags & LPF_PLUS)
        *p++ = '+';
    else if (flags & LPF_BLANK)
        *p++ = ' ';
    double a = std::fabs(v);
    if (std::isnan(a) || std::isinf(a)) {
        std::memcpy(p, std::isnan(a) ? "nan" : "inf", 3);
        p += 3;
    } else {
        std::chars_format f = (conv == 'f')                  ? std::chars_format::fixed
                              : (conv == 'e' || conv == 'E') ? std::chars_format::scientific
                                                             : std::chars_format::general;
        std::to_chars_result r = std::to_chars(p, end, a, f, precision);
        // Too long a result is left to the caller's snprintf, which cuts it: 1e30 in fixed form
        // with precision 1000 needs 31 + 1 + 1000 = 1032 characters, and 1024 fit.
        if (r.ec != std::errc())
            return false;
        p = r.ptr;
    }
    *p = 0;
    if (conv == 'E' || conv == 'G')
        for (char* c = out; c < p; c++)
            *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return true;
}

// Text made by the C library's printf (floating and wide conversions).
bool standard(Sink& k, int flags, int width, const char* text, bool number) {
    int n = static_cast<int>(strnlen(text, kConvSize - 1));
    int np = 0;
    if (number && !std::strpbrk(text, "0123456789"))
        flags &= ~LPF_ZERO; // inf and nan are not zero-filled
    // The sign is split off as a prefix so that zeros land after it: "-1.5" in width 8 becomes
    // "-00001.5".
    if (number && (flags & LPF_ZERO) && (text[0] == '+' || text[0] == '-' || text[0] == ' '))
        np = 1;
    return emit(k, flags, width, text, np, 0, text + np, n - np);
}

bool ascii(Sink& k, const unsigned char* p, size_t n) {
    if (!k.room(static_cast<int>(n) + 1))
        return false;
    char line[64];
    while (n) {
        size_t c = n < sizeof line ? n : sizeof line;
        // Bytes outside printable ASCII show as a dot, so control characters in the data cannot
        // break up the line.
        for (size_t i = 0; i < c; i++)
            line[i] = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
        if (!k.write(line, c))
            return false;
        p += c;
        n -= c;
    }
    return true;
}

// Here width is the number of elements per line, 0 meaning one single line, and count is in
// elements, not bytes. An element size of 0 means 1; sizes other than 1, 2, 4 and 8 fail, even
// with no data. Null data or a count below 1 prints nothing and succeeds.
bool dump(Sink& k, const unsigned char* data, int count, int width, int esize, int flags) {
    if (esize == 0)
        esize = 1;
    if (esize != 1 && esize != 2 && esize != 4 && esize != 8)
        return k.fail();
    if (!data || count <= 0)
        return true;
    auto lineStart = [width](int i) { return width ? i - i % width : 0; };
    for (int i = 0; i < count; i++) {
        if (width && i > 0 && i % width == 0) {
            // The text column of a line is written when the next line begins: at i = 16 with width
            // 16, lineStart(15) is 0, so elements 0 to 15 are shown before the newline.
            const unsigned char* line = data + (size_t)lineStart(i - 1) * esize;
            if ((flags & LPF_ALT) && !ascii(k, line, (size_t)width * esize))
                return false;
            if (!k.put('\n'))
                return false;
        }
        if ((flags & LPF_ZERO) && (width ? i % width == 0 : i == 0)) {
            // The offset is in bytes and keeps its low 24 bits, so it starts again from zero after
            // 16 MiB. Element 16 of size 4 prints as "000040: ".
            uint32_t off = static_cast<uint32_t>((uint64_t)i * esize) & 0xFFFFFF;
            char text[8];
            for (int d = 5; d >= 0; d--, off >>= 4)
                text[d] = kUpper[off & 0xF];
            text[6] = ':';
            text[7] = ' ';
            if (!k.room(8) || !k.write(text, 8))
                return false;
        }
        uint64_t v = 0;
        const unsigned char* at = data + (size_t)i * esize;
        // memcpy fetches the wider elements because the data need not be aligned for them. The
        // value is read in the machine's byte order and printed with its highest digit first.
        switch (esize) {
        case 1:
            v = *at;
            break;
        case 2: {
            uint16_t x;
            std::memcpy(&x, at, 2);
            v = x;
            break;
        }
        case 4: {
            uint32_t x;
            std::memcpy(&x, at, 4);
            v = x;
            break;
        }
        default:
            std::memcpy(&v, at, 8);
            break;
        }
        // Room for the 16 digits of an 8-byte element and the blank after it.
        char text[17];
        int nd = esize * 2;
        for (int d = nd - 1; d >= 0; d--, v >>= 4)
            text[d] = kUpper[v & 0xF];
        text[nd] = ' ';
        if (!k.room(20) || !k.write(text, (size_t)nd + 1))
            return false;
    }
    if (flags & LPF_ALT) {
        // The last line has no successor to write its text column. For 20 elements in width 16,
        // start is 16 and the remaining 4 are shown, without padding to the column of the lines
        // above.
        int start = lineStart(count - 1);
        return ascii(k, data + (size_t)start * esize, (size_t)(count - start) * esize);
    }
    return true;
}

// Reads a decimal number, capped at kMaxField.
int number(const char*& p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Capping inside the loop keeps v from overflowing however many digits follow, and all of
        // them are still consumed.
        if (v > kMaxField)
            v = kMaxField;
    }
    return v;
}

// Bounds the upper side alone; both callers have dealt with negative values before.
int capped(int v) {
    return v > kMaxField ? kMaxField : v;
}

} // namespace

int TLogPrintf::_doprnt(const char* fmt, va_list* ap, TLogMemoryOutput* stream) {
    if (!fmt)
        return -1;
    Sink k{stream};
    const char* p = fmt;
    for (;;) {
        const char* pct = std::strchr(p, '%');
        size_t lit = pct ? static_cast<size_t>(pct - p) : std::strlen(p);
        if (!k.write(p, lit))
            return k.result();
        if (!pct)
            return k.count;
        p = pct + 1;
        // The two conversions of nearly every log line, without flags.
        if (*p == 's') {
            const char* s = va_arg(*ap, const char*);
            if (!s)
                s = "(null)";
            if (!k.write(s, std::strlen(s)))
                return k.result();
            p++;
            continue;
        }
        if (*p == 'd') {
            int v = va_arg(*ap, int);
            // The value is widened before it is negated in unsigned arithmetic, so INT_MIN yields
            // 2147483648 without signed overflow. No precision flag is passed, so the 0 for
            // precision is not used and zero still prints a digit.
            if (!integer(k, 'd', LPF_SIGNED, 0, 0, v < 0 ? 0ull - (uint64_t)(int64_t)v : (uint64_t)v, v < 0))
                return k.result();
            p++;
            continue;
        }
        int flags = 0;
        // Flags may come in any order. A leading 0 is taken here, so in "%08d" it sets zero
        // filling and 8 is the width.
        for (;; p++) {
            if (*p == '-')
                flags |= LPF_LEFT;
            else if (*p == '+')
                flags |= LPF_PLUS;
            else if (*p == ' ')
                flags |= LPF_BLANK;
            else if (*p == '#')
                flags |= LPF_ALT;
            else if (*p == '0')
                flags |= LPF_ZERO;
            else
                break;
        }
        int width = 0, prec = 0;
        if (*p == '*') {
            p++;
            int w = va_arg(*ap, int);
            flags |= LPF_WIDTH;
            if (w < 0) {
                flags |= LPF_LEFT;
                // The bound is tested before the sign is turned, so INT_MIN is never negated. A
                // width of -12 means 12, left-aligned.
                width = w < -kMaxField ? kMaxField : -w;
            } else {
                width = capped(w);
            }
        } else if (*p >= '0' && *p <= '9') {
            flags |= LPF_WIDTH;
            width = number(p);
        }
        // These rules must follow the width, because a negative '*' width sets left alignment,
        // which then has to cancel zero filling.
        if (flags & LPF_PLUS)
            flags &= ~LPF_BLANK;
        if (flags & LPF_LEFT)
            flags &= ~LPF_ZERO;
        if (*p == '.') {
            p++;
            flags |= LPF_PRECISION;
            if (*p == '*') {
                p++;
                int v = va_arg(*ap, int);
                // A negative '*' precision counts as none given, which is not the same as 0: a
                // string is then printed whole.
                if (v < 0)
                    flags &= ~LPF_PRECISION;
                else
                    prec = capped(v);
            } else {
                prec = number(p);
            }
        }
        if (*p == 'h') {
            flags |= LPF_SHORT;
            p++;
        } else if (*p == 'l') {
            p++;
            if (*p == 'l') {
                p++;
                flags |= LPF_LONGLONG;
            } else {
                flags |= LPF_LONG;
            }
        } else if (*p == 'L') {
            flags |= LPF_LONGLONG;
            p++;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            flags |= LPF_LONGLONG;
            p += 3;
        }
        char conv = *p;
        // The format ended inside a conversion; what was written before it counts as a success.
        if (!conv)
            return k.count;
        p++;
        bool ok = true;
        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            if (flags & LPF_LONGLONG)
                v = va_arg(*ap, long long);
            else if (flags & LPF_LONG)
                v = va_arg(*ap, long);
            else
                v = va_arg(*ap, int);
            // A short arrives promoted to int, so it is fetched as one and narrowed afterwards:
            // 65535 prints as -1 under %hd.
            if (flags & LPF_SHORT)
                v = static_cast<short>(v);
            ok = integer(k, conv, flags | LPF_SIGNED, width, prec, v < 0 ? 0ull - (uint64_t)v : (uint64_t)v,
                         v < 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            uint64_t v;
            if (flags & LPF_LONGLONG)
                v = va_arg(*ap, unsigned long long);
            else if (flags & LPF_LONG)
                v = va_arg(*ap, unsigned long);
            else
                v = va_arg(*ap, unsigned);
            if (flags & LPF_SHORT)
                v = static_cast<unsigned short>(v);
            ok = integer(k, conv, flags, width, prec, v, false);
            break;
        }
        case 'p':
            // Dropping the alternate flag means pointers print as bare lowercase hex digits, and a
            // null pointer as "0".
            ok = integer(k, 'p', flags & ~LPF_ALT, width, prec, (uint64_t)(uintptr_t)va_arg(*ap, void*),
                         false);
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(*ap, int));
            ok = emit(k, flags, width, "", 0, 0, &c, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(*ap, const char*);
            if (!s)
                s = "(null)";
            // With a precision no more than that many bytes are examined, so the string needs no
            // terminator within them.
            size_t n = (flags & LPF_PRECISION) ? strnlen(s, (size_t)prec) : std::strlen(s);
            ok = emit(k, flags, width, "", 0, 0, s, static_cast<int>(n));
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            // Rebuilds the conversion for snprintf without the width, which standard applies
            // afterwards.
            char spec[16];
            int n = 0;
            spec[n++] = '%';
            if (flags & LPF_PLUS)
                spec[n++] = '+';
            if (flags & LPF_BLANK)
                spec[n++] = ' ';
            if (flags & LPF_ALT)
                spec[n++] = '#';
            spec[n++] = '.';
            spec[n++] = '*';
            if (flags & LPF_LONGLONG)
                spec[n++] = 'L';
            spec[n++] = conv;
            spec[n] = 0;
            // The cap keeps the precision within the text area. For g, precision 0 means 1, as in
            // C.
            int fp = (flags & LPF_PRECISION) ? (prec > 1024 ? 1024 : prec) : 6;
            if (fp == 0 && (conv == 'g' || conv == 'G'))
                fp = 1;
            char text[kConvSize];
            // A long double goes straight to snprintf. A double is fetched once, in the condition,
            // and the same v serves the fallback; the alternate flag bypasses shortDouble, which
            // does not handle it.
            if (flags & LPF_LONGLONG)
                std::snprintf(text, sizeof text, spec, fp, va_arg(*ap, long double));
            else if (double v = va_arg(*ap, double);
                     (flags & LPF_ALT) || !shortDouble(text, conv, fp, flags, v))
                std::snprintf(text, sizeof text, spec, fp, v);
            ok = standard(k, flags, width, text, true);
            break;
        }
        case 'S': {
            const wchar_t* ws = va_arg(*ap, const wchar_t*);
            char text[kConvSize];
            if (!ws)
                std::snprintf(text, sizeof text, "(null)");
            else if (flags & LPF_PRECISION)
                std::snprintf(text, sizeof text, "%.*ls", prec, ws);
            else
                std::snprintf(text, sizeof text, "%ls", ws);
            ok = standard(k, flags, width, text, false);
            break;
        }
        case '%':
            ok = k.put('%');
            break;
        case '@':
            // Writes a zero byte, which is counted, so the result can exceed what strlen would
            // find.
            ok = k.put('\0');
            break;
        case 'D': {
            const unsigned char* data = va_arg(*ap, const unsigned char*);
            int count = va_arg(*ap, int);
            ok = dump(k, data, count, width, (flags & LPF_PRECISION) ? prec : 0, flags);
            break;
        }
        case 'T':
        case 't': {
            time_t sec;
            int usec = 0;
            if (conv == 'T')
                logGetTime(&sec, &usec);
            else
                sec = va_arg(*ap, time_t);
            // The l flag adds the date and the precision sets the number of fraction digits. ptime
            // writes through a Sink of its own, hence the count added below.
            int n = stream->ptime(sec, usec, flags & LPF_LONG, (flags & LPF_PRECISION) ? prec : 0);
            if (n < 0)
                ok = k.fail();
            else
                k.count += n;
            break;
        }
        case 'r': {
            const char* nested = va_arg(*ap, const char*);
            va_list* list = va_arg(*ap, va_list*);
            if (!list)
                return k.count > 0 ? -k.count : -1;
            // Formatting uses up a list, so a copy is walked and the caller can pass the same one
            // again, say to another output.
            va_list copy;
            va_copy(copy, *list);
            int r = _doprnt(nested, &copy, stream);
            va_end(copy);
            if (r < 0)
                return r;
            k.count += r;
            break;
        }
        default:
            // An unknown conversion ends the formatting: the type of its argument is unknown, so
            // the arguments after it could not be fetched correctly.
            return k.count;
        }
        if (!ok)
            return k.result();
    }
}

int TLogMemoryOutput::ptime(time_t sec, int usec, int flags, int precision) {
    int convert = server ? server->time_convert : -1;
    // Records within the same second reuse the formatted text. The conversion setting is part of
    // the key, so switching between UTC and local time takes effect at once.
    if (!(sec == time_cache && flags == flags_cache && convert == time_cache_convert)) {
        flags_cache = flags;
        // strftime overwrites the buffer from its start, so a cached fraction is no longer valid.
        // No real value matches -1, since negative microseconds become 0 below.
        time_cache_usec = -1;
        // When the layout alone changed, the broken-down time still holds and is only formatted
        // again.
        if (sec != time_cache || convert != time_cache_convert) {
            time_cache_convert = convert;
            if (server && server->time_convert == LOG_TC_UTC)
                g_gmtime(&sec, &tm_cache);
            else
                g_localtime(&sec, &tm_cache);
            time_cache = sec;
        }
        // The 8 bytes held back take the dot, up to six digits and the terminator.
        size_t n =
            strftime(time_stamp, sizeof time_stamp - 8, flags ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tm_cache);
        time_stamp_length = static_cast<int>(n);
        time_stamp[n] = 0;
    }
    if (usec < 0)
        usec = 0;
    int n = time_stamp_length;
    if (precision >= 1 && precision <= 6) {
        if (usec != time_cache_usec || precision != time_cache_precision) {
            time_cache_usec = usec;
            time_cache_precision = precision;
            int p = 1;
            for (int i = 0; i < precision; i++)
                p *= 10;
            // Cuts rather than rounds: with precision 3, p is 1000 and 123456 gives 123. A value
            // of a full second or more is held at 999 so that it keeps its three digits.
            int v = usec / (1000000 / p);
            if (v >= p)
                v = p - 1;
            char* at = time_stamp + time_stamp_length;
            *at++ = '.';
            // Filling from the right keeps leading zeros, so 5 becomes "005".
            for (int i = precision - 1; i >= 0; i--, v /= 10)
                at[i] = static_cast<char>('0' + v % 10);
            at[precision] = 0;
        }
        n += 1 + precision;
    } else {
        time_cache_usec = -1;
    }
    Sink k{this};
    if (!k.write(time_stamp, static_cast<size_t>(n)))
        return -1;
    return n;
}

// The printf engine of the common libraries: one engine behind a fixed-buffer
// front end (gsnprintf) and an appending, growable one (gssnprintf), and its
// analysing twin parse_printf. Integers, texts and padding are written by the
// engine itself; floating point and wide text go through the C library.
#include "service/format/gsprintf.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <wchar.h>

namespace {

// Widths and precisions beyond this are clamped: no text needs more.
constexpr int kMaxWidth = 100000000;

// The target: a cached cursor over the GSTRBUF, synchronised back at the end
// and whenever the buffer has to grow.
struct Out {
    GSTRBUF* b;
    char* p;
    char* end;
    int count = 0;
    bool failed = false;

    explicit Out(GSTRBUF* buf) : b(buf), p(buf->ptr), end(buf->ptr + (buf->rsize > 0 ? buf->rsize : 0)) {}

    void sync() {
        b->ptr = p;
        b->rsize = (int)(end - p);
    }
    // The sync must come first, because gstrexpand works out the used length from size and rsize.
    // On refusal p and end still describe the old storage, so the text written so far stays
    // usable.
    bool grow() {
        sync();
        if (gstrexpand(b, 0) != 0) {
            failed = true;
            return false;
        }
        p = b->ptr;
        end = b->ptr + b->rsize;
        return true;
    }
    // What fits is copied first, then the buffer grows for the rest. A buffer that cannot grow
    // therefore keeps the leading part of the text, which the truncation at the end of engine
    // relies on.
    void write(const char* s, size_t n) {
        while (n > 0 && !failed) {
            size_t room = (size_t)(end - p);
            if (room == 0) {
                if (!grow())
                    return;
                continue;
            }
            size_t k = n < room ? n : room;
            memcpy(p, s, k);
            p += k;
            s += k;
            n -= k;
            count += (int)k;
        }
    }
    void put(char c) {
        if (p < end || grow()) {
            *p++ = c;
            count++;
        }
    }
    void fill(char c, size_t n) {
        while (n > 0 && !failed) {
            size_t room = (size_t)(end - p);
            if (room == 0) {
                if (!grow())
                    return;
                continue;
            }
            size_t k = n < room ? n : room;
            memset(p, c, k);
            p += k;
            n -= k;
            count += (int)k;
        }
    }
};

struct Directive {
    bool left = false, plus = false, blank = false, alt = false, zero = false;
    int width = 0;
    // -1 means no precision was given, which differs from an explicit 0: %.0s prints an empty
    // text, %s the whole one.
    int precision = -1;
    // 0, 'h', 'H' (hh), 'l', 'q' (ll), 'L', 'z', 'j', 't'
    char size = 0;
};

const char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                           "8081828384858687888990919293949596979899";

// Writes the digits of v backwards, ending at `end`; returns the first digit.
char* digits_rev(char* end, uint64_t v, unsigned base, bool upper) {
    char* q = end;
    if (base == 10) {
        // Two digits per division: 1234 stores "34" from the pair table, leaves 12 and then stores
        // "12".
        while (v >= 100) {
            unsigned r = (unsigned)(v % 100);
            v /= 100;
            q -= 2;
            memcpy(q, kDigitPairs + 2 * r, 2);
        }
        // Zero produces no digit at all, so callers have to supply the "0"; integer does it
        // through its minimum digit count.
        if (v >= 10) {
            q -= 2;
            memcpy(q, kDigitPairs + 2 * v, 2);
        } else if (v > 0) {
            *--q = (char)('0' + v);
        }
        return q;
    }
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Only bases 16, 8 and 2 get here, where a digit is a fixed group of 4, 3 or 1 bits.
    unsigned shift = base == 16 ? 4 : base == 8 ? 3 : 1;
    unsigned mask = base - 1;
    while (v != 0) {
        *--q = set[v & mask];
        v >>= shift;
    }
    return q;
}

// Writes `body` of `len` characters, whose first `lead` are a sign or prefix
// that zero fill goes after, padded to the width.
void pad(Out& out, const Directive& sp, const char* body, size_t len, size_t lead) {
    // The width is a minimum, so longer text is written whole. The zero flag applies to text as
    // well: %05s of "ab" gives 000ab.
    size_t fillc = (size_t)sp.width > len ? (size_t)sp.width - len : 0;
    if (fillc == 0) {
        out.write(body, len);
    } else if (sp.left) {
        out.write(body, len);
        out.fill(' ', fillc);
    } else if (sp.zero) {
        out.write(body, lead);
        out.fill('0', fillc);
        out.write(body + lead, len - lead);
    } else {
        out.fill(' ', fillc);
        out.write(body, len);
    }
}

// Lays a number out as sign or prefix, zeros and digits, with the width fill before, inside or
// after. %05d of -42 has one prefix character and two digits, so two zeros go between them: -0042.
// %6.3d of 7 gets two precision zeros and three blanks in front of 007.
void integer(Out& out, Directive sp, char conv, uint64_t mag, bool negative) {
    unsigned base = 10;
    bool upper = false;
    switch (conv) {
    case 'o':
        base = 8;
        break;
    case 'x':
    case 'p':
        base = 16;
        break;
    case 'X':
        base = 16;
        upper = true;
        break;
    case 'b':
        base = 2;
        break;
    default:
        break;
    }
    // A precision already sets the number of digits, so it switches zero fill off, as in C; %p
    // keeps the flag. sp is a copy, so the caller's directive is unchanged.
    if (sp.precision >= 0 && conv != 'p')
        sp.zero = false;
    char prefix[2];
    size_t n = 0;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            prefix[n++] = '-';
        else if (sp.plus)
            prefix[n++] = '+';
        else if (sp.blank)
            prefix[n++] = ' ';
    } else if ((conv == 'x' || conv == 'X') && sp.alt && mag != 0) {
        // A hexadecimal zero gets no prefix, and neither does %p, which prints bare digits even
        // with #.
        prefix[0] = '0';
        prefix[1] = conv;
        n = 2;
    } else if (conv == 'o' && sp.alt) {
        prefix[n++] = '0';
    }
    // Sized for the longest case, the 64 binary digits of a 64-bit value; precision zeros and
    // padding go straight to the target and need no room here.
    char text[72];
    char* last = text + sizeof text;
    char* first = digits_rev(last, mag, base, upper);
    size_t nd = (size_t)(last - first);
    // The default minimum of one digit turns the empty digit string of 0 into "0"; with %.0d the
    // minimum is 0 and the value 0 prints nothing.
    size_t minDigits = sp.precision >= 0 ? (size_t)sp.precision : 1;
    if (conv == 'p' && minDigits < 1)
        minDigits = 1;
    size_t zeros = minDigits > nd ? minDigits - nd : 0;
    size_t total = n + zeros + nd;
    size_t fillc = (size_t)sp.width > total ? (size_t)sp.width - total : 0;
    if (fillc && !sp.left && !sp.zero)
        out.fill(' ', fillc);
    if (n)
        out.write(prefix, n);
    if (fillc && !sp.left && sp.zero)
        out.fill('0', fillc);
    if (zeros)
        out.fill('0', zeros);
    out.write(first, nd);
    if (fillc && sp.left)
        out.fill(' ', fillc);
}

// The directive rebuilt from its parsed parts, so that '*' values already
// taken from the arguments become digits.
int rebuild(char* d, const Directive& sp, const char* size, char conv) {
    // The clamp at kMaxWidth keeps width and precision to nine digits each, so the result takes at
    // most 28 bytes, NUL included, and fits the caller's 64.
    int k = 0;
    d[k++] = '%';
    if (sp.left)
        d[k++] = '-';
    if (sp.plus)
        d[k++] = '+';
    if (sp.blank)
        d[k++] = ' ';
    if (sp.alt)
        d[k++] = '#';
    if (sp.zero)
        d[k++] = '0';
    char num[16];
    if (sp.width > 0) {
        char* e = num + sizeof num;
        char* f = digits_rev(e, (uint64_t)sp.width, 10, false);
        memcpy(d + k, f, (size_t)(e - f));
        k += (int)(e - f);
    }
    if (sp.precision >= 0) {
        d[k++] = '.';
        char* e = num + sizeof num;
        // digits_rev yields nothing for 0, so an explicit zero precision gets its digit by hand.
        char* f = sp.precision == 0 ? e - 1 : digits_rev(e, (uint64_t)sp.precision, 10, false);
        if (sp.precision == 0)
            *f = '0';
        memcpy(d + k, f, (size_t)(e - f));
        k += (int)(e - f);
    }
    while (*size)
        d[k++] = *size++;
    d[k++] = conv;
    d[k] = 0;
    return k;
}

enum class Std { Double, LongDouble, WideText, WideChar };

// Floating point and wide text: the C library's formatting of the directive.
void standard(Out& out, const Directive& sp, size_t written_len, va_list* ap, Std kind, char conv) {
    char directive[64];
    switch (kind) {
    case Std::Double:
        rebuild(directive, sp, "", conv);
        break;
    case Std::LongDouble:
        rebuild(directive, sp, "L", conv);
        break;
    case Std::WideText:
        rebuild(directive, sp, "l", 's');
        break;
    case Std::WideChar:
        rebuild(directive, sp, "l", 'c');
        break;
    }
    // The argument is fetched once into a variable, as run may format it twice and va_arg cannot
    // go back. It is fetched before the length check, so a skipped directive still uses up its
    // value and the ones after it stay in step.
    double d = 0;
    long double ld = 0;
    const wchar_t* ws = nullptr;
    wint_t wc = 0;
    switch (kind) {
    case Std::Double:
        d = va_arg(*ap, double);
        break;
    case Std::LongDouble:
        ld = va_arg(*ap, long double);
        break;
    case Std::WideText:
        ws = va_arg(*ap, const wchar_t*);
        break;
    case Std::WideChar:
        wc = va_arg(*ap, wint_t);
        break;
    }
    // A directive longer than 255 characters formats to nothing.
    if (written_len > 255)
        return;
    auto run = [&](char* buf, size_t size) {
        switch (kind) {
        case Std::Double:
            return snprintf(buf, size, directive, d);
        case Std::LongDouble:
            return snprintf(buf, size, directive, ld);
        case Std::WideText:
            return snprintf(buf, size, directive, ws);
        case Std::WideChar:
            return snprintf(buf, size, directive, wc);
        }
        return -1;
    };
    // snprintf returns the full length without the NUL, so 512 or more means the local text was
    // cut and the directive is run again into a block of len + 1. A negative result, such as a
    // wide character with no multibyte form, writes nothing.
    char local[512];
    int len = run(local, sizeof local);
    if (len < (int)sizeof local) {
        if (len > 0)
            out.write(local, (size_t)len);
        return;
    }
    char* text = (char*)malloc((size_t)len + 1);
    if (!text) {
        out.failed = true;
        return;
    }
    run(text, (size_t)len + 1);
    out.write(text, (size_t)len);
    free(text);
}

// Reads the flags, width, precision and size prefix after a '%'.
const char* parse_directive(const char* p, Directive& sp, va_list* ap) {
    for (;; p++) {
        char c = *p;
        if (c == '-')
            sp.left = true;
        else if (c == '+')
            sp.plus = true;
        else if (c == ' ')
            sp.blank = true;
        else if (c == '#')
            sp.alt = true;
        else if (c == '0')
            sp.zero = true;
        else
            break;
    }
    if (*p == '*') {
        // analyse passes no argument list; a star then counts as 0 and only its place in the
        // format matters.
        int w = ap ? va_arg(*ap, int) : 0;
        // A negative star width means left alignment with the absolute value, so -8 acts like %-8.
        // INT32_MIN has no positive counterpart; INT32_MAX stands in and is clamped below.
        if (w < 0) {
            sp.left = true;
            w = w == INT32_MIN ? INT32_MAX : -w;
        }
        sp.width = w > kMaxWidth ? kMaxWidth : w;
        p++;
    } else {
        while (*p >= '0' && *p <= '9') {
            // Accumulation stops once the limit is reached, so the value peaks at 999,999,999 and
            // cannot overflow an int; further digits are still skipped.
            if (sp.width < kMaxWidth)
                sp.width = sp.width * 10 + (*p - '0');
            p++;
        }
        if (sp.width > kMaxWidth)
            sp.width = kMaxWidth;
    }
    if (*p == '.') {
        p++;
        sp.precision = 0;
        if (*p == '*') {
            int pr = ap ? va_arg(*ap, int) : 0;
            // A negative star precision counts as none given, as in C, while a dot without digits
            // leaves 0.
            sp.precision = pr < 0 ? -1 : pr > kMaxWidth ? kMaxWidth : pr;
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (sp.precision < kMaxWidth)
                    sp.precision = sp.precision * 10 + (*p - '0');
                p++;
            }
            if (sp.precision > kMaxWidth)
                sp.precision = kMaxWidth;
        }
    }
    switch (*p) {
    case 'h':
        // The comma expression steps over the first h of hh and the p++ below over the second.
        sp.size = p[1] == 'h' ? (p++, 'H') : 'h';
        p++;
        break;
    case 'l':
        sp.size = p[1] == 'l' ? (p++, 'q') : 'l';
        p++;
        break;
    case 'L':
    case 'q':
    case 'z':
    case 'j':
    case 't':
        sp.size = *p == 'L' ? 'L' : *p;
        p++;
        break;
    default:
        break;
    }
    // plus wins over blank and left over zero, whatever their order in the format, so the code
    // that writes can test each flag alone.
    if (sp.plus)
        sp.blank = false;
    if (sp.left)
        sp.zero = false;
    return p;
}

int64_t signed_arg(va_list* ap, char size) {
    switch (size) {
    case 'l':
        return va_arg(*ap, long);
    case 'q':
    case 'L':
        return va_arg(*ap, long long);
    case 'j':
        return va_arg(*ap, intmax_t);
    case 'z':
        return va_arg(*ap, ssize_t);
    case 't':
        return va_arg(*ap, ptrdiff_t);
    case 'h':
        // Variadic calls promote short and char to int, so an int is read and then narrowed: %hd
        // of 70000 prints 4464.
        return (short)va_arg(*ap, int);
    case 'H':
        return (signed char)va_arg(*ap, int);
    default:
        return va_arg(*ap, int);
    }
}

uint64_t unsigned_arg(va_list* ap, char size) {
    switch (size) {
    case 'l':
        return va_arg(*ap, unsigned long);
    case 'q':
    case 'L':
        return va_arg(*ap, unsigned long long);
    case 'j':
        return va_arg(*ap, uintmax_t);
    case 'z':
        return va_arg(*ap, size_t);
    case 't':
        return (uint64_t)va_arg(*ap, ptrdiff_t);
    case 'h':
        return (unsigned short)va_arg(*ap, unsigned);
    case 'H':
        return (unsigned char)va_arg(*ap, unsigned);
    default:
        return va_arg(*ap, unsigned);
    }
}

void signed_int(Out& out, const Directive& sp, char conv, int64_t v) {
    bool neg = v < 0;
    // Negated in unsigned arithmetic, because the most negative value has no positive int64_t.
    uint64_t mag = neg ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    integer(out, sp, conv, mag, neg);
}

// Writes plain runs and directives in turn through Out, then places a NUL. Returns the characters
// written by this call, not the total in an appending buffer and without the NUL. When the text is
// cut it returns the kept number negated, or -1 if nothing was kept.
int engine(GSTRBUF* b, const char* fmt, va_list ap0) {
    if (!fmt)
        return -1;
    va_list ap;
    // A va_list parameter may have decayed to a pointer; the local copy is a real va_list whose
    // address the helpers can take, and the caller's list is left alone.
    va_copy(ap, ap0);
    Out out(b);
    const char* p = fmt;
    while (!out.failed) {
        // strchrnul returns the terminating NUL when no percent sign is left, so the last plain
        // run needs no separate case.
        const char* pct = strchrnul(p, '%');
        if (pct != p)
            out.write(p, (size_t)(pct - p));
        if (!*pct)
            break;
        const char* start = pct;
        p = pct + 1;
        // The two directives of nearly every log line, without flags.
        if (*p == 's') {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            out.write(s, strlen(s));
            p++;
            continue;
        }
        if (*p == 'd') {
            int v = va_arg(ap, int);
            if (v >= 0 && v < 10) {
                out.put((char)('0' + v));
            } else {
                char text[16];
                char* last = text + sizeof text;
                // Unsigned negation handles INT32_MIN. Zero took the single-digit branch, so
                // digits_rev always yields a digit here.
                uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
                char* first = digits_rev(last, mag, 10, false);
                if (v < 0)
                    *--first = '-';
                out.write(first, (size_t)(last - first));
            }
            p++;
            continue;
        }
        Directive sp;
        p = parse_directive(p, sp, &ap);
        char conv = *p;
        if (!conv)
            break;
        p++;
        switch (conv) {
        case 'd':
        case 'i':
            signed_int(out, sp, conv, signed_arg(&ap, sp.size));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
            integer(out, sp, conv, unsigned_arg(&ap, sp.size), false);
            break;
        case 'p':
            integer(out, sp, 'p', (uint64_t)(uintptr_t)va_arg(ap, void*), false);
            break;
        case 'c':
            if (sp.size == 'l') {
                standard(out, sp, (size_t)(p - start), &ap, Std::WideChar, conv);
            } else {
                char c = (char)va_arg(ap, int);
                pad(out, sp, &c, 1, 0);
            }
            break;
        case 's': {
            if (sp.size == 'l') {
                standard(out, sp, (size_t)(p - start), &ap, Std::WideText, conv);
                break;
            }
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            // strnlen stops at the precision, so %.*s can print a text that has no NUL.
            size_t len = sp.precision < 0 ? strlen(s) : strnlen(s, (size_t)sp.precision);
            pad(out, sp, s, len, 0);
            break;
        }
        case 'S':
            standard(out, sp, (size_t)(p - start), &ap, Std::WideText, conv);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            standard(out, sp, (size_t)(p - start), &ap, sp.size == 'L' ? Std::LongDouble : Std::Double, conv);
            break;
        case '%':
            out.put('%');
            break;
        default:
            // Anything else ('n' included) is written as itself and ends the print.
            out.put(conv);
            goto done;
        }
    }
done:
    va_end(ap);
    bool lost = out.failed; // a character of the text was refused
    // The text may fill the buffer to its last byte; one more growth then makes room for the NUL.
    // lost was saved before, so a failure here can be told from missing text.
    if (!lost && out.p >= out.end)
        out.grow();
    out.sync();
    // The NUL goes at the cursor without moving it, so the next append overwrites it.
    if (!out.failed) {
        *b->ptr = 0;
        return out.count;
    }
    if (!lost && out.count == 0)
        return 0; // an empty text and no room even for the NUL
    // Too long: keep what fits with its NUL.
    if (b->rsize <= 0) {
        if (out.count == 0)
            return -1;
        // No byte is left for the NUL, so the last character gives way: "hello" into 4 bytes
        // stores "hell", steps back to "hel" plus NUL and returns -3.
        b->ptr--;
        b->rsize++;
        out.count--;
    }
    *b->ptr = 0;
    return out.count > 0 ? -out.count : -1;
}

// The analysing twin: the same grammar, no arguments read.
int analyse(FMTINFO* fi, const char* fmt) {
    fi->count = 0;
    // Specs past FMTINFO_MAX_SPECS are dropped, and the returned count stays at that limit.
    auto add = [fi](FMTSPEC s) {
        if (fi->count < FMTINFO_MAX_SPECS)
            fi->spec[fi->count++] = s;
    };
    if (!fmt)
        return 0;
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            p++;
            continue;
        }
        p++;
        Directive sp;
        // Stars are seen by looking back over the flags and numbers.
        const char* q = p;
        // For %-*.*f, q stops on the first star and adds an int; the scan up to p finds the star
        // after the dot and adds another. The result is int, int, double, the order in which
        // engine reads them.
        while (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '0')
            q++;
        if (*q == '*')
            add(SP_INT);
        p = parse_directive(p, sp, nullptr);
        for (const char* r = q + 1; r < p; r++)
            if (*r == '*' && r[-1] == '.')
                add(SP_INT);
        char conv = *p;
        if (!conv)
            break;
        p++;
        // h and hh need no case, since such arguments travel as int.
        bool wide = sp.size == 'q' || sp.size == 'j' || sp.size == 'L';
        bool lng = sp.size == 'l' || sp.size == 'z' || sp.size == 't';
        switch (conv) {
        case 'd':
        case 'i':
            add(wide ? SP_LLONG : lng ? SP_LONG : SP_INT);
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
            add(wide ? SP_ULLONG : lng ? SP_ULONG : SP_UINT);
            break;
        case 'c':
            add(SP_INT);
            break;
        case 'p':
            add(SP_ULONG);
            break;
        case 's':
            add(sp.size == 'l' ? SP_PWCHAR : SP_PCHAR);
            break;
        case 'S':
            add(SP_PWCHAR);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            add(sp.size == 'L' ? SP_LDOUBLE : SP_DOUBLE);
            break;
        case '%':
            break;
        default:
            // engine ends the print at an unknown conversion, so nothing after it would take an
            // argument.
            add(SP_UNKNOWN);
            return fi->count;
        }
    }
    return fi->count;
}

} // namespace

extern "C" {

// Starts an empty buffer in the caller's storage or, without any, in a heap block, which needs
// nonzero flags and turns a size of 0 into 1000. While str equals static_storage the memory is the
// caller's.
int gstrinit(GSTRBUF* strm, char* static_storage, int size, int flags) {
    if (!strm)
        return -1;
    if (size < 0)
        size = 0;
    if (static_storage) {
        strm->static_storage = static_storage;
        strm->str = static_storage;
    } else {
        if (!flags)
            return -1;
        if (size == 0)
            size = 1000;
        char* p = (char*)malloc((size_t)size);
        if (!p)
            return -1;
        strm->static_storage = nullptr;
        strm->str = p;
    }
    strm->ptr = strm->str;
    strm->flags = flags;
    strm->size = size;
    strm->rsize = size;
    if (size > 0)
        strm->str[0] = 0;
    return 0;
}

int gstrfree(GSTRBUF* strm) {
    if (!strm)
        return -1;
    // Once grown, str differs from static_storage, so the heap block is freed and the caller's
    // storage is not. Clearing flags keeps the emptied buffer from growing until gstrinit runs
    // again.
    if (strm->str && strm->str != strm->static_storage) {
        free(strm->str);
        strm->str = nullptr;
        strm->ptr = nullptr;
        strm->rsize = 0;
        strm->size = 0;
        strm->flags = 0;
    }
    return 0;
}

// Rewinds for reuse and keeps a grown block; no NUL is written, so the old text stays readable
// until the next print.
int gstrreset(GSTRBUF* strm) {
    if (!strm)
        return -1;
    strm->ptr = strm->str;
    strm->rsize = strm->size;
    return 0;
}

int gstrexpand(GSTRBUF* strm, int c) {
    (void)c;
    // Growth needs one of the two low flag bits; vgsnprintf sets none, which makes its buffer
    // fixed.
    if (!strm || !(strm->flags & 3))
        return -1;
    // Half as much again plus 1000, so 1000 becomes 2500; 64-bit arithmetic lets the test below
    // catch a size past INT32_MAX before it is narrowed.
    int64_t grown = (int64_t)strm->size + strm->size / 2 + 1000;
    if (grown > INT32_MAX)
        return -1;
    int used = strm->size - strm->rsize;
    char* p;
    // Caller storage cannot go to realloc, so its contents are copied to a fresh block.
    if (strm->str == strm->static_storage || !strm->str) {
        p = (char*)malloc((size_t)grown);
        if (!p)
            return -1;
        if (strm->str && strm->size > 0)
            memcpy(p, strm->str, (size_t)strm->size);
    } else {
        // Held in p until it succeeds: on failure realloc leaves the old block alive, and str must
        // still point at it.
        p = (char*)realloc(strm->str, (size_t)grown);
        if (!p)
            return -1;
    }
    strm->str = p;
    strm->ptr = p + used;
    strm->size = (int)grown;
    strm->rsize = (int)grown - used;
    return 0;
}

int vgsnprintf(char* buf, int size, const char* fmt, va_list ap) {
    // A null buffer has no room, so engine never writes through it and returns -1 for text that is
    // not empty.
    if (!buf)
        size = 0;
    GSTRBUF b;
    b.static_storage = buf;
    b.str = buf;
    b.ptr = buf;
    b.flags = 0;
    b.size = size < 0 ? 0 : size;
    b.rsize = b.size;
    return engine(&b, fmt, ap);
}

int gsnprintf(char* buf, int size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vgsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

int vgssnprintf(GSTRBUF* strm, const char* fmt, va_list ap) {
    if (!strm)
        return -1;
    return engine(strm, fmt, ap);
}

int gssnprintf(GSTRBUF* strm, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vgssnprintf(strm, fmt, ap);
    va_end(ap);
    return r;
}

int parse_printf(FMTINFO* fi, const char* fmt, ...) {
    if (!fi)
        return 0;
    // Only the format is analysed; the variadic arguments are not read.
    return analyse(fi, fmt);
}

const char* getcargtype(FMTSPEC s) {
    // Indexed by value, so the order of the texts must follow the FMTSPEC enumerators.
    static const char* const specstr[SP_MAX] = {
        "unknown",     "char",           "int",        "unsigned",          "long",   "unsigned long",
        "const char*", "const short*",   "const int*", "const long*",       "double", "long double",
        "const void*", "const wchar_t*", "long long",  "unsigned long long"};
    return (int)s >= 0 && (int)s < SP_MAX ? specstr[s] : "unknown";
}

} // extern "C"

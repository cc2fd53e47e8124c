// The printf engine of the common libraries: one engine behind a fixed-buffer
// front end (gsnprintf) and an appending, growable one (gssnprintf).
#include "service/format/gsprintf.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

struct Sink {
    GSTRBUF* b;
    int count = 0;
    bool failed = false;

    void put(char c) {
        if (failed)
            return;
        if (b->rsize <= 0 && gstrexpand(b, 0) != 0) {
            failed = true;
            return;
        }
        *b->ptr++ = c;
        b->rsize--;
        count++;
    }
    void put(const char* s, int n) {
        for (int i = 0; i < n && !failed; i++)
            put(s[i]);
    }
    void fill(char c, int n) {
        for (int i = 0; i < n && !failed; i++)
            put(c);
    }
};

struct Spec {
    bool left = false, plus = false, blank = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    char size = 0;
};

// Writes `body` (a sign or prefix of `lead` characters first) padded to the width.
void pad(Sink& out, const Spec& sp, const char* body, int len, int lead) {
    int fillc = sp.width > len ? sp.width - len : 0;
    if (sp.left) {
        out.put(body, len);
        out.fill(' ', fillc);
    } else if (sp.zero) {
        out.put(body, lead);
        out.fill('0', fillc);
        out.put(body + lead, len - lead);
    } else {
        out.fill(' ', fillc);
        out.put(body, len);
    }
}

void integer(Sink& out, Spec sp, char conv, uint64_t mag, bool negative) {
    char text[4];
    int n = 0;
    unsigned base = 10;
    const char* digits = "0123456789abcdef";
    switch (conv) {
    case 'o':
        base = 8;
        break;
    case 'x':
        base = 16;
        break;
    case 'X':
        base = 16;
        digits = "0123456789ABCDEF";
        break;
    case 'b':
        base = 2;
        break;
    case 'p':
        base = 16;
        break;
    default:
        break;
    }
    if (sp.precision >= 0 && conv != 'p')
        sp.zero = false;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            text[n++] = '-';
        else if (sp.plus)
            text[n++] = '+';
        else if (sp.blank)
            text[n++] = ' ';
    } else if ((conv == 'x' || conv == 'X') && sp.alt && mag != 0) {
        text[n++] = '0';
        text[n++] = conv;
    } else if (conv == 'o' && sp.alt) {
        text[n++] = '0';
    }
    char rev[72];
    int nd = 0;
    for (uint64_t v = mag; v != 0; v /= base)
        rev[nd++] = digits[v % base];
    int minDigits = sp.precision >= 0 ? sp.precision : 1;
    if (conv == 'p' && minDigits < 1)
        minDigits = 1;
    int zeros = minDigits > nd ? minDigits - nd : 0;
    int total = n + zeros + nd;
    int fillc = sp.width > total ? sp.width - total : 0;
    if (!sp.left && !sp.zero)
        out.fill(' ', fillc);
    out.put(text, n);
    if (!sp.left && sp.zero)
        out.fill('0', fillc);
    out.fill('0', zeros);
    while (nd > 0)
        out.put(rev[--nd]);
    if (sp.left)
        out.fill(' ', fillc);
}

// Floating-point and wide-text directives go through the C library as written.
void standard(Sink& out, const char* start, const char* end, va_list* ap, char conv, char size) {
    char directive[260];
    int dlen = (int)(end - start);
    if (dlen > 255) {
        if (conv == 'S')
            (void)va_arg(*ap, const wchar_t*);
        else if (size == 'L')
            (void)va_arg(*ap, long double);
        else
            (void)va_arg(*ap, double);
        return;
    }
    int k = 0;
    for (const char* p = start; p < end - 1; p++) {
        if (conv == 'S' && (*p == 'h' || *p == 'l' || *p == 'L'))
            continue;
        directive[k++] = *p;
    }
    if (conv == 'S') {
        directive[k++] = 'l';
        directive[k++] = 's';
    } else {
        directive[k++] = conv;
    }
    directive[k] = 0;
    char local[512];
    char* text = local;
    int len;
    va_list copy;
    va_copy(copy, *ap);
    if (conv == 'S') {
        const wchar_t* w = va_arg(*ap, const wchar_t*);
        len = snprintf(local, sizeof local, directive, w);
        if (len >= (int)sizeof local) {
            text = (char*)malloc((size_t)len + 1);
            if (text)
                snprintf(text, (size_t)len + 1, directive, w);
        }
    } else if (size == 'L') {
        long double v = va_arg(*ap, long double);
        len = snprintf(local, sizeof local, directive, v);
        if (len >= (int)sizeof local) {
            text = (char*)malloc((size_t)len + 1);
            if (text)
                snprintf(text, (size_t)len + 1, directive, v);
        }
    } else {
        double v = va_arg(*ap, double);
        len = snprintf(local, sizeof local, directive, v);
        if (len >= (int)sizeof local) {
            text = (char*)malloc((size_t)len + 1);
            if (text)
                snprintf(text, (size_t)len + 1, directive, v);
        }
    }
    va_end(copy);
    if (len > 0 && text)
        out.put(text, len);
    if (text != local)
        free(text);
}

int engine(GSTRBUF* b, const char* fmt, va_list ap0) {
    if (!fmt)
        return -1;
    va_list ap;
    va_copy(ap, ap0);
    Sink out{b};
    const char* p = fmt;
    while (*p && !out.failed) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        const char* start = p++;
        Spec sp;
        for (;; p++) {
            if (*p == '-')
                sp.left = true;
            else if (*p == '+')
                sp.plus = true;
            else if (*p == ' ')
                sp.blank = true;
            else if (*p == '#')
                sp.alt = true;
            else if (*p == '0')
                sp.zero = true;
            else
                break;
        }
        if (*p == '*') {
            int w = va_arg(ap, int);
            if (w < 0) {
                sp.left = true;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            sp.width = w;
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (sp.width < 100000000)
                    sp.width = sp.width * 10 + (*p - '0');
                p++;
            }
        }
        if (*p == '.') {
            p++;
            sp.precision = 0;
            if (*p == '*') {
                int pr = va_arg(ap, int);
                sp.precision = pr < 0 ? -1 : pr;
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    if (sp.precision < 100000000)
                        sp.precision = sp.precision * 10 + (*p - '0');
                    p++;
                }
            }
        }
        if (*p == 'h' || *p == 'l' || *p == 'L')
            sp.size = *p++;
        if (sp.plus)
            sp.blank = false;
        if (sp.left)
            sp.zero = false;
        char conv = *p;
        if (!conv)
            break;
        p++;
        switch (conv) {
        case 'd':
        case 'i': {
            int32_t v;
            if (sp.size == 'l')
                v = (int32_t)va_arg(ap, long);
            else
                v = (int32_t)va_arg(ap, int);
            if (sp.size == 'h')
                v = (short)v;
            bool neg = v < 0;
            uint64_t mag = neg ? (uint64_t)(-(int64_t)v) : (uint64_t)v;
            integer(out, sp, conv, mag, neg);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b': {
            uint32_t v;
            if (sp.size == 'l')
                v = (uint32_t)va_arg(ap, unsigned long);
            else
                v = va_arg(ap, unsigned);
            if (sp.size == 'h')
                v = (unsigned short)v;
            integer(out, sp, conv, v, false);
            break;
        }
        case 'p': {
            uintptr_t v = (uintptr_t)va_arg(ap, void*);
            integer(out, sp, 'p', (uint64_t)v, false);
            break;
        }
        case 'c': {
            char c = (char)va_arg(ap, int);
            pad(out, sp, &c, 1, 0);
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            int len = 0;
            while (s[len] && (sp.precision < 0 || len < sp.precision))
                len++;
            sp.zero = false;
            pad(out, sp, s, len, 0);
            break;
        }
        case 'S':
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            standard(out, start, p, &ap, conv, sp.size);
            break;
        case '%':
            out.put('%');
            break;
        default:
            // Anything else is written as itself and ends the print.
            out.put(conv);
            goto done;
        }
    }
done:
    va_end(ap);
    if (!out.failed && b->rsize <= 0 && gstrexpand(b, 0) != 0)
        out.failed = true;
    if (!out.failed) {
        *b->ptr = 0;
        return out.count;
    }
    if (out.count == 0 && b->size == 0)
        return 0;
    // Too long: keep what fits with its NUL.
    if (b->rsize <= 0 && out.count > 0) {
        b->ptr--;
        b->rsize++;
        out.count--;
    }
    if (b->size > 0)
        *b->ptr = 0;
    return out.count > 0 ? -out.count : -1;
}

} // namespace

extern "C" {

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

int gstrreset(GSTRBUF* strm) {
    if (!strm)
        return -1;
    strm->ptr = strm->str;
    strm->rsize = strm->size;
    return 0;
}

int gstrexpand(GSTRBUF* strm, int c) {
    (void)c;
    if (!strm || !(strm->flags & 3))
        return -1;
    int64_t grown = (int64_t)strm->size + strm->size / 2 + 1000;
    if (grown > INT32_MAX)
        return -1;
    int used = strm->size - strm->rsize;
    char* p;
    if (strm->str == strm->static_storage || !strm->str) {
        p = (char*)malloc((size_t)grown);
        if (!p)
            return -1;
        if (strm->str && strm->size > 0)
            memcpy(p, strm->str, (size_t)strm->size);
    } else {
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

// Print hook: plain process-wide variables, set before other threads print.
static void* comlib_print_stream = nullptr;
static comlib_print_proc_t comlib_print_cb = nullptr;
static int disabled = 0;

int comlib_set_print_func(void* stream, comlib_print_proc_t print_func) {
    comlib_print_stream = stream;
    comlib_print_cb = print_func;
    disabled = print_func ? 0 : 1;
    return 0;
}

int comlib_vprintf(int msgId, const char* fmt, va_list args) {
    if (disabled)
        return 0;
    if (comlib_print_cb)
        return comlib_print_cb(comlib_print_stream, msgId, fmt, args);
    if (msgId != 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tmv;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tmv);
        char stamp[32];
        snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                 (int)(tv.tv_usec / 1000));
        fprintf(stderr, "@%s [%d] ", stamp, msgId);
    }
    return vfprintf(stderr, fmt, args);
}

int comlib_printf(int msgId, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = comlib_vprintf(msgId, fmt, ap);
    va_end(ap);
    return r;
}

int comlib_fprintf(FILE* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = stream ? vfprintf(stream, fmt, ap) : comlib_vprintf(0, fmt, ap);
    va_end(ap);
    return r;
}

} // extern "C"

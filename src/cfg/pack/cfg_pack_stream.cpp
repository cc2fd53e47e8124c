// The pack stream: growth, appends and the bounded decimal reader.
#include "cfg/pack/cfg_pack_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestova/kvlist.h"

cfg_pack_stream::cfg_pack_stream(size_t n) {
    allocate(n);
    if (n)
        *base = '\0';
}

cfg_pack_stream::cfg_pack_stream(char* buffer, size_t length) : buffer_allocated(true) {
    set_buffer(buffer, length);
}

cfg_pack_stream::~cfg_pack_stream() {
    if (base && !buffer_allocated)
        tfree(base);
}

void cfg_pack_stream::set_buffer(char* buffer, size_t length) {
    if (!buffer)
        return;
    base = pptr = buffer;
    eptr = base + (length ? length : strlen(buffer));
}

void cfg_pack_stream::allocate(size_t n) {
    if (buffer_allocated)
        return;
    size_t offset = (size_t)(pptr - base);
    if (base)
        n *= 2;
    if (n == 0)
        return;
    if (n > (size_t)0x7FFFFFFF)
        n = 0x7FFFFFFF; // tmalloc's limit; room() refuses anything larger
    // realloc lets a large text grow in place (no copy, no fresh pages);
    // when it fails, tmalloc's exhaustion handling takes over.
    char* grown = static_cast<char*>(base ? realloc(base, n) : nullptr);
    if (!grown) {
        grown = static_cast<char*>(tmalloc((int)n));
        if (base) {
            memcpy(grown, base, offset);
            tfree(base);
        }
    }
    base = grown;
    pptr = base + offset;
    // One byte always stays free behind the text for a terminator.
    eptr = base + n - 1;
    allocated = n;
}

void cfg_pack_stream::room(size_t k) {
    if (buffer_allocated) {
        // A caller's buffer never grows: writes stop at its end.
        return;
    }
    if (!base)
        allocate(k + 1); // a stream built with size 0: room for k and the terminator
    else if ((size_t)(eptr - pptr) < k)
        allocate(k + pcount());
    if ((size_t)(eptr - pptr) < k)
        abort(); // more than tmalloc can give: the allocator's own end
}

void cfg_pack_stream::write_grow(const char* bytes, size_t n) {
    if (!n)
        return;
    room(n);
    if ((size_t)(eptr - pptr) < n)
        n = (size_t)(eptr - pptr);
    memcpy(pptr, bytes, n);
    pptr += n;
}

void cfg_pack_stream::put_nul() {
    room(0);
    if (pptr && (pptr < eptr || !buffer_allocated))
        *pptr = '\0';
}

cfg_pack_stream& cfg_pack_stream::operator<<(const char* text) {
    if (text)
        write(text, strlen(text));
    return *this;
}

namespace {

// "00" to "99", for two digits a step.
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

[[gnu::always_inline]] inline size_t decimal_length(uint32_t u) {
    size_t n = 1;
    for (; u >= 100; u /= 100)
        n += 2;
    return n + (u >= 10);
}

// Writes the digits of u so that they end at `end`.
[[gnu::always_inline]] inline void put_decimal(char* end, uint32_t u) {
    for (; u >= 100; u /= 100) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * (u % 100), 2);
    }
    if (u >= 10)
        memcpy(end - 2, kDigitPairs + 2 * u, 2);
    else
        end[-1] = (char)('0' + u);
}

} // namespace

cfg_pack_stream& cfg_pack_stream::operator<<(int32_t v) {
    // "%d" by hand: numbers are most of a record's text.
    uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    size_t n = decimal_length(u) + (v < 0);
    if (pptr && (size_t)(eptr - pptr) >= n) {
        // Straight into the text.
        if (v < 0)
            *pptr = '-';
        put_decimal(pptr + n, u);
        pptr += n;
        return *this;
    }
    char digits[12];
    if (v < 0)
        digits[0] = '-';
    put_decimal(digits + n, u);
    write_grow(digits, n);
    return *this;
}

cfg_pack_stream& cfg_pack_stream::operator<<(uint32_t v) {
    return *this << (int32_t)v;
}

cfg_pack_stream& cfg_pack_stream::operator>>(int32_t& v) {
    // A bounded parser in place of atol: the text need not end in a NUL, and
    // both targets give the same 32 bits. Values from INT32_MIN to UINT32_MAX
    // keep their low 32 bits (4294967295 and -1 are one word); beyond that
    // they saturate.
    const char* p = pptr;
    const char* e = eptr;
    if (!p) {
        v = 0;
        return *this;
    }
    while (p < e && (*p == ' ' || *p == '\t'))
        p++;
    bool negative = false;
    if (p < e && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    int64_t value = 0;
    while (p < e && *p >= '0' && *p <= '9') {
        if (value <= (int64_t)1 << 40)
            value = value * 10 + (*p - '0');
        p++;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN)
        v = INT32_MIN;
    else if (value > (int64_t)UINT32_MAX)
        v = INT32_MAX;
    else
        v = (int32_t)(uint32_t)(int64_t)value;
    pptr = const_cast<char*>(p);
    while (pptr < eptr && ((*pptr >= '0' && *pptr <= '9') || *pptr == '-' || *pptr == '.'))
        pptr++;
    return *this;
}

cfg_pack_stream& cfg_pack_stream::operator>>(uint32_t& v) {
    int32_t s = 0;
    *this >> s;
    v = (uint32_t)s;
    return *this;
}

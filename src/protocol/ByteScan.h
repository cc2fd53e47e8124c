// Bounded forward searches of the response scanner, several bytes at a time:
// 16 with SSE2, else one machine word with bit tricks, else one by one.
//
// Every load lies inside [begin, end): a whole block is read only while it
// fits before end, and the last, partial block is read as the block that ends
// at end (its bytes before the search start are masked off), so that nothing
// before begin or from end on is ever read. A buffer shorter than one block is
// searched byte by byte.
#ifndef KESTOVA_PROTOCOL_BYTESCAN_H
#define KESTOVA_PROTOCOL_BYTESCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bytescan {

// Up to three bytes to look for (a repeated byte is fine).
struct Set {
    unsigned char a;
    unsigned char b;
    unsigned char c;
    bool has(unsigned char x) const { return x == a || x == b || x == c; }
};

inline constexpr Set set(char a) {
    return {static_cast<unsigned char>(a), static_cast<unsigned char>(a), static_cast<unsigned char>(a)};
}
inline constexpr Set set(char a, char b) {
    return {static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(b)};
}
inline constexpr Set set(char a, char b, char c) {
    return {static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c)};
}

#if defined(__SSE2__)
using Block = __m128i;
constexpr size_t kBlock = 16;
using Mask = unsigned;

inline Mask matches(const char* p, Set s) {
    const Block v = _mm_loadu_si128(reinterpret_cast<const Block*>(p));
    const Block m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s.a))),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s.b)))),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s.c))));
    return static_cast<Mask>(_mm_movemask_epi8(m));
}
// Index of the first match in a non-zero mask.
inline size_t first(Mask m) {
    return static_cast<size_t>(__builtin_ctz(m));
}
// The mask without its first n bytes (n below kBlock).
inline Mask dropFirst(Mask m, size_t n) {
    return m >> n;
}
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
using Mask = uintptr_t;
constexpr size_t kBlock = sizeof(Mask);
constexpr Mask kOnes = ~Mask(0) / 0xFF;
constexpr Mask kLow7 = kOnes * 0x7F;

// The high bit of every byte of x that is zero, and no other bit (no carry
// runs from one byte into the next, so a masked-off byte never marks another).
inline Mask zeroBytes(Mask x) {
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}
inline Mask matches(const char* p, Set s) {
    Mask v;
    memcpy(&v, p, sizeof v);
    return zeroBytes(v ^ (kOnes * s.a)) | zeroBytes(v ^ (kOnes * s.b)) | zeroBytes(v ^ (kOnes * s.c));
}
inline size_t first(Mask m) {
    return static_cast<size_t>(__builtin_ctzl(static_cast<unsigned long>(m))) / 8;
}
inline Mask dropFirst(Mask m, size_t n) {
    return m >> (n * 8);
}
#else
#define KESTOVA_BYTESCAN_BYTEWISE 1
constexpr size_t kBlock = 1;
#endif

// The first byte of [p, end) that is in s, or end when none is. begin is the
// start of the readable buffer (begin <= p <= end).
inline const char* find(const char* begin, const char* p, const char* end, Set s) {
#if !defined(KESTOVA_BYTESCAN_BYTEWISE)
    if (static_cast<size_t>(end - begin) >= kBlock) {
        for (; static_cast<size_t>(end - p) >= kBlock; p += kBlock)
            if (const Mask m = matches(p, s))
                return p + first(m);
        if (p == end)
            return end;
        // The block that ends at end, without its bytes before p.
        const char* const last = end - kBlock;
        const Mask m = dropFirst(matches(last, s), static_cast<size_t>(p - last));
        return m ? p + first(m) : end;
    }
#else
    (void)begin;
#endif
    for (; p < end; ++p)
        if (s.has(static_cast<unsigned char>(*p)))
            return p;
    return end;
}

inline char* find(char* begin, char* p, char* end, Set s) {
    return const_cast<char*>(find(static_cast<const char*>(begin), static_cast<const char*>(p),
                                  static_cast<const char*>(end), s));
}

} // namespace bytescan

#endif

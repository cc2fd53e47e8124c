// Bounded forward searches of the response scanner, several bytes at a time:
// 16 with SSE2 (every x86-64), else one machine word with bit tricks (32-bit
// x86 without SSE2), else one by one.
//
// Every load lies inside [begin, end): a whole block is read only while it
// fits before end, and the last, partial block is read as the block that ends
// at end, its bytes before the search start masked off; nothing before begin
// or from end on is ever read. A buffer shorter than one block is searched
// byte by byte.
#ifndef KESTOVA_PROTOCOL_BYTESCAN_H
#define KESTOVA_PROTOCOL_BYTESCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KESTOVA_BYTESCAN_SSE2 1
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KESTOVA_BYTESCAN_WORDS 1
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

// One byte at a time.
struct Bytes {
    static constexpr size_t kBlock = 1;
};

// The search over blocks of an implementation I: I::kBlock bytes, I::matches
// gives a mask of the bytes in the set, I::first the index of the lowest one,
// I::dropFirst the mask without its first n bytes.
template <class I>
[[gnu::always_inline]] inline const char* findIn(const char* begin, const char* p, const char* end, Set s) {
    if (static_cast<size_t>(end - begin) >= I::kBlock) {
        for (; static_cast<size_t>(end - p) >= I::kBlock; p += I::kBlock)
            if (const typename I::Mask m = I::matches(p, s))
                return p + I::first(m);
        if (p == end)
            return end;
        // The block that ends at end, without its bytes before p.
        const char* const last = end - I::kBlock;
        const typename I::Mask m = I::dropFirst(I::matches(last, s), static_cast<size_t>(p - last));
        return m ? p + I::first(m) : end;
    }
    for (; p < end; ++p)
        if (s.has(static_cast<unsigned char>(*p)))
            return p;
    return end;
}

template <> inline const char* findIn<Bytes>(const char*, const char* p, const char* end, Set s) {
    for (; p < end; ++p)
        if (s.has(static_cast<unsigned char>(*p)))
            return p;
    return end;
}

#if defined(KESTOVA_BYTESCAN_WORDS)
// One machine word with bit tricks.
struct Words {
    using Mask = uintptr_t;
    static constexpr size_t kBlock = sizeof(Mask);
    static constexpr Mask kOnes = ~Mask(0) / 0xFF;
    static constexpr Mask kLow7 = kOnes * 0x7F;

    // The high bit of every byte of x that is zero, and no other bit: no carry
    // runs from one byte into the next, so a byte masked off never marks another.
    static Mask zeroBytes(Mask x) { return ~(((x & kLow7) + kLow7) | x | kLow7); }
    static Mask matches(const char* p, Set s) {
        Mask v;
        memcpy(&v, p, sizeof v);
        return zeroBytes(v ^ (kOnes * s.a)) | zeroBytes(v ^ (kOnes * s.b)) | zeroBytes(v ^ (kOnes * s.c));
    }
    static size_t first(Mask m) {
        if constexpr (sizeof(Mask) == sizeof(unsigned long long))
            return static_cast<size_t>(__builtin_ctzll(m)) / 8;
        else
            return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m))) / 8;
    }
    static Mask dropFirst(Mask m, size_t n) { return m >> (n * 8); }
};
#endif

#if defined(KESTOVA_BYTESCAN_SSE2)
// 16 bytes with SSE2.
struct Sse2 {
    using Mask = unsigned;
    static constexpr size_t kBlock = 16;

    static Mask matches(const char* p, Set s) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s.a)));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s.b))));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s.c))));
        return static_cast<Mask>(_mm_movemask_epi8(m));
    }
    static size_t first(Mask m) { return static_cast<size_t>(__builtin_ctz(m)); }
    static Mask dropFirst(Mask m, size_t n) { return m >> n; }
};
using Best = Sse2;

// N * 16 bytes loaded at once, for the masks of several bytes over the same
// text: bit i of a mask stands for byte i.
template <size_t N> struct Wide {
    static_assert(N == 2 || N == 4);
    using Mask = std::conditional_t<N == 2, uint32_t, uint64_t>;
    static constexpr size_t kBytes = 16 * N;
    __m128i v[N];

    explicit Wide(const char* p) {
        v[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        v[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        if constexpr (N == 4) {
            v[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            v[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        }
    }
    Mask of(char c) const {
        const __m128i k = _mm_set1_epi8(c);
        auto part = [&k](__m128i x) {
            return static_cast<Mask>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, k))));
        };
        Mask m = part(v[0]) | part(v[1]) << 16;
        if constexpr (N == 4)
            m |= part(v[2]) << 32 | part(v[3]) << 48;
        return m;
    }
    // The bits of the bytes before position n (n below kBytes).
    static Mask below(size_t n) { return (Mask(1) << n) - 1; }
    static size_t first(Mask m) {
        if constexpr (N == 2)
            return static_cast<size_t>(__builtin_ctz(m));
        else
            return static_cast<size_t>(__builtin_ctzll(m));
    }
};
#elif defined(KESTOVA_BYTESCAN_WORDS)
using Best = Words;
#else
using Best = Bytes;
#endif

// The first byte of [p, end) that is in s, or end when none is. begin is the
// start of the readable buffer (begin <= p <= end).
inline const char* find(const char* begin, const char* p, const char* end, Set s) {
    return findIn<Best>(begin, p, end, s);
}

inline char* find(char* begin, char* p, char* end, Set s) {
    return const_cast<char*>(findIn<Best>(begin, p, end, s));
}

} // namespace bytescan

#endif

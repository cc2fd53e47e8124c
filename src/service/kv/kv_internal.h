// Helpers shared by the key-value list sources: bounds-checked reading of
// outside bytes, big-endian writing, and the nesting bound of every reader.
#ifndef KESTOVA_SERVICE_KV_INTERNAL_H
#define KESTOVA_SERVICE_KV_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kestova/kvlist.h"
#include "service/base/zero_byte.h"
#include "service/kv/kv_arena.h"

namespace kestova::kv {

// The t allocators' retry-or-abort policy for the library's own blocks, whose
// sizes it computes: never null; a size no int can hold is out of memory as
// well. (tmalloc itself refuses a negative length with null: a caller's
// mistake, not a request.)
void* kv_alloc(size_t bytes);

// A list holds at most kMaxDepth levels of lists below it, the outermost list
// being at depth 0. Every reader of outside data refuses deeper nesting, so
// that no input can drive recursion without end; every writer and every walk
// over nested lists refuses it as well, so that what the library writes it
// can read back and no list built in memory, however deep, can exhaust the
// stack. Only freeing takes any depth.
constexpr int kMaxDepth = 32;

inline bool too_deep(int depth) {
    return depth > kMaxDepth;
}

// The level of the recursive walk over nested lists running on this thread,
// for walks that recurse through the public functions (copying a list copies
// its nested lists): each call holds one for its list, the outermost list
// being level 1 (depth 0). too_deep() is the older walks' bound, which stops
// one level short of kMaxDepth (their 33rd list is left empty).
class KvWalkLevel {
public:
    KvWalkLevel() { ++level_; }
    ~KvWalkLevel() { --level_; }
    KvWalkLevel(const KvWalkLevel&) = delete;
    KvWalkLevel& operator=(const KvWalkLevel&) = delete;
    bool too_deep() const { return level_ > kMaxDepth; }
    int depth() const { return level_ - 1; }

private:
    static inline thread_local int level_ = 0;
};

// What an add that puts a list under a List pair of `list` finds: the list may
// go in, or it is the list itself or holds it (the list would then hold
// itself: no walk over it would end, and freeing it would free a list twice),
// or it is so deep that the list it goes into would be deeper than kMaxDepth.
enum class Admit { kOk, kCycle, kTooDeep };

// A reader that never moves past `end` and refuses any field that would.
struct ByteReader {
    const uint8_t* p;
    const uint8_t* end;

    size_t left() const { return (size_t)(end - p); }
    bool u8(uint32_t& v) {
        if (left() < 1)
            return false;
        v = *p++;
        return true;
    }
    bool u16(uint32_t& v) {
        if (left() < 2)
            return false;
        v = (uint32_t)p[0] << 8 | p[1];
        p += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4)
            return false;
        v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        p += 4;
        return true;
    }
    bool take(size_t n, const uint8_t*& out) {
        if (left() < n)
            return false;
        out = p;
        p += n;
        return true;
    }
};

inline uint8_t* put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return p + 2;
}

inline uint8_t* put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return p + 4;
}

// How a pair's key and value sit in memory, recorded when the pair is made so
// that freeing never has to guess it from where the blocks happen to lie.
enum class PairLayout : uint32_t {
    kApart = 0,    // key and value are blocks of their own
    kOneBlock = 1, // the value, then the key, follow the record in its block
    kArena = 2,    // as kOneBlock, in a block carved from a reader's chunk
};

// A TKVList pair as the library allocates it (the block the "kvpair" pool
// hands out); callers only ever see the public record at its start.
struct TKVPairBlock {
    TKVPair pair;
    KvChunk* chunk;     // kArena: the chunk the block was carved from
    const char* key_at; // where the key was put, with room for `klen` + 1
    uint32_t klen;      // bytes; callers may write the key, so see key_length
    PairLayout layout;
};

using gservice::has_zero_byte;

// True when none of the `n` bytes at `s` is a NUL; reads only those bytes.
inline bool no_nul_in(const char* s, size_t n) {
    if (n >= 8) {
        uint64_t w;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            memcpy(&w, s + i, 8);
            if (has_zero_byte(w))
                return false;
        }
        memcpy(&w, s + n - 8, 8);
        return !has_zero_byte(w);
    }
    if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        return !has_zero_byte(a) && !has_zero_byte(b);
    }
    for (size_t i = 0; i < n; i++)
        if (!s[i])
            return false;
    return true;
}

// The length of a text whose length was recorded as `n` when it was stored at
// `at`: the record is used only while the text is still there and still that
// long (a caller may have shortened it in place or put another in its stead).
inline size_t recorded_strlen(const char* s, const char* at, size_t n) {
    if (s == at && s[n] == 0 && no_nul_in(s, n))
        return n;
    return strlen(s);
}

inline size_t tkv_key_length(const TKVPair* p) {
    const auto* b = reinterpret_cast<const TKVPairBlock*>(p);
    return recorded_strlen(p->key, b->key_at, b->klen);
}

// Copies a text recorded as `n` bytes long and its NUL, checking that as it
// goes: the `n` bytes hold no NUL and the byte after them is one. Reads and
// writes only those `n` + 1 bytes; false (with some bytes copied) otherwise.
[[gnu::always_inline]] inline bool copy_text_nul(void* dst, const void* src, size_t n) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    if (s[n] != 0)
        return false;
    if (n >= 8 && n <= 16) {
        // Two words, overlapping when shorter than 16: the most common texts.
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        if (has_zero_byte(a) || has_zero_byte(b))
            return false;
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n > 16) {
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        for (size_t i = 0;; i += 16) {
            // The last 16 bytes overlap those before them.
            size_t at = i + 16 < n ? i : n - 16;
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))
                return false;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + at), v);
            if (at + 16 == n)
                break;
        }
#else
        uint64_t w;
        for (size_t i = 0;; i += 8) {
            size_t at = i + 8 < n ? i : n - 8;
            memcpy(&w, s + at, 8);
            if (has_zero_byte(w))
                return false;
            memcpy(d + at, &w, 8);
            if (at + 8 == n)
                break;
        }
#endif
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        if (has_zero_byte(a) || has_zero_byte(b))
            return false;
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; i++) {
            if (!s[i])
                return false;
            d[i] = s[i];
        }
    }
    d[n] = 0;
    return true;
}

// Copies a few bytes without a call; longer runs go to memcpy.
inline void copy_bytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    if (n > 16) {
        memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    }
}

// copy_bytes for the readers, made part of their loops: texts of 17 to 32
// bytes (with their NUL) are common keys and values there, moved as two 16-byte
// words, overlapping when shorter than 32.
[[gnu::always_inline]] inline void copy_read(void* dst, const void* src, size_t n) {
    if (n > 16 && n <= 32) {
        auto* d = static_cast<char*>(dst);
        const auto* s = static_cast<const char*>(src);
        char a[16], b[16];
        memcpy(a, s, 16);
        memcpy(b, s + n - 16, 16);
        memcpy(d, a, 16);
        memcpy(d + n - 16, b, 16);
    } else if (n >= 8 && n <= 16) {
        auto* d = static_cast<char*>(dst);
        const auto* s = static_cast<const char*>(src);
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else {
        copy_bytes(dst, src, n);
    }
}

// TKVList internals used by the XKVList packer, the text forms and the printers.
// `arena`, when given, is where the pair is carved from while the pools are off.
TKVPair* tkv_new_pair(TKVList* list, const char* key, size_t klen, TKVType type, const void* val, int len,
                      KvArena* arena = nullptr);
// Appends a List pair that adopts `nested`; any key, the empty one included.
// False (the caller keeps `nested`) for a key the packed form cannot hold.
bool tkv_adopt_list(TKVList* list, const char* key, size_t klen, TKVList* nested);
TKVList* tkv_unpack(const uint8_t* buf, size_t len, int depth);
// Whether `value` may go under a List pair of `list` (null: of a pair not yet
// in a list). `adopt`: the add keeps `value` itself; a copying add copies the
// list before it goes in, so copying a list into itself is fine.
Admit tkv_admit(const TKVList* list, const TKVList* value, bool adopt);
// Prints the refusal of a list an add did not take, for the add `who`.
void kv_refused_list(const char* who, const char* key, Admit why);
size_t wcslen16(const wchar_t* s, bool* wide);

} // namespace kestova::kv

#endif

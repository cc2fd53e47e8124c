// Helpers shared by the key-value list sources: bounds-checked reading of
// outside bytes, big-endian writing, and the nesting bound of every reader.
#ifndef KESTOVA_SERVICE_KV_INTERNAL_H
#define KESTOVA_SERVICE_KV_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kestova/kvlist.h"

namespace kestova::kv {

// Nested lists deeper than this are refused by every reader of outside data,
// so that no input can drive recursion without end.
constexpr int kMaxDepth = 32;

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
};

// A TKVList pair as the library allocates it (the block the "kvpair" pool
// hands out); callers only ever see the public record at its start.
struct TKVPairBlock {
    TKVPair pair;
    PairLayout layout;
};

// TKVList internals used by the XKVList packer, the text forms and the printers.
TKVPair* tkv_new_pair(TKVList* list, const char* key, size_t klen, TKVType type, const void* val, int len);
// Appends a List pair that adopts `nested`; any key, the empty one included.
// False (the caller keeps `nested`) for a key the packed form cannot hold.
bool tkv_adopt_list(TKVList* list, const char* key, size_t klen, TKVList* nested);
TKVList* tkv_unpack(const uint8_t* buf, size_t len, int depth);
size_t wcslen16(const wchar_t* s, bool* wide);

} // namespace kestova::kv

#endif

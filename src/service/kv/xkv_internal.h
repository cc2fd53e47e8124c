// XKVList internals shared by the list, its packed forms and its text forms.
#ifndef KESTOVA_SERVICE_KV_XKV_INTERNAL_H
#define KESTOVA_SERVICE_KV_XKV_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kestova/kvlist.h"
#include "service/kv/kv_internal.h"

namespace kestova::kv {

constexpr int kFmtMask = 0x3F0000;
constexpr int kPackedBit = 0x200000;
constexpr int kKeyText = 0;
constexpr int kKeyInt = 1;
// Every pair the library makes sits in a block that starts with an
// XKVPairHead: the chunk of a carved block (null for a block of its own), and
// the lengths of the key and of an inline String value as they were stored
// (callers may write into both, so see xkey_length). The block holds, after
// the record, an inline String value (`str_len` bytes and a NUL) unless
// `str_len` is kNotInline, then the key (`klen` bytes and a NUL). The public
// type_flags holds only the caller-visible bits; what the library needs to
// know of a block lives here, so a caller writing type_flags changes nothing
// of how the pair is freed.
constexpr uint32_t kNotInline = 0xFFFFFFFFu;
struct alignas(8) XKVPairHead {
    KvChunk* chunk;
    uint32_t klen;
    uint32_t str_len;
};

inline XKVPairHead* xhead(const XKVPair* p) {
    return reinterpret_cast<XKVPairHead*>(const_cast<char*>(reinterpret_cast<const char*>(p)) -
                                          sizeof(XKVPairHead));
}
// Where the library put a headed pair's inline String value and its key.
inline const char* xstr_at(const XKVPair* p) {
    return reinterpret_cast<const char*>(p + 1);
}
// Whether the pair's String value lives in its own block (not freed alone).
inline bool xinline(const XKVPair* p) {
    return xhead(p)->str_len != kNotInline;
}
inline bool xcarved(const XKVPair* p) {
    return xhead(p)->chunk != nullptr;
}
inline const char* xkey_at(const XKVPair* p) {
    return xstr_at(p) + (xinline(p) ? (size_t)xhead(p)->str_len + 1 : 0);
}
inline size_t xkey_length(const XKVPair* p) {
    return recorded_strlen(p->key.s, xkey_at(p), xhead(p)->klen);
}
// The length of a String value (0 for none).
inline size_t xstr_length(const XKVPair* p) {
    if (!p->value.str)
        return 0;
    if (xinline(p))
        return recorded_strlen(p->value.str, xstr_at(p), xhead(p)->str_len);
    return strlen(p->value.str);
}
// Bounds of the same lengths, for the size pass: a recorded length is never
// below the text's length while the text is where it was put, since a text
// written in place can only have been shortened.
inline size_t xkey_bound(const XKVPair* p) {
    if (p->key.s == xkey_at(p))
        return xhead(p)->klen;
    return strlen(p->key.s);
}
inline size_t xstr_bound(const XKVPair* p) {
    if (!p->value.str)
        return 0;
    if (xinline(p) && p->value.str == xstr_at(p))
        return xhead(p)->str_len;
    return strlen(p->value.str);
}

inline int xtype(const XKVPair* p) {
    return p->type_flags & 0xF;
}
inline int xkind(const XKVPair* p) {
    return (p->type_flags >> 4) & 0x7;
}
inline int xutype(const XKVPair* p) {
    return (p->type_flags >> 8) & 0xFF;
}
inline bool xpacked(const XKVList* l) {
    return (l->flags & kPackedBit) != 0;
}

int xkvl_verify_fmt(int fmt);
// Reads a packed list into pairs; 1, or -1 with the list left packed and unchanged.
int xkvl_unpack(XKVList* list, bool should_free_buffer);
// Unpacks a packed list for an operation that needs its pairs; true when it has them.
inline bool xkvl_ready(XKVList* list) {
    return !xpacked(list) || xkvl_unpack(list, true) == 1;
}

// `vspace` reserves room for a String value of `vspace` - 1 bytes and its NUL
// in the pair's own block, right after the record (the value then sits at
// `pair + 1`), and marks it so; the maker writes the value there.
// `arena`, when given, is where the block is carved from.
inline XKVPair* xkv_new_pair(const char* key, size_t klen, int type, int utype, size_t vspace = 0,
                             KvArena* arena = nullptr);
inline XKVPair* xkv_new_ipair(int32_t id, int type, int utype, size_t vspace = 0, KvArena* arena = nullptr);
// A String pair holding a copy of `value` in its own block; null key = empty.
XKVPair* xkv_string_pair(const char* key, bool intkey, int32_t id, int utype, const char* value);
inline char* xkv_inline_value(XKVPair* p) {
    return reinterpret_cast<char*>(p + 1);
}
void xkv_append(XKVList* list, XKVPair* pair);
void xkv_free_value(XKVPair* pair);
// Gives back the pair's block itself (its value freed already).
void xkv_free_block(XKVPair* pair);
// Whether the pair's value holds blocks of its own to free.
inline bool xkv_owns_value(const XKVPair* p) {
    switch (xtype(p)) {
    case XKVTypeString:
        return !xinline(p);
    case XKVTypeBinary:
    case XKVTypeList:
    case XKVTypeUnicode:
        return true;
    default:
        return false;
    }
}

// A headed block for a pair and `body` bytes after its record, the head set
// from the lengths given (`str_len` kNotInline for no inline value): carved
// from `arena` when given and it has room, else a block of its own. The record
// itself is left for the caller to fill.
[[gnu::always_inline]] inline XKVPair* xkv_alloc_block(size_t body, uint32_t klen, uint32_t str_len,
                                                       KvArena* arena) {
    size_t need = sizeof(XKVPairHead) + sizeof(XKVPair) + body;
    KvChunk* chunk = nullptr;
    void* raw = arena ? arena->alloc(need, chunk) : nullptr;
    if (!raw) {
        raw = kv_alloc(need);
        chunk = nullptr;
    }
    auto* h = static_cast<XKVPairHead*>(raw);
    h->chunk = chunk;
    h->klen = klen;
    h->str_len = str_len;
    return reinterpret_cast<XKVPair*>(h + 1);
}

// A zeroed record in a headed block (see xkv_alloc_block); `vspace` is the
// room of an inline String value with its NUL (0 for none), `klen` the key's
// length, `flags` the public type_flags.
inline XKVPair* xkv_new_block(size_t body, size_t vspace, uint32_t klen, int flags, KvArena* arena) {
    XKVPair* p = xkv_alloc_block(body, klen, vspace ? (uint32_t)(vspace - 1) : kNotInline, arena);
    memset(p, 0, sizeof *p);
    p->type_flags = flags;
    return p;
}

inline XKVPair* xkv_new_pair(const char* key, size_t klen, int type, int utype, size_t vspace,
                             KvArena* arena) {
    XKVPair* p = xkv_new_block(vspace + klen + 1, vspace, (uint32_t)klen,
                               (type & 0xF) | kKeyText << 4 | (utype & 0xFF) << 8, arena);
    char* k = reinterpret_cast<char*>(p + 1) + vspace;
    copy_bytes(k, key, klen);
    k[klen] = 0;
    p->key.s = k;
    return p;
}

inline XKVPair* xkv_new_ipair(int32_t id, int type, int utype, size_t vspace, KvArena* arena) {
    XKVPair* p =
        xkv_new_block(vspace, vspace, 0, (type & 0xF) | kKeyInt << 4 | (utype & 0xFF) << 8, arena);
    p->key.i = id;
    return p;
}

XKVList* xkv_new_list(int flags);

} // namespace kestova::kv

#endif

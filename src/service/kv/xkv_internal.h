// XKVList internals shared by the list, its packed forms and its text forms.
#ifndef KESTOVA_SERVICE_KV_XKV_INTERNAL_H
#define KESTOVA_SERVICE_KV_XKV_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kestova/kvlist.h"

namespace kestova::kv {

constexpr int kFmtMask = 0x3F0000;
constexpr int kPackedBit = 0x200000;
constexpr int kKeyText = 0;
constexpr int kKeyInt = 1;
// type_flags bit, the library's own: the String value lives in the pair's
// block (made with room for it), so it is not freed on its own.
constexpr int kInlineValue = 1 << 16;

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

// `vspace` reserves room for a String value in the pair's own block, right
// after the record (the value then sits at `pair + 1`), and marks it so.
XKVPair* xkv_new_pair(const char* key, size_t klen, int type, int utype, size_t vspace = 0);
XKVPair* xkv_new_ipair(int32_t id, int type, int utype, size_t vspace = 0);
inline char* xkv_inline_value(XKVPair* p) {
    return reinterpret_cast<char*>(p + 1);
}
void xkv_append(XKVList* list, XKVPair* pair);
void xkv_free_value(XKVPair* pair);
XKVList* xkv_new_list(int flags);

} // namespace kestova::kv

#endif

// The two packed forms of an XKVList: the compact form (C5 60, pairs with
// variable-length integers, ED) and the TKVList form, their sizes, writers and
// the lazy reader every list operation relies on.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "service/format/gsprintf.h"
#include "service/kv/kv_internal.h"
#include "service/kv/tkv_form.h"
#include "service/kv/xkv_internal.h"

using namespace kestova::kv;

namespace {

constexpr uint8_t kHead0 = 0xC5, kHead1 = 0x60, kEnd = 0xED;
// Room for the VLP length, the longest "%.16g" text and its NUL.
constexpr int kFloatAllowance = 32;

// ---- VLP numbers: 7-bit groups, most significant first, bit 7 on the last.

int VLPsize(int64_t v) {
    if (v < 0)
        return 1 + VLPsize(-v);
    if (v <= 126)
        return 1;
    if (v <= 0x3FFF)
        return 2;
    if (v <= 0x1FFFFF)
        return 3;
    if (v <= 0xFFFFFFF)
        return 4;
    return 5;
}

// The pairs most lists hold: a text-keyed String (its value inline) or Int
// without a user type; 0 for any other.
constexpr int kCommonString = 1;
constexpr int kCommonInt = 2;
inline int common_kind(const XKVPair* p) {
    int f = p->type_flags;
    if (f == XKVTypeString)
        return xinline(p) ? kCommonString : 0;
    if (f == XKVTypeInt)
        return xinline(p) ? 0 : kCommonInt;
    return 0;
}

// The common one-group case without a call.
inline int vlp_size(int64_t v) {
    return (uint64_t)v <= 126 ? 1 : VLPsize(v);
}

// Writes v in exactly `width` bytes (leading 00 groups pad a wider field).
uint8_t* putVLPw(uint8_t* p, int64_t v, int width) {
    if (v < 0) {
        *p++ = 0xFF;
        v = -v;
        width--;
    }
    for (int i = width - 1; i >= 0; i--) {
        uint8_t g = (uint8_t)((v >> (7 * i)) & 0x7F);
        *p++ = i == 0 ? (uint8_t)(g | 0x80) : g;
    }
    return p;
}

// Writes v (0 to 2^35 - 1) in the fewest groups; `o` has room for five.
inline uint8_t* putVLPshort(uint8_t* o, uint64_t v) {
    if (v <= 126) {
        *o = (uint8_t)(v | 0x80);
        return o + 1;
    }
    int width = v <= 0x3FFF ? 2 : v <= 0x1FFFFF ? 3 : v <= 0xFFFFFFF ? 4 : 5;
    for (int i = width - 1; i > 0; i--)
        *o++ = (uint8_t)((v >> (7 * i)) & 0x7F);
    *o = (uint8_t)((v & 0x7F) | 0x80);
    return o + 1;
}

uint8_t* putVLP(uint8_t* p, const uint8_t* end, int64_t v) {
    // Most numbers fit in five groups: no size pass, one check.
    if (p && end - p >= 6 && v > -((int64_t)1 << 35) && v < ((int64_t)1 << 35)) {
        if (v < 0) {
            *p++ = 0xFF;
            v = -v;
        }
        return putVLPshort(p, (uint64_t)v);
    }
    int n = VLPsize(v);
    if (!p || end - p < n)
        return nullptr;
    return putVLPw(p, v, n);
}

// Reads one VLP number; at most five significant groups, never past the end.
bool getVLPgroups(ByteReader& r, int64_t& out) {
    uint32_t b;
    if (!r.u8(b))
        return false;
    bool negative = b == 0xFF;
    if (negative && !r.u8(b))
        return false;
    if (b == 0xFF)
        return false; // FF alone never ends a number
    int64_t v = 0;
    int groups = 0;
    for (;;) {
        if (v != 0 || (b & 0x7F) != 0)
            groups++;
        if (groups > 5)
            return false;
        v = v << 7 | (b & 0x7F);
        if (b & 0x80)
            break;
        if (!r.u8(b))
            return false;
    }
    out = negative ? -v : v;
    return true;
}

// Most numbers are one group, read here without a call.
// Most numbers are one group, and most of the rest two or three: those are
// read here without a call.
[[gnu::always_inline]] inline bool getVLP(ByteReader& r, int64_t& out) {
    size_t left = r.left();
    if (left >= 3) {
        uint32_t b0 = r.p[0], b1 = r.p[1], b2 = r.p[2];
        if (b0 & 0x80) {
            if (b0 != 0xFF) {
                out = b0 & 0x7F;
                r.p += 1;
                return true;
            }
        } else if (b1 & 0x80) {
            out = (int64_t)(b0 << 7 | (b1 & 0x7F));
            r.p += 2;
            return true;
        } else if (b2 & 0x80) {
            out = (int64_t)(b0 << 14 | b1 << 7 | (b2 & 0x7F));
            r.p += 3;
            return true;
        }
    } else if (left > 0 && (*r.p & 0x80) && *r.p != 0xFF) {
        out = *r.p++ & 0x7F;
        return true;
    }
    return getVLPgroups(r, out);
}

[[gnu::always_inline]] inline bool getLength(ByteReader& r, size_t extra, uint32_t& len) {
    int64_t v;
    if (!getVLP(r, v) || v < 0 || v > INT_MAX || (uint64_t)v + extra > r.left())
        return false;
    len = (uint32_t)v;
    return true;
}

[[gnu::always_inline]] inline bool getInt32(ByteReader& r, int32_t& out) {
    int64_t v;
    if (!getVLP(r, v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = (int32_t)v;
    return true;
}

XKVList* packed_copy(const uint8_t* bytes, size_t n, int fmt) {
    XKVList* l = xkv_new_list(fmt);
    size_t size = n < 6 ? 6 : n;
    l->buf = static_cast<unsigned char*>(kv_alloc(size));
    if (n)
        memcpy(l->buf, bytes, n);
    l->u.pkd.size = (intptr_t)size;
    l->u.pkd.len = (intptr_t)n;
    return l;
}

void free_pairs(XKVList* tmp) {
    tmp->flags = XKVL_FMT_UNPACKED;
    XKVListDeleteAll(tmp);
}

bool read_tform(const uint8_t* buf, size_t len, XKVList* out, int depth, XKVList* owner, KvArena* arena);

// Links a pair read into `out` and marks it as `owner`'s: the list being
// unpacked, so that no second pass over the pairs is needed once they are in.
void append_read(XKVList* out, XKVList* owner, XKVPair* p) {
    xkv_append(out, p);
    p->list = owner;
}

// Reads the key and value of a text-keyed String or Int pair without a user
// type (the type byte read already) and links the pair to `out`, as `owner`'s.
[[gnu::always_inline]] inline bool read_common(ByteReader& r, int vtype, XKVList* out, XKVList* owner,
                                               KvArena* arena) {
    uint32_t klen, n = 0;
    const uint8_t *key, *v = nullptr;
    int32_t iv = 0;
    if (!getLength(r, 1, klen) || !r.take(klen + 1, key) || key[klen] != 0)
        return false;
    if (vtype == XKVTypeString) {
        if (!getLength(r, 1, n) || !r.take(n + 1, v) || v[n] != 0)
            return false;
    } else if (!getInt32(r, iv)) {
        return false;
    }
    size_t vspace = vtype == XKVTypeString ? (size_t)n + 1 : 0;
    int flags = vtype;
    XKVPair* p = xkv_alloc_block(vspace + klen + 1, klen, vspace ? n : kNotInline, arena);
    char* body = reinterpret_cast<char*>(p + 1);
    XKVPair* tail = out->u.unp.tail;
    p->prev = tail;
    p->next = nullptr;
    p->list = owner;
    p->type_flags = flags;
    memset(&p->value, 0, sizeof p->value);
    if (vspace) {
        copy_read(body, v, vspace);
        p->value.str = body;
    } else {
        p->value.i = iv;
    }
    char* k = body + vspace;
    copy_read(k, key, klen + 1);
    p->key.s = k;
    if (tail)
        tail->next = p;
    else
        out->u.unp.head = p;
    out->u.unp.tail = p;
    return true;
}

// Reads (into `out`, or only checks when it is null) the compact form; the
// pairs read name `owner` as their list.
bool read_xform(const uint8_t* buf, size_t len, XKVList* out, int depth, XKVList* owner, KvArena* arena) {
    if (depth > kMaxDepth || len < 2 || buf[0] != kHead0 || buf[1] != kHead1)
        return false;
    ByteReader r{buf + 2, buf + len};
    while (r.left() > 0 && *r.p != kEnd) {
        uint32_t t, ut = 0;
        r.u8(t);
        int vtype = (int)(t & 0xF), kind = (int)((t >> 4) & 7);
        if (vtype > XKVTypeFloat || kind > kKeyInt)
            return false;
        if (out && (t & 0xF0) == 0 && (vtype == XKVTypeString || vtype == XKVTypeInt)) {
            // A text-keyed String or Int without a user type, as most lists
            // hold: made in one piece, the same checks as below.
            if (!read_common(r, vtype, out, owner, arena))
                return false;
            continue;
        }
        if ((t & 0x80) && !r.u8(ut))
            return false;
        const uint8_t* key = nullptr;
        uint32_t klen = 0;
        int32_t id = 0;
        if (kind == kKeyText) {
            if (!getLength(r, 1, klen) || !r.take(klen + 1, key) || key[klen] != 0)
                return false;
        } else if (!getInt32(r, id)) {
            return false;
        }
        XKVPair* p = nullptr;
        auto make = [&](size_t vspace) {
            return kind == kKeyText ? xkv_new_pair((const char*)key, klen, vtype, (int)ut, vspace, arena)
                                    : xkv_new_ipair(id, vtype, (int)ut, vspace, arena);
        };
        if (out && vtype != XKVTypeString)
            p = make(0);
        bool ok = true;
        uint32_t n = 0;
        const uint8_t* v = nullptr;
        switch (vtype) {
        case XKVTypeString:
            // The text goes into the pair's own block: one allocation per pair.
            ok = getLength(r, 1, n) && r.take(n + 1, v) && v[n] == 0;
            if (ok && out) {
                p = make(n + 1);
                p->value.str = xkv_inline_value(p);
                copy_bytes(p->value.str, v, n + 1);
            }
            break;
        case XKVTypeInt:
            ok = getInt32(r, id);
            if (ok && p)
                p->value.i = id;
            break;
        case XKVTypeBinary:
            ok = getLength(r, 0, n) && r.take(n, v);
            if (ok && p) {
                p->value.bin.data = static_cast<unsigned char*>(tmemdup(v, (int)n));
                p->value.bin.len = (int32_t)n;
            }
            break;
        case XKVTypeList:
            ok = getLength(r, 0, n) && r.take(n, v) && read_xform(v, n, nullptr, depth + 1, nullptr, nullptr);
            if (ok && p)
                p->value.lst = packed_copy(v, n, XKVL_FMT_XKVLIST);
            break;
        case XKVTypeEmpty:
            break;
        case XKVTypeUnicode:
            ok = getLength(r, 0, n) && n % 2 == 0 && r.take(n, v);
            if (ok && p) {
                auto* w = static_cast<wchar_t*>(kv_alloc(((size_t)n / 2 + 1) * sizeof(wchar_t)));
                for (uint32_t i = 0; i < n / 2; i++)
                    w[i] = (wchar_t)((uint32_t)v[2 * i] << 8 | v[2 * i + 1]);
                w[n / 2] = 0;
                p->value.wstr = w;
            }
            break;
        case XKVTypeLong:
            ok = r.take(8, v);
            if (ok && p) {
                uint64_t x = 0;
                for (int i = 0; i < 8; i++)
                    x = x << 8 | v[i];
                p->value.l64 = x;
            }
            break;
        case XKVTypeFloat:
            ok = getLength(r, 1, n) && r.take(n + 1, v) && v[n] == 0;
            if (ok && p)
                p->value.dbl = strtod((const char*)v, nullptr);
            break;
        default:
            ok = false;
        }
        if (!ok) {
            if (p)
                XKVPairFree(p);
            return false;
        }
        if (p)
            append_read(out, owner, p);
    }
    // The end byte, or the end of the bytes between pairs, ends the list well.
    return true;
}

// The TKVList form as an XKVList reads it: stricter than TKVList itself, the
// total must match, exactly `count` pairs must end exactly at the end, and no
// type is skipped.
bool read_tform(const uint8_t* buf, size_t len, XKVList* out, int depth, XKVList* owner, KvArena* arena) {
    if (depth > kMaxDepth || len < 4)
        return false;
    TkvReader rd(buf, len);
    if (!(rd.total() == len || (rd.total() == 0 && len > 0xFFFF)))
        return false;
    TkvRawPair rp;
    TkvReader::Step step;
    while ((step = rd.next(rp)) == TkvReader::kPair) {
        int ttype = (int)rp.type;
        if ((rp.type_byte & 0x70) || ttype > KVTypeUnicode)
            return false;
        if (ttype == KVTypeList && !read_tform(rp.val, rp.vlen, nullptr, depth + 1, nullptr, nullptr))
            return false;
        if (!out)
            continue;
        const uint8_t* v = rp.val;
        uint32_t vlen = rp.vlen;
        int vtype = ttype == KVTypeUnicode ? XKVTypeUnicode : ttype;
        XKVPair* p =
            xkv_new_pair((const char*)rp.key, rp.klen, vtype, 0, ttype == KVTypeString ? vlen + 1 : 0, arena);
        switch (ttype) {
        case KVTypeString:
            p->value.str = xkv_inline_value(p);
            copy_bytes(p->value.str, v, vlen);
            p->value.str[vlen] = 0;
            break;
        case KVTypeInt:
            p->value.i = tkv_int_of(v);
            break;
        case KVTypeBinary:
            p->value.bin.data = static_cast<unsigned char*>(tmemdup(v, (int)vlen));
            p->value.bin.len = (int32_t)vlen;
            break;
        case KVTypeList:
            p->value.lst = packed_copy(v, vlen, XKVL_FMT_TKVLIST);
            break;
        default: {
            auto* w = static_cast<wchar_t*>(kv_alloc(((size_t)vlen / 2 + 1) * sizeof(wchar_t)));
            for (uint32_t k = 0; k < vlen / 2; k++)
                w[k] = (wchar_t)((uint32_t)v[2 * k] << 8 | v[2 * k + 1]);
            w[vlen / 2] = 0;
            p->value.wstr = w;
        }
        }
        append_read(out, owner, p);
    }
    return step == TkvReader::kEnd && rd.read() == rd.count() && rd.left() == 0;
}

// ---- sizes: upper bounds of what the writers write.

bool bring_to(XKVList* l, int fmt) {
    // A list packed in the other form is read back into pairs first.
    if (xpacked(l) && l->flags != fmt)
        return xkvl_unpack(l, true) == 1;
    return true;
}

bool has_wide(const wchar_t* w) {
    bool wide;
    wcslen16(w, &wide);
    return wide;
}

// The bytes a common pair (see common_kind) takes when its texts are where
// they were put, so that the recorded lengths bound them; -1 for any other.
inline int64_t common_xsize(const XKVPair* p) {
    int common = common_kind(p);
    const char* body = reinterpret_cast<const char*>(p + 1);
    const XKVPairHead* h = xhead(p);
    if (common == kCommonString) {
        int64_t k = h->klen, sl = h->str_len;
        if (p->value.str != body || p->key.s != body + sl + 1)
            return -1;
        return (k | sl) <= 126 ? 5 + k + sl : 3 + VLPsize(k) + k + VLPsize(sl) + sl;
    }
    if (common == kCommonInt && p->key.s == body)
        return 2 + vlp_size(h->klen) + h->klen + vlp_size(p->value.i);
    return -1;
}

// The run of common pairs that ends the list, counted from the tail: the
// writer then walks from the head and finds the pairs counted last still in
// the cache. Returns the first pair of the run (null for none) and its bytes
// in `size`. Each step back checks the link forward, so the run is exactly
// what a walk from that pair reaches; a caller's links that do not read the
// same both ways end the run there.
const XKVPair* common_tail(const XKVList* l, int64_t& size) {
    const XKVPair* q = l->u.unp.tail;
    if (!q || q->next)
        return nullptr;
    const XKVPair* first = nullptr;
    int64_t n = 0;
    for (;;) {
        int64_t c = common_xsize(q);
        if (c < 0)
            break;
        n += c;
        if (n > INT_MAX)
            return nullptr; // left to the walk from the head
        first = q;
        const XKVPair* p = q->prev;
        if (!p || p->next != q)
            break;
        q = p;
    }
    size = n;
    return first;
}

// A nested list already packed in the form being written is copied as it is:
// its bytes are checked first with the reader, from the depth they go to, so
// that no bytes go out that the reader would refuse (a list the caller added
// may hold anything, and may sit deeper than where it was read).
bool nested_bytes_fit(const XKVList* l, int depth) {
    if (depth == 0)
        return true; // the list's own bytes are copied as they are
    size_t len = (size_t)l->u.pkd.len;
    return l->flags == XKVL_FMT_XKVLIST ? read_xform(l->buf, len, nullptr, depth, nullptr, nullptr)
                                        : read_tform(l->buf, len, nullptr, depth, nullptr, nullptr);
}

// Sizes and writers take the depth of the list they are given: a list nested
// deeper than the bound has no packed form (-1, or null from the writer).
int64_t xsize(XKVList* l, int depth) {
    if (too_deep(depth) || !bring_to(l, XKVL_FMT_XKVLIST))
        return -1;
    if (xpacked(l))
        return nested_bytes_fit(l, depth) ? l->u.pkd.len : -1;
    int64_t tail_size = 0;
    const XKVPair* tail_run = common_tail(l, tail_size);
    int64_t n = 3;
    XKVPair* p = l->u.unp.head;
    for (; p && p != tail_run; p = p->next) {
        int64_t c = common_xsize(p);
        if (c >= 0) {
            n += c;
            if (n > INT_MAX)
                return -1;
            continue;
        }
        n += 1 + (xutype(p) ? 1 : 0);
        if (xkind(p) == kKeyText) {
            int64_t k = (int64_t)xkey_bound(p);
            n += VLPsize(k) + k + 1;
        } else if (xkind(p) == kKeyInt) {
            n += VLPsize(p->key.i);
        } else {
            return -1;
        }
        switch (xtype(p)) {
        case XKVTypeString: {
            int64_t s = (int64_t)xstr_bound(p);
            n += VLPsize(s) + s + 1;
            break;
        }
        case XKVTypeInt:
            n += VLPsize(p->value.i);
            break;
        case XKVTypeBinary:
            n += VLPsize(p->value.bin.len) + p->value.bin.len;
            break;
        case XKVTypeList: {
            int64_t s = xsize(p->value.lst, depth + 1);
            if (s < 0)
                return -1;
            n += s + 5;
            break;
        }
        case XKVTypeEmpty:
            break;
        case XKVTypeUnicode: {
            if (has_wide(p->value.wstr))
                return -1;
            int64_t s = 2 * (int64_t)wcslen(p->value.wstr);
            n += VLPsize(s) + s;
            break;
        }
        case XKVTypeLong:
            n += 8;
            break;
        case XKVTypeFloat:
            n += kFloatAllowance;
            break;
        default:
            return -1;
        }
        if (n > INT_MAX)
            return -1;
    }
    if (p && p == tail_run) {
        n += tail_size;
        if (n > INT_MAX)
            return -1;
    }
    return n;
}

int64_t tsize(XKVList* l, int depth) {
    if (too_deep(depth) || !bring_to(l, XKVL_FMT_TKVLIST))
        return -1;
    if (xpacked(l))
        return nested_bytes_fit(l, depth) ? l->u.pkd.len : -1;
    int64_t n = 4;
    for (XKVPair* p = l->u.unp.head; p; p = p->next) {
        if (xkind(p) != kKeyText || xutype(p))
            return -1;
        int64_t k = (int64_t)xkey_length(p);
        if (k > 0xFFFF)
            return -1;
        int64_t v;
        switch (xtype(p)) {
        case XKVTypeString:
            v = (int64_t)xstr_length(p);
            break;
        case XKVTypeInt:
            v = 4;
            break;
        case XKVTypeBinary:
            v = p->value.bin.len;
            break;
        case XKVTypeList:
            v = tsize(p->value.lst, depth + 1);
            if (v < 0)
                return -1;
            break;
        case XKVTypeUnicode:
            if (has_wide(p->value.wstr))
                return -1;
            v = 2 * (int64_t)wcslen(p->value.wstr);
            break;
        default:
            return -1;
        }
        n += 5 + k + v + (v > 0xFFFF ? 2 : 0);
        if (n > INT_MAX)
            return -1;
    }
    return n;
}

// ---- writers: every field checked against the end of the buffer.

uint8_t* write_x(XKVList* l, uint8_t* o, const uint8_t* end, int depth);

uint8_t* put_bytes(uint8_t* o, const uint8_t* end, const void* src, size_t n) {
    if (!o || (size_t)(end - o) < n)
        return nullptr;
    if (n)
        memcpy(o, src, n);
    return o + n;
}

// A text field: VLP length, the bytes, a NUL.
uint8_t* put_text_n(uint8_t* o, const uint8_t* end, const char* s, size_t n) {
    if (!o)
        return nullptr;
    if (n <= 126 && (size_t)(end - o) >= n + 2) {
        *o++ = (uint8_t)(n | 0x80);
        if (n)
            copy_bytes(o, s, n);
        o[n] = 0;
        return o + n + 1;
    }
    o = putVLP(o, end, (int64_t)n);
    o = put_bytes(o, end, s, n);
    return put_bytes(o, end, "", 1);
}

uint8_t* put_text(uint8_t* o, const uint8_t* end, const char* s) {
    return put_text_n(o, end, s, s ? strlen(s) : 0);
}

uint8_t* put_byte(uint8_t* o, const uint8_t* end, uint8_t b) {
    if (!o || o >= end)
        return nullptr;
    *o = b;
    return o + 1;
}

uint8_t* write_x_pair(XKVPair* p, uint8_t* o, const uint8_t* end, int depth) {
    int ut = xutype(p);
    o = put_byte(o, end, (uint8_t)(xtype(p) | xkind(p) << 4 | (ut ? 0x80 : 0)));
    if (ut)
        o = put_byte(o, end, (uint8_t)ut);
    o = xkind(p) == kKeyText ? put_text_n(o, end, p->key.s, xkey_length(p)) : putVLP(o, end, p->key.i);
    if (!o)
        return nullptr;
    switch (xtype(p)) {
    case XKVTypeString:
        return put_text_n(o, end, p->value.str, xstr_length(p));
    case XKVTypeInt:
        return putVLP(o, end, p->value.i);
    case XKVTypeBinary:
        o = putVLP(o, end, p->value.bin.len);
        return put_bytes(o, end, p->value.bin.data, (size_t)p->value.bin.len);
    case XKVTypeList: {
        // The length field is reserved before the nested list is written: as
        // wide as the space left needs, the length padded with leading 00.
        int width = VLPsize(end - o);
        if (end - o < width)
            return nullptr;
        uint8_t* field = o;
        uint8_t* after = write_x(p->value.lst, o + width, end, depth + 1);
        if (!after)
            return nullptr;
        putVLPw(field, after - (o + width), width);
        return after;
    }
    case XKVTypeEmpty:
        return o;
    case XKVTypeUnicode: {
        size_t n = wcslen(p->value.wstr);
        o = putVLP(o, end, (int64_t)(2 * n));
        if (!o || (size_t)(end - o) < 2 * n)
            return nullptr;
        for (size_t i = 0; i < n; i++)
            o = put16(o, (uint32_t)p->value.wstr[i] & 0xFFFF);
        return o;
    }
    case XKVTypeLong: {
        uint8_t b[8];
        for (int i = 0; i < 8; i++)
            b[i] = (uint8_t)(p->value.l64 >> (56 - 8 * i));
        return put_bytes(o, end, b, 8);
    }
    case XKVTypeFloat: {
        char text[40];
        snprintf(text, sizeof text, "%.16g", p->value.dbl);
        return put_text(o, end, text);
    }
    default:
        return nullptr;
    }
}

// A common pair (see common_kind) whose texts are still as recorded and take
// one-group lengths, with the room checked once; false (nothing counted as
// written) for any other, left to write_x_pair.
inline bool write_common(const XKVPair* p, int common, uint8_t*& out, const uint8_t* end) {
    const XKVPairHead* h = xhead(p);
    const char* body = reinterpret_cast<const char*>(p + 1);
    size_t klen = h->klen;
    uint8_t* o = out;
    if (common == kCommonString) {
        size_t slen = h->str_len;
        const char* str = p->value.str;
        const char* key = p->key.s;
        // Type and length bytes, texts and NULs of key and value.
        if (str != body || key != body + slen + 1 || (klen | slen) > 126 || (size_t)(end - o) < klen + slen + 5)
            return false;
        o[0] = (uint8_t)XKVTypeString;
        o[1] = (uint8_t)(klen | 0x80);
        if (!copy_text_nul(o + 2, key, klen))
            return false;
        o += 3 + klen;
        *o = (uint8_t)(slen | 0x80);
        if (!copy_text_nul(o + 1, str, slen))
            return false;
        out = o + slen + 2;
        return true;
    }
    const char* key = p->key.s;
    // Type and length bytes, text and NUL of the key, at most 6 for the value.
    if (key != body || klen > 126 || (size_t)(end - o) < klen + 9)
        return false;
    o[0] = (uint8_t)XKVTypeInt;
    o[1] = (uint8_t)(klen | 0x80);
    if (!copy_text_nul(o + 2, key, klen))
        return false;
    o += 3 + klen;
    int64_t v = p->value.i;
    if ((uint64_t)v <= 126) {
        *o = (uint8_t)(v | 0x80);
        out = o + 1;
        return true;
    }
    if (v < 0) {
        *o++ = 0xFF;
        v = -v;
    }
    out = putVLPshort(o, (uint64_t)v);
    return true;
}

uint8_t* write_x(XKVList* l, uint8_t* o, const uint8_t* end, int depth) {
    if (too_deep(depth) || !bring_to(l, XKVL_FMT_XKVLIST))
        return nullptr;
    if (xpacked(l))
        return nested_bytes_fit(l, depth) ? put_bytes(o, end, l->buf, (size_t)l->u.pkd.len) : nullptr;
    static const uint8_t head[2] = {kHead0, kHead1};
    o = put_bytes(o, end, head, 2);
    for (XKVPair* p = l->u.unp.head; p && o; p = p->next) {
        // Text-keyed Strings and Ints without a user type, whose lengths take
        // one group each, are most pairs: one room check for the whole pair.
        int common = common_kind(p);
        if ((common == kCommonString || common == kCommonInt) && write_common(p, common, o, end))
            continue;
        if (xtype(p) == XKVTypeUnicode && has_wide(p->value.wstr))
            return nullptr;
        o = write_x_pair(p, o, end, depth);
    }
    static const uint8_t tail = kEnd;
    return put_bytes(o, end, &tail, 1);
}

// The TKVList form through its one writer; false for what the form cannot hold.
// The writer keeps the depth, and refuses a list nested too deep.
bool write_t(XKVList* l, TkvWriter& w) {
    if (!w.ok() || !bring_to(l, XKVL_FMT_TKVLIST))
        return false;
    if (xpacked(l)) {
        if (!nested_bytes_fit(l, w.depth()))
            return false;
        // Already in this form: the bytes are copied as they are.
        uint8_t* o = w.raw((size_t)l->u.pkd.len);
        if (o)
            memcpy(o, l->buf, (size_t)l->u.pkd.len);
        return o != nullptr;
    }
    size_t start = w.list_begin();
    uint32_t count = 0;
    for (XKVPair* p = l->u.unp.head; p && w.ok(); p = p->next, count++) {
        int vt = xtype(p);
        if (xkind(p) != kKeyText || xutype(p) || vt == XKVTypeEmpty || vt > XKVTypeUnicode)
            return false;
        size_t klen = xkey_length(p);
        switch (vt) {
        case XKVTypeString: {
            size_t n = xstr_length(p);
            if (uint8_t* o = w.pair(KVTypeString, p->key.s, klen, n))
                copy_bytes(o, p->value.str, n);
            break;
        }
        case XKVTypeInt:
            w.pair_int(p->key.s, klen, p->value.i);
            break;
        case XKVTypeBinary: {
            size_t n = p->value.bin.len > 0 ? (size_t)p->value.bin.len : 0;
            uint8_t* o = w.pair(KVTypeBinary, p->key.s, klen, n);
            if (o && n)
                memcpy(o, p->value.bin.data, n);
            break;
        }
        case XKVTypeList: {
            size_t mark = w.nested_begin(p->key.s, klen);
            if (!write_t(p->value.lst, w))
                return false;
            w.nested_end(mark);
            break;
        }
        case XKVTypeUnicode:
            if (has_wide(p->value.wstr))
                return false;
            w.pair_unicode(p->key.s, klen, p->value.wstr, wcslen(p->value.wstr));
            break;
        }
    }
    w.list_end(start, count);
    return w.ok();
}

int pack_into(XKVList* list, int fmt, uint8_t* buffer, int buffer_len) {
    if (fmt == XKVL_FMT_XKVLIST) {
        uint8_t* o = write_x(list, buffer, buffer + buffer_len, 0);
        return o ? (int)(o - buffer) : -1;
    }
    TkvWriter w(buffer, (size_t)buffer_len);
    return write_t(list, w) ? (int)w.size() : -1;
}

int packed_target(int fmt) {
    int f = xkvl_verify_fmt(fmt);
    return f > 0 && (f & kPackedBit) ? f : -1;
}

} // namespace

namespace kestova::kv {

int xkvl_unpack(XKVList* list, bool should_free_buffer) {
    if (!xpacked(list))
        return 1;
    XKVList tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.flags = XKVL_FMT_UNPACKED;
    const uint8_t* buf = list->buf;
    size_t len = list->buf ? (size_t)list->u.pkd.len : 0;
    bool ok;
    {
        // Room for the pairs such bytes mostly hold; past it the chunks grow.
        KvArena arena(len + len / 12 * (sizeof(XKVPairHead) + sizeof(XKVPair) + 2 + 7));
        ok = list->flags == XKVL_FMT_XKVLIST ? read_xform(buf, len, &tmp, 0, list, &arena)
                                             : read_tform(buf, len, &tmp, 0, list, &arena);
    }
    if (!ok) {
        free_pairs(&tmp);
        comlib_printf(0, "XKVList: malformed packed list (format %x, %d bytes) left packed\n", list->flags,
                      (int)len);
        return -1;
    }
    if (should_free_buffer)
        free(list->buf);
    list->buf = nullptr;
    list->flags = XKVL_FMT_UNPACKED;
    list->u.unp.head = tmp.u.unp.head;
    list->u.unp.tail = tmp.u.unp.tail;
    list->u.unp.current = nullptr;
    return 1;
}

} // namespace kestova::kv

extern "C" {

int XKVListPackedSize(XKVList* list, int fmt) {
    int f = packed_target(fmt);
    if (!list || f < 0)
        return -1;
    int64_t n = f == XKVL_FMT_XKVLIST ? xsize(list, 0) : tsize(list, 0);
    return n < 0 || n > INT_MAX ? -1 : (int)n;
}

int XKVListPackToBuffer(XKVList* list, int fmt, unsigned char* buffer, int buffer_len) {
    int f = packed_target(fmt);
    if (!list || f < 0 || !buffer || buffer_len < 0)
        return -1;
    return pack_into(list, f, buffer, buffer_len);
}

unsigned char* XKVListGetPacked(XKVList* list, int fmt, int* packed_len) {
    int f = packed_target(fmt);
    if (!list || f < 0)
        return nullptr;
    if (list->flags == f) {
        if (packed_len)
            *packed_len = (int)list->u.pkd.len;
        return list->buf;
    }
    int size = XKVListPackedSize(list, f);
    if (size < 0)
        return nullptr;
    int alloc = size < 6 ? 6 : size;
    auto* buf = static_cast<unsigned char*>(tmalloc(alloc));
    int n = pack_into(list, f, buf, alloc);
    if (n < 0) {
        free(buf);
        return nullptr;
    }
    // Only a complete pack replaces the pairs, so a failure loses nothing.
    XKVListDeleteAll(list);
    list->flags = f;
    list->buf = buf;
    list->u.pkd.size = alloc;
    list->u.pkd.len = n;
    list->u.pkd.current = nullptr;
    if (packed_len)
        *packed_len = n;
    return buf;
}

XKVList* XKVListFromBuffer(const unsigned char* buffer, int len, int fmt) {
    bool borrow = (fmt & XKVL_FMT_BORROW) != 0;
    int f = packed_target(fmt & ~XKVL_FMT_BORROW);
    if (f < 0)
        return nullptr;
    if (len <= 0)
        return XKVListCreate();
    if (!buffer)
        return nullptr;
    if (!borrow)
        return packed_copy(buffer, (size_t)len, f);
    XKVList* l = xkv_new_list(f);
    l->buf = const_cast<unsigned char*>(buffer);
    l->u.pkd.len = len;
    l->u.pkd.size = len;
    if (xkvl_unpack(l, false) != 1) {
        l->buf = nullptr;
        l->flags = XKVL_FMT_UNPACKED;
        memset(&l->u, 0, sizeof l->u);
        XKVListFree(l);
        return nullptr;
    }
    return l;
}

} // extern "C"

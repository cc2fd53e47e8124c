// TKVList: the ordered, typed key-value list and its big-endian packed form.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "service/format/gsprintf.h"
#include "service/kv/kv_internal.h"
#include "service/kv/tmemory_pool.h"

using namespace kestova::kv;

namespace {

constexpr size_t kMaxKey = 0xFFFF; // the packed key length field is 2 bytes

TKVList* new_list() {
    auto* l = static_cast<TKVList*>(tmemory_pool_alloc(GetKVListPool()));
    l->list = l->current = l->tail = nullptr;
    return l;
}

void link_tail(TKVList* list, TKVPair* p) {
    p->kv_next = nullptr;
    p->kv_prev = list->tail;
    if (list->tail)
        list->tail->kv_next = p;
    else
        list->list = p;
    list->tail = p;
}

// With the pools off, a String or Binary pair is one block: the record, the
// value, then the key. Only texts outside the record are freed on their own.
size_t inline_value_space(TKVType type, int32_t length) {
    if (type == KVTypeString)
        return (size_t)length + 1;
    return type == KVTypeBinary ? (size_t)length : 0;
}

char* inline_area(TKVPair* p) {
    return reinterpret_cast<char*>(p + 1);
}

void free_value(TKVPair* p) {
    switch (p->type) {
    case KVTypeString:
    case KVTypeBinary:
        if (p->_value._p != inline_area(p))
            free(p->_value._p);
        break;
    case KVTypeUnicode:
        free(p->_value._p);
        break;
    case KVTypeList:
        if (p->_value._list_value)
            TKVListFree(p->_value._list_value);
        break;
    default:
        break;
    }
}

bool valid_key(const char* key) {
    return key && *key && strlen(key) <= kMaxKey;
}

void copy_pairs(TKVList* list, const TKVList* from) {
    for (TKVPair* p = from->list; p; p = p->kv_next) {
        if (p->type < KVTypeString || p->type > KVTypeUnicode || !p->key)
            continue;
        int len = p->type == KVTypeUnicode ? p->length / 2 : p->length;
        const void* val = p->type == KVTypeInt ? (const void*)(intptr_t)p->_value._int_value : p->_value._p;
        tkv_new_pair(list, p->key, strlen(p->key), p->type, val, len);
    }
}

uint32_t packed_size(TKVList* list);

uint32_t pair_size(TKVPair* p) {
    uint32_t value;
    if (p->type == KVTypeList) {
        value = p->_value._list_value ? packed_size(p->_value._list_value) : 4;
        p->length = (int32_t)value;
    } else if (p->type == KVTypeInt) {
        value = 4;
    } else {
        value = p->length > 0 ? (uint32_t)p->length : 0;
    }
    return 5 + (uint32_t)strlen(p->key) + value + (value > 0xFFFF ? 2 : 0);
}

uint32_t packed_size(TKVList* list) {
    uint32_t n = 4;
    for (TKVPair* p = list->list; p; p = p->kv_next)
        n += pair_size(p);
    return n;
}

uint8_t* write_list(const TKVList* list, uint8_t* out);

uint8_t* write_pair(const TKVPair* p, uint8_t* o) {
    uint32_t klen = (uint32_t)strlen(p->key);
    uint32_t vlen = p->type == KVTypeInt ? 4 : (p->length > 0 ? (uint32_t)p->length : 0);
    bool wide = vlen > 0xFFFF;
    *o++ = (uint8_t)(p->type | (wide ? 0x80 : 0));
    o = put16(o, klen);
    memcpy(o, p->key, klen);
    o += klen;
    o = wide ? put32(o, vlen) : put16(o, vlen);
    switch (p->type) {
    case KVTypeString:
    case KVTypeBinary:
        if (vlen)
            memcpy(o, p->_value._p, vlen);
        o += vlen;
        break;
    case KVTypeInt:
        o = put32(o, (uint32_t)p->_value._int_value);
        break;
    case KVTypeList:
        if (p->_value._list_value) {
            o = write_list(p->_value._list_value, o);
        } else {
            o = put16(o, 4);
            o = put16(o, 0);
        }
        break;
    case KVTypeUnicode:
        for (uint32_t i = 0; i < vlen / 2; i++)
            o = put16(o, (uint32_t)p->_value._unicode_value[i] & 0xFFFF);
        break;
    default:
        break;
    }
    return o;
}

uint8_t* write_list(const TKVList* list, uint8_t* out) {
    uint8_t* o = out + 4;
    uint32_t count = 0;
    for (const TKVPair* p = list->list; p; p = p->kv_next) {
        if (p->type < KVTypeString || p->type > KVTypeUnicode)
            continue;
        o = write_pair(p, o);
        count++;
    }
    size_t total = (size_t)(o - out);
    put16(out, total > 0xFFFF ? 0 : (uint32_t)total);
    put16(out + 2, count & 0xFFFF);
    return o;
}

// A growing output for the one-pass packer: every key is measured once.
struct Grow {
    uint8_t* buf;
    size_t cap;
    size_t pos = 0;

    uint8_t* room(size_t n) {
        if (cap - pos < n) {
            size_t want = cap * 2 > pos + n ? cap * 2 : pos + n + 256;
            if (want > (size_t)INT_MAX)
                want = (size_t)INT_MAX;
            auto* grown = static_cast<uint8_t*>(realloc(buf, want));
            if (!grown || want - pos < n) {
                comlib_printf(0, "tmalloc: out of memory\n");
                abort();
            }
            buf = grown;
            cap = want;
        }
        return buf + pos;
    }
};

// Packs `list` at the output's position and refreshes the length of List
// pairs on the way, as the size pass does.
void grow_list(const TKVList* list, Grow& g) {
    size_t start = g.pos;
    g.room(4);
    g.pos += 4;
    uint32_t count = 0;
    for (TKVPair* p = list->list; p; p = p->kv_next) {
        if (p->type < KVTypeString || p->type > KVTypeUnicode)
            continue;
        count++;
        size_t klen = strlen(p->key);
        uint8_t* o = g.room(5 + klen);
        *o++ = (uint8_t)p->type;
        o = put16(o, (uint32_t)klen);
        memcpy(o, p->key, klen);
        g.pos += 3 + klen;
        size_t lenfield = g.pos;
        g.pos += 2;
        size_t vstart = g.pos;
        switch (p->type) {
        case KVTypeString:
        case KVTypeBinary: {
            size_t n = p->length > 0 ? (size_t)p->length : 0;
            if (n > 0xFFFF) {
                // Known long: take the 4-byte length at once.
                g.room(2 + n);
                g.pos += 2;
                vstart = g.pos;
            } else {
                g.room(n);
            }
            if (n)
                memcpy(g.buf + g.pos, p->_value._p, n);
            g.pos += n;
            break;
        }
        case KVTypeInt:
            put32(g.room(4), (uint32_t)p->_value._int_value);
            g.pos += 4;
            break;
        case KVTypeList:
            if (p->_value._list_value) {
                grow_list(p->_value._list_value, g);
            } else {
                uint8_t* e = g.room(4);
                put16(put16(e, 4), 0);
                g.pos += 4;
            }
            p->length = (int32_t)(g.pos - vstart);
            break;
        case KVTypeUnicode: {
            size_t n = p->length > 0 ? (size_t)p->length / 2 : 0;
            if (2 * n > 0xFFFF) {
                g.room(2);
                g.pos += 2;
                vstart = g.pos;
            }
            uint8_t* u = g.room(2 * n);
            for (size_t i = 0; i < n; i++)
                u = put16(u, (uint32_t)p->_value._unicode_value[i] & 0xFFFF);
            g.pos += 2 * n;
            break;
        }
        default:
            break;
        }
        size_t vlen = g.pos - vstart;
        if (vlen > 0xFFFF) {
            if (vstart == lenfield + 2) {
                // A nested list turned out long: move it 2 bytes on.
                g.room(2);
                memmove(g.buf + vstart + 2, g.buf + vstart, vlen);
                g.pos += 2;
            }
            g.buf[lenfield - 3 - klen] |= 0x80; // the type byte
            put32(g.buf + lenfield, (uint32_t)vlen);
        } else {
            put16(g.buf + lenfield, (uint32_t)vlen);
        }
    }
    size_t total = g.pos - start;
    put16(g.buf + start, total > 0xFFFF ? 0 : (uint32_t)total);
    put16(g.buf + start + 2, count & 0xFFFF);
}

TKVPair* find(const TKVList* list, const char* key, TKVResult* result, int type, bool ic) {
    if (!list || !key) {
        if (result)
            *result = KVResultError;
        return nullptr;
    }
    for (TKVPair* p = list->list; p; p = p->kv_next) {
        if (type >= 0 && p->type != type)
            continue;
        if (ic ? tstrcasecmp(p->key, key) == 0 : strcmp(p->key, key) == 0) {
            if (result)
                *result = KVResultSuccessful;
            return p;
        }
    }
    if (result)
        *result = KVResultNotFound;
    return nullptr;
}

} // namespace

namespace kestova::kv {

size_t wcslen16(const wchar_t* s, bool* wide) {
    size_t n = 0;
    *wide = false;
    for (; s[n]; n++)
        if ((uint32_t)s[n] > 0xFFFF)
            *wide = true;
    return n;
}

// The common path of every add and of unpacking; null when the pair is refused.
TKVPair* tkv_new_pair(TKVList* list, const char* key, size_t klen, TKVType type, const void* val, int len) {
    if (type < KVTypeString || type > KVTypeUnicode || klen > kMaxKey)
        return nullptr;
    if (type == KVTypeList && !val)
        return nullptr;
    if ((type == KVTypeString || type == KVTypeBinary || type == KVTypeUnicode) && len > 0 && !val)
        return nullptr;
    if (len < 0 && type != KVTypeInt && type != KVTypeList)
        return nullptr;
    // The packed form holds 16-bit characters; a wider one would be cut.
    if (type == KVTypeUnicode && val) {
        const wchar_t* w = static_cast<const wchar_t*>(val);
        for (int i = 0; i < len; i++)
            if ((uint32_t)w[i] > 0xFFFF)
                return nullptr;
        if (len > INT_MAX / 2)
            return nullptr;
    }
    TKVPair* p;
    bool one_block = !tmemory_pools_on() && (type == KVTypeString || type == KVTypeBinary);
    if (one_block) {
        size_t vspace = inline_value_space(type, len);
        p = static_cast<TKVPair*>(tmalloc((int)(sizeof(TKVPair) + vspace + klen + 1)));
        p->key = inline_area(p) + vspace;
    } else {
        p = static_cast<TKVPair*>(tmemory_pool_alloc(GetKVPairPool()));
        p->key = static_cast<char*>(tmalloc((int)klen + 1));
    }
    p->type = type;
    memcpy(p->key, key, klen);
    p->key[klen] = 0;
    p->_value._p = nullptr;
    switch (type) {
    case KVTypeString: {
        char* s = one_block ? inline_area(p) : static_cast<char*>(tmalloc(len + 1));
        if (len)
            memcpy(s, val, (size_t)len);
        s[len] = 0;
        p->_value._string_value = s;
        p->length = len;
        break;
    }
    case KVTypeInt:
        p->_value._int_value = (int32_t)(intptr_t)val;
        p->length = 4;
        break;
    case KVTypeBinary:
        if (one_block && len > 0) {
            memcpy(inline_area(p), val, (size_t)len);
            p->_value._binary_value = reinterpret_cast<unsigned char*>(inline_area(p));
        } else {
            p->_value._binary_value = static_cast<unsigned char*>(tmemdup(val, len));
        }
        p->length = len;
        break;
    case KVTypeList: {
        TKVList* copy = TKVListDup(static_cast<const TKVList*>(val));
        p->_value._list_value = copy;
        p->length = (int32_t)packed_size(copy);
        break;
    }
    case KVTypeUnicode:
        p->length = 2 * len;
        if (len > 0) {
            auto* w = static_cast<wchar_t*>(tmalloc((len + 1) * (int)sizeof(wchar_t)));
            memcpy(w, val, (size_t)len * sizeof(wchar_t));
            w[len] = 0;
            p->_value._unicode_value = w;
        }
        break;
    default:
        break;
    }
    link_tail(list, p);
    return p;
}

TKVList* tkv_unpack(const uint8_t* buf, size_t len, int depth) {
    if (!buf || len < 4 || depth > kMaxDepth)
        return nullptr;
    ByteReader r{buf + 4, buf + len};
    uint32_t count = (uint32_t)buf[2] << 8 | buf[3];
    TKVList* list = new_list();
    uint32_t read = 0;
    for (; read < count; read++) {
        uint32_t type, klen, vlen;
        const uint8_t *key, *val;
        if (!r.u8(type) || !r.u16(klen) || !r.take(klen, key))
            goto bad;
        if (type & 0x80) {
            type &= 0x7F;
            if (!r.u32(vlen))
                goto bad;
        } else if (!r.u16(vlen)) {
            goto bad;
        }
        if (vlen > INT_MAX || !r.take(vlen, val))
            goto bad;
        switch (type) {
        case KVTypeString:
        case KVTypeBinary:
            tkv_new_pair(list, (const char*)key, klen, (TKVType)type, val, (int)vlen);
            break;
        case KVTypeInt:
            if (vlen != 4)
                goto bad;
            tkv_new_pair(list, (const char*)key, klen, KVTypeInt,
                         (const void*)(intptr_t)(int32_t)((uint32_t)val[0] << 24 | (uint32_t)val[1] << 16 |
                                                          (uint32_t)val[2] << 8 | val[3]),
                         4);
            break;
        case KVTypeList: {
            TKVList* nested = tkv_unpack(val, vlen, depth + 1);
            if (!nested) {
                comlib_printf(0, "TKVListUnpack: nested list '%.*s' is malformed and left out\n", (int)klen,
                              (const char*)key);
                break;
            }
            TKVPair* p = tkv_new_pair(list, (const char*)key, klen, KVTypeInt, nullptr, 0);
            p->type = KVTypeList;
            p->_value._list_value = nested;
            p->length = (int32_t)vlen;
            break;
        }
        case KVTypeUnicode: {
            if (vlen % 2)
                goto bad;
            TKVPair* p = tkv_new_pair(list, (const char*)key, klen, KVTypeUnicode, nullptr, 0);
            uint32_t n = vlen / 2;
            if (n > 0) {
                auto* w = static_cast<wchar_t*>(tmalloc((int)((n + 1) * sizeof(wchar_t))));
                for (uint32_t i = 0; i < n; i++)
                    w[i] = (wchar_t)((uint32_t)val[2 * i] << 8 | val[2 * i + 1]);
                w[n] = 0;
                p->_value._unicode_value = w;
            }
            p->length = (int32_t)vlen;
            break;
        }
        default:
            break; // unknown types are skipped, counted as read
        }
    }
    return list;
bad:
    comlib_printf(0, "TKVListUnpack: malformed packed list (pair %u of %u)\n", read + 1, count);
    TKVListFree(list);
    return nullptr;
}

} // namespace kestova::kv

extern "C" {

TKVList* TKVListCreate(void) {
    return new_list();
}

int TKVListDeleteAll(TKVList* list) {
    if (!list)
        return -1;
    TKVPair* p = list->list;
    while (p) {
        TKVPair* next = p->kv_next;
        TKVListFreePair(p);
        p = next;
    }
    list->list = list->current = list->tail = nullptr;
    return 1;
}

int TKVListFree(TKVList* list) {
    if (!list)
        return -1;
    TKVListDeleteAll(list);
    tmemory_pool_free(GetKVListPool(), list);
    return 1;
}

int kv_list_free(TKVList* list) {
    return TKVListFree(list) == 1 ? 0 : -1;
}

int TKVListFreePair(TKVPair* pair) {
    if (!pair)
        return 1;
    if (pair->key != inline_area(pair) + inline_value_space(pair->type, pair->length))
        free(pair->key);
    free_value(pair);
    tmemory_pool_free(GetKVPairPool(), pair);
    return 1;
}

TKVResult TKVListAddString(TKVList* list, const char* key, const char* value) {
    if (!list || !valid_key(key) || !value || strlen(value) > INT_MAX)
        return KVResultError;
    return tkv_new_pair(list, key, strlen(key), KVTypeString, value, (int)strlen(value)) ? KVResultSuccessful
                                                                                         : KVResultError;
}

TKVResult TKVListAddInt(TKVList* list, const char* key, int value) {
    if (!list || !valid_key(key))
        return KVResultError;
    tkv_new_pair(list, key, strlen(key), KVTypeInt, (const void*)(intptr_t)value, 4);
    return KVResultSuccessful;
}

TKVResult TKVListAddBinary(TKVList* list, const char* key, const void* mem, int length) {
    if (!list || !valid_key(key) || !mem || length < 0)
        return KVResultError;
    return tkv_new_pair(list, key, strlen(key), KVTypeBinary, mem, length) ? KVResultSuccessful
                                                                           : KVResultError;
}

TKVResult TKVListAddList(TKVList* list, const char* key, const TKVList* value) {
    if (!list || !valid_key(key) || !value)
        return KVResultError;
    tkv_new_pair(list, key, strlen(key), KVTypeList, value, 0);
    return KVResultSuccessful;
}

TKVResult TKVListInsertList(TKVList* list, const char* key, TKVList* value) {
    if (!list || !valid_key(key) || !value)
        return KVResultError;
    TKVPair* p = tkv_new_pair(list, key, strlen(key), KVTypeInt, nullptr, 0);
    p->type = KVTypeList;
    p->_value._list_value = value;
    p->length = (int32_t)packed_size(value);
    return KVResultSuccessful;
}

TKVResult TKVListAddUnicode(TKVList* list, const char* key, const wchar_t* value) {
    if (!list || !valid_key(key) || !value)
        return KVResultError;
    bool wide;
    size_t n = wcslen16(value, &wide);
    if (wide || n > INT_MAX / 2) {
        comlib_printf(0, "TKVListAddUnicode: key '%s': characters above 0xFFFF have no packed form\n", key);
        return KVResultError;
    }
    return tkv_new_pair(list, key, strlen(key), KVTypeUnicode, value, (int)n) ? KVResultSuccessful
                                                                              : KVResultError;
}

int add_kv_pair_to_kv_list(TKVList* list, const char* key, TKVType type, const void* val, int len) {
    if (!list || !key)
        return -1;
    return tkv_new_pair(list, key, strlen(key), type, val, len) ? 0 : -1;
}

TKVPair* TKVListGetPair(const TKVList* list, const char* key, TKVResult* result) {
    return find(list, key, result, -1, false);
}

TKVPair* TKVListGetPairIC(const TKVList* list, const char* key, TKVResult* result) {
    return find(list, key, result, -1, true);
}

char* TKVListGetStringValue(const TKVList* list, const char* key, TKVResult* result) {
    TKVPair* p = find(list, key, result, KVTypeString, false);
    return p ? p->_value._string_value : nullptr;
}

int TKVListGetIntValue(const TKVList* list, const char* key, TKVResult* result) {
    TKVPair* p = find(list, key, result, KVTypeInt, false);
    return p ? p->_value._int_value : 0;
}

unsigned char* TKVListGetBinaryValue(const TKVList* list, const char* key, TKVResult* result) {
    TKVPair* p = find(list, key, result, KVTypeBinary, false);
    return p ? p->_value._binary_value : nullptr;
}

TKVList* TKVListGetListValue(const TKVList* list, const char* key, TKVResult* result) {
    TKVPair* p = find(list, key, result, KVTypeList, false);
    return p ? p->_value._list_value : nullptr;
}

wchar_t* TKVListGetUnicodeValue(const TKVList* list, const char* key, TKVResult* result) {
    TKVPair* p = find(list, key, result, KVTypeUnicode, false);
    return p ? p->_value._unicode_value : nullptr;
}

TKVType TKVListType(const TKVPair* pair) {
    return pair ? pair->type : KVTypeIncorrect;
}
char* TKVListKey(const TKVPair* pair) {
    return pair ? pair->key : nullptr;
}
int TKVListIntValue(const TKVPair* pair) {
    return pair ? pair->_value._int_value : -1;
}
char* TKVListStringValue(const TKVPair* pair) {
    return pair ? pair->_value._string_value : nullptr;
}
TKVList* TKVListListValue(const TKVPair* pair) {
    return pair ? pair->_value._list_value : nullptr;
}
unsigned char* TKVListBinaryValue(const TKVPair* pair) {
    return pair ? pair->_value._binary_value : nullptr;
}
int TKVListBinaryLength(const TKVPair* pair) {
    return pair ? pair->length : 0;
}
wchar_t* TKVListUnicodeValue(const TKVPair* pair) {
    return pair ? pair->_value._unicode_value : nullptr;
}

int TKVListInitScanLoop(TKVList* list) {
    if (!list)
        return -1;
    list->current = list->list;
    return 1;
}

TKVPair* TKVListNextPair(TKVList* list) {
    if (!list || !list->current)
        return nullptr;
    TKVPair* p = list->current;
    list->current = p->kv_next;
    return p;
}

int TKVListUnlinkPair(TKVList* list, TKVPair* pair) {
    if (!list || !pair)
        return -1;
    // A scan resting on the pair goes on with the next one.
    if (list->current == pair)
        list->current = pair->kv_next;
    if (pair->kv_prev)
        pair->kv_prev->kv_next = pair->kv_next;
    else if (list->list == pair)
        list->list = pair->kv_next;
    if (pair->kv_next)
        pair->kv_next->kv_prev = pair->kv_prev;
    else if (list->tail == pair)
        list->tail = pair->kv_prev;
    pair->kv_next = pair->kv_prev = nullptr;
    return 1;
}

TKVPair* TKVListExtract(TKVList* list, const char* key) {
    TKVPair* p = find(list, key, nullptr, -1, false);
    if (p)
        TKVListUnlinkPair(list, p);
    return p;
}

TKVResult TKVListDeletePair(TKVList* list, const char* key) {
    if (!list || !key)
        return KVResultError;
    bool any = false;
    TKVPair* p = list->list;
    while (p) {
        TKVPair* next = p->kv_next;
        if (strcmp(p->key, key) == 0) {
            TKVListUnlinkPair(list, p);
            TKVListFreePair(p);
            any = true;
        }
        p = next;
    }
    return any ? KVResultSuccessful : KVResultNotFound;
}

TKVList* TKVListDup(const TKVList* list) {
    if (!list)
        return nullptr;
    TKVList* copy = new_list();
    copy_pairs(copy, list);
    return copy;
}

TKVList* dup_kv_list(const TKVList* list) {
    return TKVListDup(list);
}

void merge_kv_list(TKVList* list, const TKVList* added) {
    if (!list || !added || added == list)
        return;
    copy_pairs(list, added);
}

void update_kv_list(TKVList* list, const TKVList* new_data) {
    // Updating a list with itself changes nothing; deleting first would lose it all.
    if (!list || !new_data || new_data == list)
        return;
    for (TKVPair* p = new_data->list; p; p = p->kv_next)
        TKVListDeletePair(list, p->key);
    copy_pairs(list, new_data);
}

int TKVListPackedSize(TKVList* list) {
    return list ? (int)packed_size(list) : 0;
}

int pack_list(const TKVList* list, unsigned char* buffer) {
    if (!list || !buffer)
        return 0;
    return (int)(write_list(list, buffer) - buffer);
}

unsigned char* TKVListPack(TKVList* list, int* len_returned) {
    if (!list)
        return nullptr;
    int count = 0;
    for (TKVPair* p = list->list; p && count < 4096; p = p->kv_next)
        count++;
    size_t guess = 64 + 48 * (size_t)count;
    Grow g{static_cast<uint8_t*>(tmalloc((int)guess)), guess};
    grow_list(list, g);
    if (len_returned)
        *len_returned = (int)g.pos;
    return g.buf;
}

unsigned char* pack_kv_list(TKVList* list) {
    if (!list || packed_size(list) > 0xFFFF)
        return nullptr;
    return TKVListPack(list, nullptr);
}

int pack_kv_list_to_buf(TKVList* list, unsigned char* buffer, int buflen) {
    if (!list || !buffer || buflen < 0 || packed_size(list) > (uint32_t)buflen)
        return 0;
    return pack_list(list, buffer);
}

TKVList* TKVListUnpack(const unsigned char* buffer, int buf_len) {
    if (!buffer || buf_len < 4)
        return nullptr;
    return tkv_unpack(buffer, (size_t)buf_len, 0);
}

TKVList* unpack_kv_list(const unsigned char* buffer) {
    if (!buffer)
        return nullptr;
    uint32_t total = (uint32_t)buffer[0] << 8 | buffer[1];
    if (total < 4)
        return nullptr;
    return tkv_unpack(buffer, total, 0);
}

unsigned char* kv_dup_packed_data(const unsigned char* data) {
    if (!data)
        return nullptr;
    uint32_t total = (uint32_t)data[0] << 8 | data[1];
    if (total == 0)
        return nullptr;
    return static_cast<unsigned char*>(tmemdup(data, (int)total));
}

static unsigned char* combine_packed(const unsigned char* a, const unsigned char* b, bool update) {
    TKVList* first = unpack_kv_list(a);
    if (!first)
        return nullptr;
    TKVList* second = unpack_kv_list(b);
    unsigned char* out;
    if (!second) {
        out = kv_dup_packed_data(a);
    } else {
        if (update)
            update_kv_list(first, second);
        else
            merge_kv_list(first, second);
        out = pack_kv_list(first);
        TKVListFree(second);
    }
    TKVListFree(first);
    return out;
}

unsigned char* kv_merge_packed_data(const unsigned char* adata1, const unsigned char* adata2) {
    return combine_packed(adata1, adata2, false);
}

unsigned char* kv_update_packed_data(const unsigned char* adata1, const unsigned char* adata2) {
    return combine_packed(adata1, adata2, true);
}

} // extern "C"

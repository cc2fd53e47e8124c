// TKVList: the ordered, typed key-value list and its big-endian packed form.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "service/format/gsprintf.h"
#include "service/kv/kv_internal.h"
#include "service/kv/tkv_form.h"
#include "service/kv/tmemory_pool.h"

using namespace kestova::kv;

namespace {

constexpr size_t kMaxKey = 0xFFFF; // the packed key length field is 2 bytes

// All three pointers must start null: `link_tail` takes a null tail to mean an empty list and sets
// the head only then.
TKVList* new_list() {
    auto* l = static_cast<TKVList*>(tmemory_pool_alloc(GetKVListPool()));
    l->list = l->current = l->tail = nullptr;
    return l;
}

// Appends in constant time, so pairs keep the order they were added in. `current` is left alone: a
// scan that has already run off the end does not see a pair added later until it is started again.
void link_tail(TKVList* list, TKVPair* p) {
    p->kv_next = nullptr;
    p->kv_prev = list->tail;
    if (list->tail)
        list->tail->kv_next = p;
    else
        list->list = p;
    list->tail = p;
}

// The cast holds only while the pair lies at the very start of its block. Freeing relies on this
// too, as `TKVListFreePair` hands the pair's own address back to the pool.
TKVPairBlock* block_of(TKVPair* p) {
    return reinterpret_cast<TKVPairBlock*>(p);
}

// The area right after the block: a one-block pair's value, then its key.
char* inline_area(TKVPair* p) {
    return reinterpret_cast<char*>(block_of(p) + 1);
}

// The block of a pair made in one piece, with room for `vspace` bytes of
// value and a key of `klen` bytes and its NUL, the key's place set: carved
// from the reader's chunk when there is one with room, else a block of its own.
[[gnu::always_inline]] inline TKVPairBlock* one_block_pair(size_t vspace, size_t klen, KvArena* arena) {
    // For the key "id" and the String "abc", `vspace` is 4 and the key with its NUL takes 3, so 7
    // bytes follow the record: the value at 0 and the key at 4.
    size_t need = sizeof(TKVPairBlock) + vspace + klen + 1;
    KvChunk* chunk = nullptr;
    // The arena may have no room left; the pair then gets a block of its own, and `layout` records
    // which way it must be freed.
    auto* b = arena ? static_cast<TKVPairBlock*>(arena->alloc(need, chunk)) : nullptr;
    if (b) {
        b->layout = PairLayout::kArena;
        b->chunk = chunk;
    } else {
        b = static_cast<TKVPairBlock*>(kv_alloc(need));
        b->layout = PairLayout::kOneBlock;
        b->chunk = nullptr;
    }
    b->pair.key = inline_area(&b->pair) + vspace;
    return b;
}

// `apart` says that a String or Binary value has an allocation of its own. In a one-piece pair a
// String lies inside the block, and `free` must not be given a pointer into the middle of one.
// Unicode values and nested lists are separate in every layout, so they are freed whatever `apart`
// says.
void free_value(TKVPair* p, bool apart) {
    switch (p->type) {
    case KVTypeString:
    case KVTypeBinary:
        if (apart)
            free(p->_value._p);
        break;
    case KVTypeUnicode:
        free(p->_value._p);
        break;
    case KVTypeList:
        // `TKVListFree` works through deeper lists with a vector instead of calling back here for
        // them, so this call does not nest with the depth of the list.
        if (p->_value._list_value)
            TKVListFree(p->_value._list_value);
        break;
    default:
        break;
    }
}

// Refuses a null or empty key and one over 65,535 bytes. The typed add functions rely on this, and
// some of them then ignore the result of `tkv_new_pair`.
bool valid_key(const char* key) {
    return key && *key && strlen(key) <= kMaxKey;
}

// Appends deep copies of the pairs of `from`. The two lists must differ: with the same list on
// both sides the walk would keep reaching the pairs it had just appended and never end. A List
// pair without a list is refused by `tkv_new_pair` and so is not copied.
void copy_pairs(TKVList* list, const TKVList* from) {
    for (TKVPair* p = from->list; p; p = p->kv_next) {
        if (p->type < KVTypeString || p->type > KVTypeUnicode || !p->key)
            continue;
        // A Unicode pair stores its length in bytes, but `tkv_new_pair` takes characters and
        // doubles them again: 6 bytes go in as 3 characters and are stored as 6.
        int len = p->type == KVTypeUnicode ? p->length / 2 : p->length;
        const void* val = p->type == KVTypeInt ? (const void*)(intptr_t)p->_value._int_value : p->_value._p;
        tkv_new_pair(list, p->key, tkv_key_length(p), p->type, val, len);
    }
}

// The packed size of a list nested deeper than kMaxDepth below the list sized:
// it has no packed form.
constexpr uint32_t kNoSize = UINT32_MAX;

uint32_t packed_size(TKVList* list, int depth);

// Sizes one pair and, for a List pair, stores the fresh nested size in `length`, which goes stale
// when the nested list is changed after it was added.
uint32_t pair_size(TKVPair* p, int depth) {
    uint32_t value;
    if (p->type == KVTypeList) {
        value = p->_value._list_value ? packed_size(p->_value._list_value, depth + 1) : 4;
        if (value == kNoSize)
            return kNoSize;
        p->length = (int32_t)value;
    } else if (p->type == KVTypeInt) {
        value = 4;
    } else {
        value = p->length > 0 ? (uint32_t)p->length : 0;
    }
    // The 5 is the type byte, the 2-byte key length and the 2-byte value length. An Int under "id"
    // takes 5 + 2 + 4 = 11 bytes; a value of 70,000 bytes under the same key takes 70,009, as its
    // length field is 2 bytes wider.
    return 5 + (uint32_t)tkv_key_length(p) + value + (value > 0xFFFF ? 2 : 0);
}

uint32_t packed_size(TKVList* list, int depth) {
    if (too_deep(depth))
        return kNoSize;
    // The list header is 4 bytes: total and pair count, 2 each. An empty list therefore packs to
    // 4.
    uint32_t n = 4;
    for (TKVPair* p = list->list; p; p = p->kv_next) {
        uint32_t s = pair_size(p, depth);
        if (s == kNoSize)
            return kNoSize;
        n += s;
    }
    return n;
}

// Packs `list` through the one writer, refreshing the length of List pairs
// on the way as the size pass does. The writer refuses a list nested deeper
// than kMaxDepth, and the walk goes no deeper once it has.
void write_tkv(TkvWriter& w, const TKVList* list) {
    size_t start = w.list_begin();
    uint32_t count = 0;
    for (TKVPair* p = list->list; p && w.ok(); p = p->kv_next) {
        size_t klen = tkv_key_length(p);
        switch (p->type) {
        case KVTypeString:
        case KVTypeBinary: {
            size_t n = p->length > 0 ? (size_t)p->length : 0;
            uint8_t* o = w.pair((uint32_t)p->type, p->key, klen, n);
            if (o)
                copy_bytes(o, p->_value._p, n);
            break;
        }
        case KVTypeInt:
            w.pair_int(p->key, klen, p->_value._int_value);
            break;
        case KVTypeList: {
            // The mark is the offset where this pair starts. `nested_end` needs it to go back and
            // fill in the length, which is not known until the nested list is written.
            size_t mark = w.nested_begin(p->key, klen);
            if (!w.ok())
                break;
            if (p->_value._list_value) {
                write_tkv(w, p->_value._list_value);
            } else {
                // A List pair without a list is written as an empty one, 4 bytes long, which
                // agrees with the 4 that `pair_size` counts for it.
                size_t empty = w.list_begin();
                w.list_end(empty, 0);
            }
            uint32_t len = w.nested_end(mark);
            if (w.ok())
                p->length = (int32_t)len;
            break;
        }
        case KVTypeUnicode:
            w.pair_unicode(p->key, klen, p->_value._unicode_value,
                           p->_value._unicode_value && p->length > 0 ? (size_t)p->length / 2 : 0);
            break;
        default:
            // `continue` goes on to the next pair and passes over `count++`, so the count in the
            // header covers just the pairs that were written. A reader would otherwise look for
            // pairs that are not there.
            continue; // no packed form
        }
        count++;
    }
    w.list_end(start, count);
}

// Returns the first match in list order. A negative `type` accepts every type; otherwise pairs of
// another type are stepped over, so an Int "a" ahead of a String "a" does not hide the String from
// a String lookup. `result` may be null.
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

// Counts up to the terminator even after a wide character is found, so the length is right
// whatever `wide` says.
size_t wcslen16(const wchar_t* s, bool* wide) {
    size_t n = 0;
    *wide = false;
    for (; s[n]; n++)
        if ((uint32_t)s[n] > 0xFFFF)
            *wide = true;
    return n;
}

// The common path of every add and of unpacking; null when the pair is refused.
TKVPair* tkv_new_pair(TKVList* list, const char* key, size_t klen, TKVType type, const void* val, int len,
                      KvArena* arena) {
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
        // The pair stores twice this count in an int: 1,073,741,823 characters give 2,147,483,646
        // bytes, and one more would overflow.
        if (len > INT_MAX / 2)
            return nullptr;
    }
    // With the pools off, every pair is one block: the record, a String or
    // Binary value, then the key (the other types keep their value apart, or
    // in the record), carved from the reader's chunk when there is one. Pool
    // blocks have room for the record only.
    TKVPairBlock* b;
    bool one_block = !tmemory_pools_on();
    if (one_block) {
        size_t vspace = type == KVTypeString ? (size_t)len + 1 : type == KVTypeBinary ? (size_t)len : 0;
        b = one_block_pair(vspace, klen, arena);
    } else {
        b = static_cast<TKVPairBlock*>(tmemory_pool_alloc(GetKVPairPool()));
        b->layout = PairLayout::kApart;
        b->chunk = nullptr;
        b->pair.key = static_cast<char*>(kv_alloc(klen + 1));
    }
    b->key_at = b->pair.key;
    b->klen = (uint32_t)klen;
    TKVPair* p = &b->pair;
    p->type = type;
    copy_bytes(p->key, key, klen);
    p->key[klen] = 0;
    // An empty Unicode value leaves this null, so `TKVListGetUnicodeValue` can return null and
    // still report success.
    p->_value._p = nullptr;
    switch (type) {
    case KVTypeString: {
        char* s = one_block ? inline_area(p) : static_cast<char*>(kv_alloc((size_t)len + 1));
        copy_bytes(s, val, (size_t)len);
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
        // The pair owns a deep copy and the caller keeps `val`. The copy is complete before the
        // pair is linked, which is why a list can be added to itself by copy.
        TKVList* copy = TKVListDup(static_cast<const TKVList*>(val));
        p->_value._list_value = copy;
        uint32_t size = packed_size(copy, 0);
        p->length = size == kNoSize ? 0 : (int32_t)size;
        break;
    }
    case KVTypeUnicode:
        p->length = 2 * len;
        if (len > 0) {
            auto* w = static_cast<wchar_t*>(kv_alloc(((size_t)len + 1) * sizeof(wchar_t)));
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

// Takes ownership of `nested` without copying it. The pair is made as an Int, which holds no
// memory of its own for the value, and is then turned into a List; asking for a List at once would
// make a copy. On false the caller still owns `nested`.
bool tkv_adopt_list(TKVList* list, const char* key, size_t klen, TKVList* nested) {
    TKVPair* p = tkv_new_pair(list, key, klen, KVTypeInt, nullptr, 0);
    if (!p)
        return false;
    p->type = KVTypeList;
    p->_value._list_value = nested;
    uint32_t size = packed_size(nested, 0);
    p->length = size == kNoSize ? 0 : (int32_t)size;
    return true;
}

namespace {

// Looks through `l` and the lists inside it. Only adoption can make a cycle, because a copy is a
// separate list: putting A into B is refused when A already holds B, as the walk from A comes upon
// B. Depth is counted as if `list` were outermost, since lists do not know what holds them.
Admit admit_walk(const TKVList* list, const TKVList* l, bool adopt, int depth) {
    if (adopt && l == list)
        return Admit::kCycle;
    if (too_deep(depth))
        return Admit::kTooDeep;
    for (const TKVPair* p = l->list; p; p = p->kv_next) {
        if (p->type != KVTypeList || !p->_value._list_value)
            continue;
        Admit a = admit_walk(list, p->_value._list_value, adopt, depth + 1);
        if (a != Admit::kOk)
            return a;
    }
    return Admit::kOk;
}

} // namespace

// The value goes in at depth 1. The walk stops at the first list past the
// bound, so it never recurses deeper than the bound, whatever it is given.
Admit tkv_admit(const TKVList* list, const TKVList* value, bool adopt) {
    return admit_walk(list, value, adopt, 1);
}

void kv_refused_list(const char* who, const char* key, Admit why) {
    if (why == Admit::kCycle)
        comlib_printf(0, "%s: key '%s': a list cannot go into itself or into a list it holds\n", who, key);
    else
        comlib_printf(0, "%s: key '%s': lists nested deeper than %d are refused\n", who, key, kMaxDepth);
}

namespace {

// A String or Int pair read into `list`, carved in one piece as
// tkv_new_pair makes it with the pools off, without its checks: the reader's
// lengths are within them.
[[gnu::always_inline]] inline void carve_common(TKVList* list, const char* key, size_t klen, bool str,
                                                const uint8_t* val, uint32_t vlen, KvArena* arena) {
    size_t vspace = str ? (size_t)vlen + 1 : 0;
    TKVPairBlock* b = one_block_pair(vspace, klen, arena);
    TKVPair* p = &b->pair;
    char* area = inline_area(p);
    char* k = p->key;
    b->key_at = k;
    b->klen = (uint32_t)klen;
    // Key and value point into the packed bytes, where no NUL follows them, so both are copied by
    // length and ended here.
    copy_read(k, key, klen);
    k[klen] = 0;
    p->_value._p = nullptr;
    if (str) {
        copy_read(area, val, vlen);
        area[vlen] = 0;
        p->type = KVTypeString;
        p->_value._string_value = area;
        p->length = (int32_t)vlen;
    } else {
        p->type = KVTypeInt;
        // The reader has already refused an Int whose value is not exactly 4 bytes, so four bytes
        // can be read without another check.
        p->_value._int_value = tkv_int_of(val);
        p->length = 4;
    }
    link_tail(list, p);
}

// Reads one list, its nested lists through the same arena.
TKVList* unpack_with(const uint8_t* buf, size_t len, int depth, KvArena* arena) {
    // Nested lists come here directly, without passing through `tkv_unpack`, so the checks are
    // needed here as well. A nested value shorter than the 4-byte header gives null.
    if (!buf || len < 4 || depth > kMaxDepth)
        return nullptr;
    // The total field of the header is not compared with `len`, and bytes after the last counted
    // pair are ignored.
    TkvReader rd(buf, len);
    TKVList* list = new_list();
    TkvRawPair rp;
    TkvReader::Step step;
    while ((step = rd.next(rp)) == TkvReader::kPair) {
        const char* key = reinterpret_cast<const char*>(rp.key);
        // The short path needs an arena, which exists only with the pools off. With pools on,
        // Strings and Ints go through the switch like the rest.
        if (arena && (rp.type == KVTypeString || rp.type == KVTypeInt) && rp.klen <= kMaxKey &&
            rp.vlen <= (uint32_t)INT_MAX) {
            carve_common(list, key, rp.klen, rp.type == KVTypeString, rp.val, rp.vlen, arena);
            continue;
        }
        switch (rp.type) {
        case KVTypeString:
        case KVTypeBinary:
            tkv_new_pair(list, key, rp.klen, (TKVType)rp.type, rp.val, (int)rp.vlen, arena);
            break;
        case KVTypeInt:
            tkv_new_pair(list, key, rp.klen, KVTypeInt, (const void*)(intptr_t)tkv_int_of(rp.val), 4, arena);
            break;
        case KVTypeList: {
            TKVList* nested = unpack_with(rp.val, rp.vlen, depth + 1, arena);
            // A nested list that is malformed or too deep costs only its own pair; the reader
            // already stands behind its bytes, so the outer list goes on.
            if (!nested) {
                comlib_printf(0, "TKVListUnpack: nested list '%.*s' is malformed and left out\n",
                              (int)rp.klen, key);
                break;
            }
            // Made as an Int and then retyped, so that the list just unpacked is taken over and
            // not copied. The key length comes from a 2-byte field, so the pair is not refused.
            TKVPair* p = tkv_new_pair(list, key, rp.klen, KVTypeInt, nullptr, 0, arena);
            p->type = KVTypeList;
            p->_value._list_value = nested;
            p->length = (int32_t)rp.vlen;
            break;
        }
        case KVTypeUnicode: {
            // Made empty first, since the packed value is 2-byte characters and `tkv_new_pair`
            // expects `wchar_t`. The value and the length are filled in below.
            TKVPair* p = tkv_new_pair(list, key, rp.klen, KVTypeUnicode, nullptr, 0, arena);
            uint32_t n = rp.vlen / 2;
            if (n > 0) {
                auto* w = static_cast<wchar_t*>(kv_alloc(((size_t)n + 1) * sizeof(wchar_t)));
                // The high byte comes first: 0x20 0xAC becomes 0x20AC.
                for (uint32_t i = 0; i < n; i++)
                    w[i] = (wchar_t)((uint32_t)rp.val[2 * i] << 8 | rp.val[2 * i + 1]);
                w[n] = 0;
                p->_value._unicode_value = w;
            }
            p->length = (int32_t)rp.vlen;
            break;
        }
        default:
            break; // unknown types are skipped, counted as read
        }
    }
    // A malformed field in this list drops everything read from it, nested lists included.
    // `read()` counts only the pairs that succeeded, so adding 1 names the one that failed.
    if (step == TkvReader::kMalformed) {
        comlib_printf(0, "TKVListUnpack: malformed packed list (pair %u of %u)\n", rd.read() + 1, rd.count());
        TKVListFree(list);
        return nullptr;
    }
    // Bytes that end cleanly before `count` pairs give the pairs read so far.
    return list;
}

} // namespace

TKVList* tkv_unpack(const uint8_t* buf, size_t len, int depth) {
    if (!buf || len < 4 || depth > kMaxDepth)
        return nullptr;
    if (tmemory_pools_on())
        return unpack_with(buf, len, depth, nullptr);
    // Room for every pair the bytes can hold: each takes at least 5 of them
    // and, read, its record and two NULs more.
    size_t pairs = (size_t)((uint32_t)buf[2] << 8 | buf[3]);
    // The count comes from the input and may claim more than the bytes can hold. With 24 bytes and
    // a count of 65,535, (24 - 4) / 5 leaves 4 pairs, so the arena is sized by the data really
    // present.
    if (pairs > (len - 4) / 5)
        pairs = (len - 4) / 5;
    // The arena object ends with this function while the pairs live on in the list. Each carved
    // pair records its chunk, and freeing the pair gives that reference back.
    KvArena arena((len - 4) + pairs * (sizeof(TKVPairBlock) + 2 + 7));
    return unpack_with(buf, len, depth, &arena);
}

} // namespace kestova::kv

extern "C" {

TKVList* TKVListCreate(void) {
    return new_list();
}

namespace {

// Frees the pairs of `list`; its nested lists are not freed here but handed
// to `nested`, so that freeing never recurses, whatever the depth.
void free_pairs(TKVList* list, std::vector<TKVList*>& nested) {
    // Pairs carved from a chunk give their references back a run at a time.
    KvChunkReleaser carved;
    TKVPair* p = list->list;
    while (p) {
        // The link must be read first, as the pair's memory may be gone by the end of this round.
        TKVPair* next = p->kv_next;
        if (p->type == KVTypeList && p->_value._list_value) {
            nested.push_back(p->_value._list_value);
            // Clearing the pointer keeps `free_value` from freeing the list now waiting in
            // `nested`, which would otherwise be freed twice.
            p->_value._list_value = nullptr;
        }
        TKVPairBlock* b = block_of(p);
        if (b->layout == PairLayout::kArena) {
            free_value(p, false);
            carved.add(b->chunk);
        } else {
            TKVListFreePair(p);
        }
        p = next;
    }
    list->list = list->current = list->tail = nullptr;
}

// Works off the waiting lists until none is left. Each one may add its own nested lists while its
// pairs are freed, so it is popped before that happens. Its record goes back to the pool last,
// once its pairs are gone.
void free_nested(std::vector<TKVList*>& nested) {
    while (!nested.empty()) {
        TKVList* l = nested.back();
        nested.pop_back();
        free_pairs(l, nested);
        tmemory_pool_free(GetKVListPool(), l);
    }
}

} // namespace

// Empties the list but keeps its record, so it can be filled again. Pointers to its pairs, values
// and nested lists are dead afterwards.
int TKVListDeleteAll(TKVList* list) {
    if (!list)
        return -1;
    std::vector<TKVList*> nested;
    free_pairs(list, nested);
    free_nested(nested);
    return 1;
}

int TKVListFree(TKVList* list) {
    if (!list)
        return -1;
    TKVListDeleteAll(list);
    tmemory_pool_free(GetKVListPool(), list);
    return 1;
}

// Same work under another convention: 0 for success and -1 for a null list, where `TKVListFree`
// returns 1 and -1.
int kv_list_free(TKVList* list) {
    return TKVListFree(list) == 1 ? 0 : -1;
}

// Does not touch the neighbours' links, so a pair still in a list must be taken out with
// `TKVListUnlinkPair` first. A null pair counts as success.
int TKVListFreePair(TKVPair* pair) {
    if (!pair)
        return 1;
    TKVPairBlock* b = block_of(pair);
    if (b->layout == PairLayout::kArena) {
        free_value(pair, false);
        kv_chunk_release(b->chunk, 1);
        return 1;
    }
    bool apart = b->layout == PairLayout::kApart;
    if (apart)
        free(pair->key);
    free_value(pair, apart);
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
    // The result can be ignored: `valid_key` has bounded the key length, and an Int has no other
    // ground for refusal.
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
    // Must come before the copy: `TKVListDup` does not fail on lists nested too deep but copies
    // them empty, and data would be lost without an error.
    if (Admit a = tkv_admit(list, value, false); a != Admit::kOk) {
        kv_refused_list("TKVListAddList", key, a);
        return KVResultError;
    }
    tkv_new_pair(list, key, strlen(key), KVTypeList, value, 0);
    return KVResultSuccessful;
}

// On success the list owns `value` and frees it with the pair; the caller must not free it.
// `value` must not already sit in another list, because each holder frees what it holds.
TKVResult TKVListInsertList(TKVList* list, const char* key, TKVList* value) {
    if (!list || !valid_key(key) || !value)
        return KVResultError;
    if (Admit a = tkv_admit(list, value, true); a != Admit::kOk) {
        kv_refused_list("TKVListInsertList", key, a);
        return KVResultError; // the caller keeps `value`
    }
    tkv_adopt_list(list, key, strlen(key), value);
    return KVResultSuccessful;
}

TKVResult TKVListAddUnicode(TKVList* list, const char* key, const wchar_t* value) {
    if (!list || !valid_key(key) || !value)
        return KVResultError;
    bool wide;
    size_t n = wcslen16(value, &wide);
    // `tkv_new_pair` would refuse these too, but without a message. A character such as 0x1F600
    // does not fit the 16 bits it gets in the packed form.
    if (wide || n > INT_MAX / 2) {
        comlib_printf(0, "TKVListAddUnicode: key '%s': characters above 0xFFFF have no packed form\n", key);
        return KVResultError;
    }
    return tkv_new_pair(list, key, strlen(key), KVTypeUnicode, value, (int)n) ? KVResultSuccessful
                                                                              : KVResultError;
}

// Unlike the typed add functions this one accepts an empty key. `len` and `val` go on as
// `tkv_new_pair` takes them: characters for Unicode, and the number itself in `val` for an Int.
int add_kv_pair_to_kv_list(TKVList* list, const char* key, TKVType type, const void* val, int len) {
    if (!list || !key)
        return -1;
    if (type == KVTypeList && val) {
        if (Admit a = tkv_admit(list, static_cast<const TKVList*>(val), false); a != Admit::kOk) {
            kv_refused_list("add_kv_pair_to_kv_list", key, a);
            return -1;
        }
    }
    return tkv_new_pair(list, key, strlen(key), type, val, len) ? 0 : -1;
}

TKVPair* TKVListGetPair(const TKVList* list, const char* key, TKVResult* result) {
    return find(list, key, result, -1, false);
}

TKVPair* TKVListGetPairIC(const TKVList* list, const char* key, TKVResult* result) {
    return find(list, key, result, -1, true);
}

// The string still belongs to the pair and lives only as long as it does. The same goes for the
// Binary, List and Unicode getters.
char* TKVListGetStringValue(const TKVList* list, const char* key, TKVResult* result) {
    TKVPair* p = find(list, key, result, KVTypeString, false);
    return p ? p->_value._string_value : nullptr;
}

// A missing key and a stored 0 both return 0; only `result` tells them apart.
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
// This and the accessors around it do not look at the pair's type, so check `TKVListType` before
// reading a value.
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
// Returns the stored length for every type: bytes for Unicode, not characters, and 4 for an Int.
int TKVListBinaryLength(const TKVPair* pair) {
    return pair ? pair->length : 0;
}
wchar_t* TKVListUnicodeValue(const TKVPair* pair) {
    return pair ? pair->_value._unicode_value : nullptr;
}

// The scan position is kept in the list itself, so a list carries one scan at a time; starting a
// second one inside the first moves both.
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
    // Moves on before returning, so the caller may unlink and free the pair it was given without
    // breaking the scan.
    list->current = p->kv_next;
    return p;
}

// Takes the pair out without freeing it; it then belongs to the caller. Head and tail change only
// when they point at this pair, so a pair that is already unlinked leaves them as they are.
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

// Takes out the first match only, whatever its type, and the caller frees it with
// `TKVListFreePair`.
TKVPair* TKVListExtract(TKVList* list, const char* key) {
    TKVPair* p = find(list, key, nullptr, -1, false);
    if (p)
        TKVListUnlinkPair(list, p);
    return p;
}

// Removes every pair with this key, whatever its type. `key` must not point at the key of a pair
// in this same list, as it is still compared after matching pairs are freed.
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
    // Copying recurses through `copy_pairs` and `tkv_new_pair` back to here for each nested list,
    // and this check is what ends it.
    KvWalkLevel level;
    if (level.too_deep()) {
        comlib_printf(0, "TKVListDup: lists nested deeper than %d are copied empty\n", kMaxDepth);
        return copy;
    }
    copy_pairs(copy, list);
    return copy;
}

TKVList* dup_kv_list(const TKVList* list) {
    return TKVListDup(list);
}

// Appends without looking for equal keys. Merging {a: 2} into {a: 1} gives both pairs, and a
// lookup still finds 1; `update_kv_list` would leave only 2.
void merge_kv_list(TKVList* list, const TKVList* added) {
    if (!list || !added || added == list)
        return;
    copy_pairs(list, added);
}

void update_kv_list(TKVList* list, const TKVList* new_data) {
    // Updating a list with itself changes nothing; deleting first would lose it all.
    if (!list || !new_data || new_data == list)
        return;
    // All deletions come before any copying. In a single pass, the second of two equal keys in
    // `new_data` would delete the copy of the first. Replaced pairs end up at the tail and do not
    // keep their old place.
    for (TKVPair* p = new_data->list; p; p = p->kv_next)
        TKVListDeletePair(list, p->key);
    copy_pairs(list, new_data);
}

int TKVListPackedSize(TKVList* list) {
    if (!list)
        return 0;
    uint32_t n = packed_size(list, 0);
    // A null list gives 0, while -1 means a list that cannot be packed or whose size does not fit
    // an int.
    return n == kNoSize || n > (uint32_t)INT_MAX ? -1 : (int)n;
}

int pack_list(const TKVList* list, unsigned char* buffer) {
    if (!list || !buffer)
        return 0;
    // The caller has made sure the buffer holds the packed size.
    TkvWriter w(buffer, (size_t)INT_MAX);
    write_tkv(w, list);
    return w.ok() ? (int)w.size() : 0;
}

unsigned char* TKVListPack(TKVList* list, int* len_returned) {
    if (!list)
        return nullptr;
    // The first pairs size the buffer, so that a short list is not handed a
    // large block; a long one is not walked through twice: past them the
    // writer doubles the buffer as it fills.
    int count = 0;
    for (TKVPair* p = list->list; p && count < 64; p = p->kv_next)
        count++;
    // Three pairs start with 64 + 144 = 208 bytes, and from 64 pairs on the start stays at 3,136.
    TkvWriter w(64 + 48 * (size_t)count);
    write_tkv(w, list);
    // On failure the writer's destructor frees the buffer, and `len_returned` is left as it was.
    if (!w.ok())
        return nullptr; // no packed form: a key too long, or nesting too deep
    if (len_returned)
        *len_returned = (int)w.size();
    return w.release();
}

unsigned char* pack_kv_list(TKVList* list) {
    // The caller gets no length, so the 2-byte total in the header must be able to state it.
    // `kNoSize` is above the limit as well, so lists nested too deep are refused by the same test.
    if (!list || packed_size(list, 0) > 0xFFFF)
        return nullptr;
    return TKVListPack(list, nullptr);
}

int pack_kv_list_to_buf(TKVList* list, unsigned char* buffer, int buflen) {
    // Measuring first means that a list too large for `buflen` leaves the buffer untouched instead
    // of half written.
    if (!list || !buffer || buflen < 0 || packed_size(list, 0) > (uint32_t)buflen)
        return 0;
    TkvWriter w(buffer, (size_t)buflen);
    write_tkv(w, list);
    return w.ok() ? (int)w.size() : 0;
}

TKVList* TKVListUnpack(const unsigned char* buffer, int buf_len) {
    // This also stops a negative length, which would become a huge one in the cast to `size_t`.
    if (!buffer || buf_len < 4)
        return nullptr;
    return tkv_unpack(buffer, (size_t)buf_len, 0);
}

TKVList* unpack_kv_list(const unsigned char* buffer) {
    if (!buffer)
        return nullptr;
    // The header is the only source of the length: 0x01 0x2C means 300 bytes, and the buffer must
    // really hold that many. A list over 65,535 bytes carries 0 here and is refused, so it needs
    // `TKVListUnpack` with its length.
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

// Unpacks both, combines them and packs the result into a new buffer, leaving the inputs alone.
// Null comes back when `a` cannot be read or the combined list exceeds 65,535 bytes.
static unsigned char* combine_packed(const unsigned char* a, const unsigned char* b, bool update) {
    TKVList* first = unpack_kv_list(a);
    if (!first)
        return nullptr;
    TKVList* second = unpack_kv_list(b);
    unsigned char* out;
    if (!second) {
        // Without a readable second list the result is a plain copy of the first one's bytes, not
        // packed anew.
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

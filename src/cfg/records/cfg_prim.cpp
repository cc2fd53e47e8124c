// Values of the primitive kinds: 32-bit words, strings and key-value lists,
// their comparison and their delta rules.
#include <cstring>
#include <cwchar>
#include <map>
#include <utility>

#include "cfg/records/cfg_engine.h"
#include "kestova/gformat.h"
#include "kestova/gsafe.h"
#include "service/kv/kv_internal.h"

using kestova::kv::KvWalkLevel;

namespace kestova::cfg {

namespace {

void wipe(char* text) {
    if (text) {
        // volatile: the store must not be dropped as dead before the release.
        volatile char* p = text;
        // The test reads through the same pointer that writes, so the loop ends at the old
        // terminator; an empty text is left untouched.
        while (*p)
            *p++ = 0;
    }
}

// The walks below recurse into nested lists; each stops past the nesting
// bound of the readers (no record read holds a deeper list).
void wipe_passwords(TKVList* list) {
    KvWalkLevel level;
    if (level.too_deep())
        return;
    for (TKVPair* p = list ? list->list : nullptr; p; p = p->kv_next) {
        if (p->type == KVTypeString && p->key && std::strcmp(p->key, "password") == 0)
            wipe(p->_value._string_value);
        else if (p->type == KVTypeList)
            wipe_passwords(p->_value._list_value);
    }
}

} // namespace

// A NULL on either side gives -1, even when both are NULL. The values are compared rather than
// subtracted, since a difference such as INT32_MIN - 1 would overflow.
int32_t compare_i32(const int32_t* a, const int32_t* b) {
    if (!a || !b)
        return -1;
    return *a > *b ? 1 : *a < *b ? -1 : 0;
}

// Same NULL rule as compare_i32, but unsigned: 4294967295 ranks above 1 here, while compare_i32
// reads those bits as -1 and ranks them below.
int32_t compare_u32(const uint32_t* a, const uint32_t* b) {
    if (!a || !b)
        return -1;
    return *a > *b ? 1 : *a < *b ? -1 : 0;
}

// NULL and "" count as equal. NULL against "a" gives -1 whichever side it stands on, so with NULL
// texts the result tells equal from different but gives no order.
int32_t compare_string(const char* a, const char* b) {
    if (a && b)
        return std::strcmp(a, b);
    const char* other = a ? a : b;
    return other && *other ? -1 : 0;
}

// Compares type and value but not the keys, which compare_one_way has already matched. Differing
// types give 1 in both directions, so a nonzero result means different, not greater.
int32_t compare_pairs(TKVPair* a, TKVPair* b) {
    if (!a && !b)
        return 0;
    if (!a || !b)
        return -1;
    if (TKVListType(a) != TKVListType(b))
        return 1;
    switch (TKVListType(a)) {
    case KVTypeInt: {
        int32_t x = TKVListIntValue(a), y = TKVListIntValue(b);
        return compare_i32(&x, &y);
    }
    case KVTypeString:
        return compare_string(TKVListStringValue(a), TKVListStringValue(b));
    case KVTypeBinary: {
        int la = TKVListBinaryLength(a), lb = TKVListBinaryLength(b);
        // Checked before memcmp, so that it never runs past the shorter value. With both lengths 0
        // the value pointers are not read.
        if (la != lb)
            return -1;
        return la > 0 ? std::memcmp(TKVListBinaryValue(a), TKVListBinaryValue(b), la) : 0;
    }
    case KVTypeList:
        return compare_kv(TKVListListValue(a), TKVListListValue(b));
    case KVTypeUnicode: {
        // By length, then by the characters themselves.
        if (a->length != b->length)
            return -1;
        // The stored length is halved to get the character count, as in append_copy: a length of
        // 10 gives 5.
        size_t n = a->length > 0 ? static_cast<size_t>(a->length) / 2 : 0;
        const wchar_t* x = a->_value._unicode_value;
        const wchar_t* y = b->_value._unicode_value;
        if (!n || (!x && !y))
            return 0;
        if (!x || !y)
            return -1;
        return std::wmemcmp(x, y, n) < 0 ? -1 : std::wmemcmp(x, y, n) > 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

namespace {

// The nested lists already compared within one outermost compare_kv. Every
// pair is compared with the first pair of its key in the other list, both
// ways, so without this a chain of nested lists would be compared again and
// again: twice per level, 2^32 times at the readers' bound.
struct CompareMemo {
    // Keyed by the ordered pair of list addresses, so (a, b) and (b, a) are separate entries and a
    // chain costs two comparisons per level instead of doubling. The results hold only while the
    // lists stay unchanged.
    std::map<std::pair<const TKVList*, const TKVList*>, int32_t> done;
};
// Set only while a compare_kv runs on this thread; it points to a local of the outermost call.
thread_local CompareMemo* t_memo = nullptr;

// Every pair of `walk` against the first pair of its key in `other`.
int32_t compare_one_way(TKVList* walk, TKVList* other) {
    TKVListInitScanLoop(walk);
    while (TKVPair* p = TKVListNextPair(walk)) {
        // A repeated key meets the same first pair each time: k=1, k=2 walked against k=1 gives 0
        // and then 1, so the lists differ.
        TKVPair* q = TKVListGetPair(other, TKVListKey(p), nullptr);
        if (!q)
            return -1;
        if (int32_t r = compare_pairs(p, q))
            return r;
    }
    return 0;
}

} // namespace

// Returns 0 for equal lists whatever the order of their keys. Both directions are needed: {x=1}
// against {x=1, y=2} finds no difference one way, and only the walk back misses y and gives -1.
int32_t compare_kv(TKVList* a, TKVList* b) {
    KvWalkLevel level;
    if (level.too_deep())
        return -1; // not compared: counted as different
    bool ea = !a || !a->list, eb = !b || !b->list;
    if (ea && eb)
        return 0;
    if (!a || !b)
        return -1;
    CompareMemo own;
    bool outermost = !t_memo;
    if (outermost)
        t_memo = &own;
    std::pair<const TKVList*, const TKVList*> key(a, b);
    auto it = t_memo->done.find(key);
    int32_t r;
    if (it != t_memo->done.end()) {
        r = it->second;
    } else {
        r = compare_one_way(a, b);
        if (!r)
            r = compare_one_way(b, a);
        // Stored after the walks, during which nested calls have added entries of their own to the
        // same map.
        t_memo->done.emplace(key, r);
    }
    // Must be cleared before returning, because `own` ends with this call and the next comparison
    // would follow a dangling pointer.
    if (outermost)
        t_memo = nullptr;
    return r;
}

uint32_t* alloc_word(const uint32_t* value, __alloc_control_data control) {
    if (!control.init_mode_flag)
        return nullptr;
    auto* w = static_cast<uint32_t*>(SpecialAlloc(sizeof(uint32_t)));
    *w = value ? *value : 0;
    return w;
}

// With init_mode_flag set, a missing text becomes an allocated "" rather than NULL.
char* alloc_string(const char* text, __alloc_control_data control) {
    if (!control.init_mode_flag)
        return nullptr;
    return StringCreate(text ? text : "");
}

// Under delta_mode_flag the list starts as NULL, which update_kv takes as nothing to apply.
TKVList* alloc_kv(__alloc_control_data control) {
    return control.delta_mode_flag ? nullptr : TKVListCreate();
}

uint32_t* copy_word(const uint32_t* value) {
    if (!value)
        return nullptr;
    auto* w = static_cast<uint32_t*>(SpecialAlloc(sizeof(uint32_t)));
    *w = *value;
    return w;
}

void free_string(char* text, bool wipe_first) {
    if (!text)
        return;
    if (wipe_first)
        wipe(text);
    StringDelete(text);
}

void free_kv(TKVList* list) {
    if (!list)
        return;
    wipe_passwords(list);
    TKVListFree(list);
}

// A delta of 0 means no change, so a change to zero is sent as the value already held: with 5 in
// the field, 7 gives 7, 5 gives 0 and 0 leaves 5.
void update_scalar(uint32_t* field, const uint32_t* delta) {
    if (!field || !delta || *delta == 0)
        return;
    *field = *field == *delta ? 0 : *delta;
}

// A NULL delta means no change, while "" is a real new value.
char* update_string(char*& field, const char* delta, bool wipe_old) {
    if (!delta)
        return field;
    // Returning here also covers a delta that points to the field's own text, which the wipe below
    // would otherwise empty before it was copied.
    if (field && std::strcmp(field, delta) == 0)
        return field;
    if (wipe_old)
        wipe(field);
    StringReplace(&field, delta);
    return field;
}

namespace {

// Runs one of the three pair rules over `pairs`. The rules come back here for nested sections, so
// this check bounds their recursion; past the bound only the deeper section is left as it was.
void kv_apply(TKVList* list, TKVList* pairs, void (*rule)(TKVList*, TKVPair*)) {
    KvWalkLevel level;
    if (level.too_deep()) {
        comlib_printf(0, "[CFGLIB]: key-value lists nested deeper than %d levels are not updated\n",
                      kestova::kv::kMaxDepth);
        return;
    }
    TKVListInitScanLoop(pairs);
    while (TKVPair* p = TKVListNextPair(pairs))
        rule(list, p);
}

// Does not look for an existing key: kv_add_pair calls it only when the key is absent, and
// kv_change_pair after deleting it.
void append_copy(TKVList* list, TKVPair* p) {
    switch (p->type) {
    case KVTypeString:
        TKVListAddString(list, p->key, p->_value._string_value ? p->_value._string_value : "");
        break;
    case KVTypeInt:
        TKVListAddInt(list, p->key, p->_value._int_value);
        break;
    case KVTypeBinary:
        add_kv_pair_to_kv_list(list, p->key, KVTypeBinary, p->_value._binary_value, p->length);
        break;
    case KVTypeList:
        add_kv_pair_to_kv_list(list, p->key, KVTypeList, p->_value._list_value, 0);
        break;
    case KVTypeUnicode:
        add_kv_pair_to_kv_list(list, p->key, KVTypeUnicode, p->_value._unicode_value, p->length / 2);
        break;
    default:
        break;
    }
}

// Removes every pair of the key; a password value is overwritten first.
void delete_key(TKVList* list, const char* key) {
    for (TKVPair* p = list->list; p; p = p->kv_next)
        if (p->key && std::strcmp(p->key, key) == 0 && p->type == KVTypeString &&
            std::strcmp(key, "password") == 0)
            wipe(p->_value._string_value);
    TKVListDeletePair(list, key);
}

} // namespace

// The key alone selects a plain value; the value sent is not compared. For a section, s={} removes
// s whole, while s={a} removes only a and keeps s, even if that leaves it empty.
void kv_delete_pair(TKVList* list, TKVPair* pair) {
    TKVPair* stored = TKVListGetPair(list, TKVListKey(pair), nullptr);
    if (!stored)
        return;
    switch (stored->type) {
    case KVTypeString:
    case KVTypeInt:
    case KVTypeBinary:
        delete_key(list, pair->key); // not the stored key: it goes with its pair
        break;
    case KVTypeList: {
        if (pair->type != KVTypeList)
            break; // only a section names what to delete inside a section
        TKVList* nested = pair->_value._list_value;
        if (!nested)
            break;
        if (!nested->list)
            delete_key(list, pair->key); // not the stored key: it goes with its pair
        else if (stored->_value._list_value)
            kv_apply(stored->_value._list_value, nested, kv_delete_pair);
        break;
    }
    default:
        break;
    }
}

// A held value wins over an added one: k=1 stays 1 when k=2 is added. Only sections merge, so
// s={a} with s={b} added holds both.
void kv_add_pair(TKVList* list, TKVPair* pair) {
    TKVPair* stored = TKVListGetPair(list, TKVListKey(pair), nullptr);
    if (!stored) {
        append_copy(list, pair);
        return;
    }
    if (stored->type == KVTypeList && pair->type == KVTypeList && pair->_value._list_value) {
        if (!stored->_value._list_value)
            stored->_value._list_value = TKVListCreate();
        kv_apply(stored->_value._list_value, pair->_value._list_value, kv_add_pair);
    }
}

// A key that is not held is ignored, never added.
void kv_change_pair(TKVList* list, TKVPair* pair) {
    TKVPair* stored = TKVListGetPair(list, TKVListKey(pair), nullptr);
    if (!stored)
        return;
    switch (stored->type) {
    case KVTypeInt:
        // Same convention as update_scalar for an equal value: 5 changed by 5 becomes 0. Unlike
        // there, a 0 sent against 5 is applied too, through the replacement below.
        if (pair->type == KVTypeInt && pair->_value._int_value == stored->_value._int_value) {
            delete_key(list, pair->key);
            TKVListAddInt(list, pair->key, 0);
            break;
        }
        [[fallthrough]];
    case KVTypeString:
    case KVTypeBinary: {
        if (pair->type == KVTypeList)
            break; // a section does not replace a value
        delete_key(list, pair->key);
        append_copy(list, pair);
        break;
    }
    case KVTypeList:
        if (pair->type == KVTypeList && pair->_value._list_value && stored->_value._list_value)
            kv_apply(stored->_value._list_value, pair->_value._list_value, kv_change_pair);
        break;
    default:
        break;
    }
}

// Deletions go first because kv_add_pair skips held keys: with k=1, deleting k and adding k=2 in
// one delta gives 2. Changes go last and so also reach pairs just added.
TKVList* update_kv(TKVList*& field, TKVList* added, TKVList* changed, TKVList* deleted) {
    if (!added && !changed && !deleted)
        return field;
    if (!field && !added)
        return field;
    if (deleted && field) {
        // A deleted list that is present but has no pairs drops the whole field; added pairs may
        // then start a new one. Deleting the last pair by name leaves an empty list instead.
        if (!deleted->list) {
            free_kv(field);
            field = nullptr;
        } else {
            kv_apply(field, deleted, kv_delete_pair);
        }
    }
    if (added) {
        if (!field)
            field = TKVListDup(added);
        else
            kv_apply(field, added, kv_add_pair);
    }
    if (changed && field)
        kv_apply(field, changed, kv_change_pair);
    return field;
}

} // namespace kestova::cfg

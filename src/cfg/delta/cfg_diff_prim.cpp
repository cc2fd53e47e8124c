// The primitive diffs of the delta convention: scalars, texts and key-value
// lists, and the small key-value helpers that delta merge uses.
#include <cstring>

#include "cfg/delta/cfg_delta_engine.h"
#include "kestova/gformat.h"
#include "kestova/gsafe.h"
#include "service/kv/kv_internal.h"

namespace kestova::cfg::delta {

namespace {

// A null list and a list without pairs count alike, so diff_kv treats a missing list as an empty
// one.
bool kv_empty(const TKVList* l) {
    return !l || !l->list;
}

// The first pair of `list` with `key`; never moves the scan position.
TKVPair* find_pair(TKVList* list, const char* key) {
    // A null key matches nothing, so diff_kv lists a pair without a key as deleted or added and
    // never compares it.
    if (!list || !key)
        return nullptr;
    for (TKVPair* p = list->list; p; p = p->kv_next)
        if (p->key && std::strcmp(p->key, key) == 0)
            return p;
    return nullptr;
}

// Appends a copy of the pair (a section with all it holds).
void append_copy(TKVList* list, const TKVPair* p) {
    const char* key = p->key ? p->key : "";
    switch (p->type) {
    case KVTypeInt:
        TKVListAddInt(list, key, p->_value._int_value);
        break;
    case KVTypeString:
        TKVListAddString(list, key, p->_value._string_value);
        break;
    case KVTypeBinary:
        TKVListAddBinary(list, key, p->_value._binary_value, p->length);
        break;
    case KVTypeList: {
        // A section is duplicated so that the target gets a nested list of its own; a section with
        // no list at all becomes an empty one.
        TKVList* nested = p->_value._list_value ? TKVListDup(p->_value._list_value) : TKVListCreate();
        TKVListInsertList(list, key, nested);
        break;
    }
    case KVTypeUnicode:
        TKVListAddUnicode(list, key, p->_value._unicode_value);
        break;
    default:
        break;
    }
}

} // namespace

// Leaves target alone when the values are equal. Otherwise it writes the new value, or the old one
// if the new value is zero: 5 to 7 gives 7, 5 to 0 gives 5. Since the two differ, at most one is
// zero, so a written target is never zero.
int diff_scalar(const uint32_t* old_value, const uint32_t* new_value, uint32_t* target) {
    if (!old_value || !new_value || !target || *old_value == *new_value)
        return 0;
    *target = *new_value ? *new_value : *old_value;
    return 1;
}

// A text that was cleared is written as an empty string and not as null, so a caller starting with
// a null target can tell "cleared" from "unchanged". A target already set is freed first, so it
// must be null or a string StringDelete accepts.
int diff_text(const char* old_text, const char* new_text, char*& target) {
    if (compare_string(old_text, new_text) == 0)
        return 0;
    if (target)
        StringDelete(target);
    target = StringCreate(new_text ? new_text : "");
    return 1;
}

// Creates the list at the first difference; while nothing is reported it stays null, and callers
// test for that.
TKVList* test_create(TKVList*& list) {
    if (!list)
        list = TKVListCreate();
    return list;
}

void diff_pairs(TKVPair* old_pair, TKVPair* new_pair, TKVList*& added, TKVList*& changed, TKVList*& deleted) {
    if (!old_pair || !new_pair)
        return;
    const char* key = old_pair->key ? old_pair->key : "";
    // When the type changes there is nothing to compare value by value, so the whole new pair goes
    // into the changed list.
    if (old_pair->type != new_pair->type) {
        append_copy(test_create(changed), new_pair);
        return;
    }
    switch (old_pair->type) {
    case KVTypeInt: {
        uint32_t a = static_cast<uint32_t>(old_pair->_value._int_value);
        uint32_t b = static_cast<uint32_t>(new_pair->_value._int_value);
        uint32_t d = 0;
        diff_scalar(&a, &b, &d);
        // Zero here means that diff_scalar found the numbers equal. A number going from 3 to 0 is
        // therefore listed as 3.
        if (d)
            TKVListAddInt(test_create(changed), key, static_cast<int>(d));
        break;
    }
    case KVTypeString: {
        char* d = nullptr;
        diff_text(old_pair->_value._string_value, new_pair->_value._string_value, d);
        if (d) {
            TKVListAddString(test_create(changed), key, d);
            StringDelete(d);
        }
        break;
    }
    case KVTypeBinary:
        if (new_pair->_value._binary_value)
            TKVListAddBinary(test_create(changed), key, new_pair->_value._binary_value, new_pair->length);
        break;
    case KVTypeList: {
        TKVList *a = nullptr, *c = nullptr, *d = nullptr;
        // The nested differences come back in three lists of their own and are hung under the
        // section's key in the matching outer list. If only x inside section s changed, the outer
        // changed list gets s holding x alone.
        diff_kv(old_pair->_value._list_value, new_pair->_value._list_value, a, c, d);
        if (a)
            TKVListInsertList(test_create(added), key, a);
        if (c)
            TKVListInsertList(test_create(changed), key, c);
        if (d)
            TKVListInsertList(test_create(deleted), key, d);
        break;
    }
    default:
        break; // two Unicode values of one key count as equal
    }
}

// Returns 1 if the lists differ, else 0. The three output lists should be null on entry, because
// the branches for an empty side assign over them without freeing.
int diff_kv(TKVList* old_list, TKVList* new_list, TKVList*& added, TKVList*& changed, TKVList*& deleted) {
    // Recurses into nested lists: stops past the nesting bound of the readers.
    kestova::kv::KvWalkLevel level;
    if (level.too_deep()) {
        comlib_printf(0, "[CFGLIB]: key-value lists nested deeper than %d levels are not compared\n",
                      kestova::kv::kMaxDepth);
        return 0;
    }
    bool e1 = kv_empty(old_list), e2 = kv_empty(new_list);
    if (e1 && e2)
        return 0;
    if (e1) {
        added = TKVListDup(new_list);
        return 1;
    }
    if (e2) {
        // An empty deleted list stands for the deletion of every pair.
        deleted = TKVListCreate();
        return 1;
    }
    int result = 0;
    for (TKVPair* p = old_list->list; p; p = p->kv_next) {
        TKVPair* q = find_pair(new_list, p->key);
        if (q) {
            // The return value follows compare_pairs, not what diff_pairs puts into the lists.
            if (compare_pairs(p, q) != 0) {
                diff_pairs(p, q, added, changed, deleted);
                result = 1;
            }
            continue;
        }
        // A removed section is recorded by its key with an empty list, its contents left out. A
        // section that stays but loses all its pairs ends up in the same form, through the
        // recursion.
        if (p->type == KVTypeList)
            TKVListInsertList(test_create(deleted), p->key ? p->key : "", TKVListCreate());
        else
            append_copy(test_create(deleted), p);
        result = 1;
    }
    // The second pass looks only for keys the old list lacks; shared keys were settled in the
    // first.
    for (TKVPair* q = new_list->list; q; q = q->kv_next) {
        if (find_pair(old_list, q->key))
            continue;
        append_copy(test_create(added), q);
        result = 1;
    }
    return result;
}

void join_kv_list(TKVList* dst, TKVList* src) {
    if (!dst || !src)
        return;
    for (TKVPair* p = src->list; p; p = p->kv_next)
        kv_add_pair(dst, p);
}

// Counts the top level only: a section is one pair whatever it holds, and a null list gives 0.
int get_tv_list_length(TKVList* src) {
    int n = 0;
    for (TKVPair* p = src ? src->list : nullptr; p; p = p->kv_next)
        ++n;
    return n;
}

int is_null_structure(const char* ptr, int size) {
    // The first four bytes are not examined: with size 12 bytes 4 to 11 are tested, and a size of
    // 4 or less gives 1.
    for (int i = 4; i < size; ++i)
        if (ptr[i])
            return 0;
    return 1;
}

bool record_is_null(const RecordDesc& rec, const void* ptr) {
    const char* p = static_cast<const char*>(ptr);
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        // Key fields are passed over, so a record that holds nothing but its key still counts as
        // null.
        if (f.key)
            continue;
        // Kinds that are neither inline nor scalar are judged by their pointer alone: a list that
        // exists but is empty makes the record non-null.
        uint32_t width = f.kind == FieldKind::InlineID ? sizeof(CfgID)
                         : (is_scalar(f.kind))         ? sizeof(uint32_t)
                                                       : sizeof(void*);
        for (uint32_t b = 0; b < width; ++b)
            if (p[f.offset + b])
                return false;
    }
    return true;
}

} // namespace kestova::cfg::delta

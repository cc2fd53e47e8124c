// Delta merge and delta compare, driven by the fields of the delta records:
// the delta object through a test diff, the embedded delta structures by
// their own records, lists by key union or containment, key-value lists by
// join or text.
#include <cstring>
#include <string>
#include <unordered_set>

#include "cfg/delta/cfg_delta_engine.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace kestova::cfg::delta {

namespace {

constexpr int32_t kGroupStruct = 1011;

void put_word(std::string& s, uint32_t w) {
    // The raw bytes in host order are enough, since the keys are only compared within this
    // process. The fixed width keeps neighbouring words from running together.
    s.append(reinterpret_cast<const char*>(&w), sizeof w);
}

// The key of an element as bytes: equal exactly when the key comparison of
// the element type finds the two equal (an absent text is the empty one).
std::string key_bytes(const ElemType& et, const void* e) {
    std::string s;
    switch (et.form) {
    case ElemForm::U32:
    case ElemForm::Int:
        put_word(s, *static_cast<const uint32_t*>(e));
        return s;
    case ElemForm::String:
        if (const char* t = static_cast<const char*>(e))
            s = t;
        return s;
    default:
        break;
    }
    const RecordDesc& r = *et.rec;
    // Key parts are taken by their position, from 1 up to the first position no field has, and not
    // in field order. A record with key 2 declared before key 1 still puts key 1 first.
    for (uint8_t pos = 1;; ++pos) {
        const FieldDesc* f = nullptr;
        for (uint32_t i = 0; i < r.field_count && !f; ++i)
            if (r.fields[i].key == pos)
                f = &r.fields[i];
        if (!f)
            return s;
        if (f->kind == FieldKind::String) {
            if (const char* t = field_val<const char*>(e, *f))
                s += t;
            // The terminator keeps the parts apart: without it "ab" followed by "c" would give the
            // same key as "a" followed by "bc".
            s += '\0';
        } else {
            put_word(s, field_val<uint32_t>(e, *f));
        }
    }
}

// The keys held by a list, for the unions and containment tests.
std::unordered_set<std::string> key_index(const ElemType& et, LIST* list) {
    std::unordered_set<std::string> keys;
    keys.reserve(list_count(list));
    for (NODE* n = list ? list->pNodeHead : nullptr; n; n = n->pNodeNext)
        if (n->pObject)
            keys.insert(key_bytes(et, n->pObject));
    return keys;
}

bool is_password(const FieldDesc& f) {
    return std::strcmp(f.name, "password") == 0;
}

// Diff, apply and free of the delta object's own record: the object types by
// their number, the group part (structure 1011) by the group's operations.
struct ValuesOps {
    // Only a reference is held, so the record description must outlive this object.
    const RecordDesc& rec;
    int32_t type; // object type, or 1011 for the group part
    bool group() const { return type == kGroupStruct; }

    void* base() const { return group() ? ConfAllocStruct(kGroupStruct, 1) : ConfAllocObjectEx(type); }
    void free_base(void* b) const {
        if (group())
            ConfFreeStruct(kGroupStruct, b);
        else
            ConfFreeObject(type, b, 0);
    }
    // A delta left in d belongs to the caller, who releases it with free_delta.
    int test_diff(void* a, void* b, void*& d) const {
        return group() ? diff_group(a, b, d, true) : diff_object(type, a, b, d, true);
    }
    void free_delta(void* d) const {
        if (!d)
            return;
        if (group())
            ConfFreeDeltaStruct(kGroupStruct, d);
        else
            ConfFreeObject(type, d, 1);
    }
    void apply(void* record, void* d) const {
        if (!d)
            return;
        // A group delta carries its group part in the first field, so that part is applied field
        // by field to the record. For the object types ConfUpdateObject takes the whole delta.
        if (group()) {
            const RecordDesc& drec = *find_record(COCT_DELTA, kGroupStruct);
            if (void* v = field_val<void*>(d, drec.fields[0]))
                apply_fields(rec, record, &drec, d, v);
        } else {
            ConfUpdateObject(type, record, d);
        }
    }
};

// Lays the values of src over dst. Diffing src against a newly allocated object yields a delta of
// what src sets, and applying it leaves the other values of dst as they were. The dst pointer
// itself may be replaced.
void merge_values(const ValuesOps& ops, void*& dst, void* src) {
    if (!src)
        return;
    // Key fields do not count in record_is_null: a source with only its key changes nothing, and a
    // destination with only its key is replaced by a full copy. The source is tested first, so dst
    // is not freed for an empty source.
    bool dst_empty = !dst || record_is_null(ops.rec, dst);
    bool src_empty = record_is_null(ops.rec, src);
    if (src_empty)
        return;
    if (dst_empty) {
        record_free(ops.rec, dst);
        dst = record_copy(ops.rec, src, CM_COPYALL);
        return;
    }
    void* base = ops.base();
    void* d = nullptr;
    ops.test_diff(base, src, d);
    ops.apply(dst, d);
    ops.free_delta(d);
    ops.free_base(base);
    // The test diff leaves passwords out; a password the source sets is kept.
    for (uint32_t i = 0; i < ops.rec.field_count; ++i) {
        const FieldDesc& f = ops.rec.fields[i];
        if (f.kind == FieldKind::String && is_password(f))
            if (const char* p = field_val<const char*>(src, f))
                update_string(field_ref<char*>(dst, f), p, true);
    }
}

// Returns 0 for equal. A record on one side only is a difference here, even if all its fields are
// zero, unlike an embedded delta structure in compare_delta.
int compare_values(const ValuesOps& ops, void* dst, void* src) {
    if (!dst && !src)
        return 0;
    if (!dst || !src)
        return 1;
    void* d = nullptr;
    int r = ops.test_diff(dst, src, d);
    ops.free_delta(d);
    if (r)
        return r;
    // The test diff leaves passwords out, so without this pass two records differing only in a
    // password would compare as equal.
    for (uint32_t i = 0; i < ops.rec.field_count; ++i) {
        const FieldDesc& f = ops.rec.fields[i];
        if (f.kind == FieldKind::String && is_password(f) &&
            compare_string(field_val<const char*>(dst, f), field_val<const char*>(src, f)) != 0)
            return 1;
    }
    return 0;
}

// Union by key. Elements of dst keep their place and win over a source element with the same key,
// whose other fields are not merged in: [1, 2] with [2, 3, 3] gives [1, 2, 3].
void merge_list(const ElemType& et, LIST*& dst, LIST* src) {
    if (!dst)
        dst = ListCreate();
    if (!src)
        return;
    std::unordered_set<std::string> keys = key_index(et, dst);
    // The insert succeeds only for a key not seen yet, which also drops repeats within src.
    // Elements are copied, so src keeps its own.
    for (NODE* n = src->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject && keys.insert(key_bytes(et, n->pObject)).second)
            ListAddTail(dst, elem_copy(et, n->pObject, CM_COPYALL));
    // A list that ends up empty goes back to null, so no empty list is left behind for a source
    // without usable elements.
    if (dst->nObjectsCount == 0) {
        ListDelete(dst);
        dst = nullptr;
    }
}

// One-way test by key alone: extra elements in dst are ignored, and so are differences outside the
// key. With dst [1, 2, 3], src [2] is contained and src [4] is not.
bool list_contained(const ElemType& et, LIST* dst, LIST* src) {
    if (list_count(src) == 0)
        return true;
    std::unordered_set<std::string> keys = key_index(et, dst);
    for (NODE* n = src->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject && !keys.count(key_bytes(et, n->pObject)))
            return false;
    return true;
}

bool kv_same_text(TKVList* a, TKVList* b) {
    char* x = TKVListToString(a);
    char* y = TKVListToString(b);
    bool same = std::strcmp(x ? x : "", y ? y : "") == 0;
    tfree(x);
    tfree(y);
    return same;
}

// The group delta goes by its own number, since it has no object type; the others take the type
// from target_id. Either way the values sit in the first field of the delta record.
ValuesOps values_ops(const RecordDesc& drec) {
    int32_t type = drec.id == kGroupStruct ? kGroupStruct : drec.target_id;
    return ValuesOps{sub_record(drec.fields[0]), type};
}

} // namespace

// Changes dst in place and goes down into embedded delta structures. Field kinds not named in the
// switch keep the value dst has.
void merge_delta(const RecordDesc& drec, void* dst, void* src) {
    if (!dst || !src)
        return;
    for (uint32_t i = 0; i < drec.field_count; ++i) {
        const FieldDesc& f = drec.fields[i];
        switch (f.kind) {
        case FieldKind::Record: {
            void*& mine = field_ref<void*>(dst, f);
            void* theirs = field_val<void*>(src, f);
            // No partner role marks the delta object itself, which needs the diff and apply
            // operations. Since values_ops describes the first field, such a field is expected to
            // come first in the record.
            if (f.partner_role == PartnerRole::None) {
                merge_values(values_ops(drec), mine, theirs);
                break;
            }
            // An embedded delta structure, created when only the source has one.
            const RecordDesc& sub = sub_record(f);
            if (!theirs)
                break;
            if (!mine)
                mine = record_copy(sub, theirs, CM_COPYALL);
            else
                merge_delta(sub, mine, theirs);
            break;
        }
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord:
            merge_list(elem_type_of(f), field_ref<LIST*>(dst, f), field_val<LIST*>(src, f));
            break;
        case FieldKind::KVList: {
            TKVList*& mine = field_ref<TKVList*>(dst, f);
            TKVList* theirs = field_val<TKVList*>(src, f);
            // Without this test a merge of two absent lists would leave an empty one in dst.
            if (!mine && !theirs)
                break;
            if (!mine)
                mine = TKVListCreate();
            join_kv_list(mine, theirs);
            break;
        }
        default:
            break;
        }
    }
}

// Returns 0 when nothing in src differs from dst, else the first nonzero result. Swapping the
// arguments can change the answer, because lists are tested only for src being contained in dst.
int compare_delta(const RecordDesc& drec, void* dst, void* src) {
    if (!dst || !src)
        return dst != src;
    for (uint32_t i = 0; i < drec.field_count; ++i) {
        const FieldDesc& f = drec.fields[i];
        switch (f.kind) {
        case FieldKind::Record: {
            void* mine = field_val<void*>(dst, f);
            void* theirs = field_val<void*>(src, f);
            if (f.partner_role == PartnerRole::None) {
                if (int r = compare_values(values_ops(drec), mine, theirs))
                    return r;
                break;
            }
            const RecordDesc& sub = sub_record(f);
            if (!mine && !theirs)
                break;
            // A missing delta structure says nothing: an all-zero one stands in.
            void* zero = SpecialAlloc(sub.size);
            std::memset(zero, 0, sub.size);
            // At most one side is replaced, as two missing ones were skipped above. A list that
            // only dst has then passes as containing nothing missing, while one that only src has
            // is a difference. The block is freed before the result is looked at, so an early
            // return does not leak it.
            int r = compare_delta(sub, mine ? mine : zero, theirs ? theirs : zero);
            SpecialFree(zero);
            if (r)
                return r;
            break;
        }
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord:
            if (!list_contained(elem_type_of(f), field_val<LIST*>(dst, f), field_val<LIST*>(src, f)))
                return 1;
            break;
        case FieldKind::KVList:
            if (!kv_same_text(field_val<TKVList*>(dst, f), field_val<TKVList*>(src, f)))
                return 1;
            break;
        // Other kinds, plain numbers among them, take no part in the comparison.
        default:
            break;
        }
    }
    return 0;
}

} // namespace kestova::cfg::delta

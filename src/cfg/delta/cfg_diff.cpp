// The list diff, the structure diffs and the record diff, driven by the
// record descriptors and the partner columns of the delta records: the same
// table that delta application walks, read the other way round.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cfg/delta/cfg_delta_engine.h"
#include "kestova/gsafe.h"

namespace kestova::cfg::delta {

namespace {

constexpr int32_t kGroupStruct = 1011;

// A zero-filled record: the empty counterpart and the fresh delta record.
void* zero_record(const RecordDesc& rec) {
    void* r = SpecialAlloc(rec.size);
    std::memset(r, 0, rec.size);
    return r;
}

int32_t cmp_text(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "");
}

int32_t cmp_word(const FieldKind k, uint32_t a, uint32_t b) {
    if (k == FieldKind::U32)
        return a < b ? -1 : a > b ? 1 : 0;
    int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// A strict order on element keys (an absent key text sorts as the empty
// one); equal exactly when the key comparison of the records finds them equal.
int32_t key_order(const ElemType& et, const void* a, const void* b) {
    switch (et.form) {
    case ElemForm::U32:
        return cmp_word(FieldKind::U32, *static_cast<const uint32_t*>(a), *static_cast<const uint32_t*>(b));
    case ElemForm::Int:
        return cmp_word(FieldKind::I32, *static_cast<const uint32_t*>(a), *static_cast<const uint32_t*>(b));
    case ElemForm::String:
        return cmp_text(static_cast<const char*>(a), static_cast<const char*>(b));
    default:
        break;
    }
    const RecordDesc& r = *et.rec;
    for (uint8_t pos = 1;; ++pos) {
        const FieldDesc* f = nullptr;
        for (uint32_t i = 0; i < r.field_count && !f; ++i)
            if (r.fields[i].key == pos)
                f = &r.fields[i];
        if (!f)
            return 0;
        int32_t c = f->kind == FieldKind::String
                        ? cmp_text(field_val<const char*>(a, *f), field_val<const char*>(b, *f))
                        : cmp_word(f->kind, field_val<uint32_t>(a, *f), field_val<uint32_t>(b, *f));
        if (c)
            return c;
    }
}

// The elements of a list in key order, in a private array: the caller's
// list keeps its order. Each element carries its first key word as an
// ordered 64-bit prefix, so most comparisons never reach the descriptor.
struct Keyed {
    uint64_t prefix;
    void* e;
};

struct SortedElements {
    std::vector<Keyed> v;
    bool prefix_is_key; // the prefix order is the first step of key_order
};

// Stable by prefix: a least-significant-digit radix sort over the bytes of
// the 32-bit prefix, skipping a byte that is the same in every element.
void sort_by_prefix(std::vector<Keyed>& v) {
    if (v.size() < 64) {
        std::stable_sort(v.begin(), v.end(), [](const Keyed& x, const Keyed& y) { return x.prefix < y.prefix; });
        return;
    }
    std::vector<Keyed> out(v.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
        size_t count[257] = {};
        for (const Keyed& k : v)
            ++count[((k.prefix >> shift) & 0xFF) + 1];
        if (count[((v[0].prefix >> shift) & 0xFF) + 1] == v.size())
            continue;
        for (int d = 0; d < 256; ++d)
            count[d + 1] += count[d];
        for (const Keyed& k : v)
            out[count[(k.prefix >> shift) & 0xFF]++] = k;
        v.swap(out);
    }
}

SortedElements sorted_elements(const ElemType& et, LIST* list) {
    const FieldDesc* first = nullptr;
    if (et.form == ElemForm::Record)
        for (uint32_t i = 0; i < et.rec->field_count && !first; ++i)
            if (et.rec->fields[i].key == 1)
                first = &et.rec->fields[i];
    bool text = et.form == ElemForm::String || (first && first->kind == FieldKind::String);
    bool sign = et.form == ElemForm::Int || (first && first->kind != FieldKind::U32);
    SortedElements r{{}, !text && (et.form != ElemForm::Record || first)};
    std::vector<Keyed>& v = r.v;
    v.reserve(list_count(list));
    for (NODE* n = list ? list->pNodeHead : nullptr; n; n = n->pNodeNext) {
        if (!n->pObject)
            continue;
        uint64_t p = 0;
        if (!text) {
            uint32_t w =
                first ? field_val<uint32_t>(n->pObject, *first) : *static_cast<const uint32_t*>(n->pObject);
            p = sign ? (w ^ 0x80000000u) : w;
        }
        v.push_back({p, n->pObject});
    }
    // By prefix, then each run of one prefix by the whole key, ties kept in
    // list order: the order of one stable sort by (prefix, key).
    sort_by_prefix(v);
    for (size_t i = 0, j; i < v.size(); i = j) {
        for (j = i + 1; j < v.size() && v[j].prefix == v[i].prefix;)
            ++j;
        if (j - i > 1)
            std::stable_sort(v.begin() + (std::ptrdiff_t)i, v.begin() + (std::ptrdiff_t)j,
                             [&et](const Keyed& x, const Keyed& y) { return key_order(et, x.e, y.e) < 0; });
    }
    return r;
}

// key_order of two sorted elements, from their prefixes where those differ.
int32_t sorted_order(const ElemType& et, const SortedElements& s, const Keyed& a, const Keyed& b) {
    if (s.prefix_is_key && a.prefix != b.prefix)
        return a.prefix < b.prefix ? -1 : 1;
    return key_order(et, a.e, b.e);
}

// The deletion key of an element. A resource is named by a CfgID holding
// its resourceType, objectDBID and objectType (the deleted lists of
// resources are lists of CfgID, and are released as such).
void* deletion_key(const ElemType& et, void* e) {
    if (et.form != ElemForm::Record || et.rec->del_form != DelForm::ID)
        return elem_copy(et, e, CM_ALLOCKEY);
    auto* id = static_cast<CfgID*>(SpecialAlloc(sizeof(CfgID)));
    *id = CfgID{0, 0, 0};
    for (uint32_t i = 0; i < et.rec->field_count; ++i) {
        const FieldDesc& f = et.rec->fields[i];
        if (f.del == DelRole::IdDBID)
            id->DBID = field_val<uint32_t>(e, f);
        else if (f.del == DelRole::IdType)
            id->type = field_val<int32_t>(e, f);
        else if (std::strcmp(f.name, "resourceType") == 0)
            id->CSID = field_val<uint32_t>(e, f);
    }
    return id;
}

LIST* deletion_keys(const ElemType& et, LIST* list) {
    LIST* out = ListCreate();
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject)
            if (void* k = deletion_key(et, n->pObject))
                ListAddTail(out, k);
    return out;
}

LIST* create(LIST*& l) {
    if (!l)
        l = ListCreate();
    return l;
}

bool list_empty(const LIST* l) {
    return list_count(l) == 0;
}

const FieldDesc* partner_desc(const RecordDesc* drec, uint32_t index, PartnerRole role) {
    for (uint32_t i = 0; drec && i < drec->field_count; ++i)
        if (drec->fields[i].partner_role == role &&
            drec->fields[i].partner_field == static_cast<int32_t>(index))
            return &drec->fields[i];
    return nullptr;
}

bool is_password(const FieldDesc& f) {
    return std::strcmp(f.name, "password") == 0;
}

// The record of new values of a delta: its first field when that is not a
// structure delta (the group deltas have none).
bool has_values(const RecordDesc& drec) {
    const FieldDesc& f = drec.fields[0];
    return f.kind == FieldKind::Record && f.partner_role == PartnerRole::None;
}

int diff_agent_info(const RecordDesc& rec, const RecordDesc& drec, void* a, void* b, void*& values,
                    void*& delta, bool test);

// Every non-key field of `rec` from `o1` to `o2`, into the record of new
// values `values` and the partners in `delta` (either may be NULL).
int diff_fields(const RecordDesc& rec, void* o1, void* o2, const RecordDesc* drec, void* delta, void* values,
                bool test) {
    int result = 0;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        if (f.key)
            continue;
        switch (f.kind) {
        case FieldKind::String:
            if (values && !(test && is_password(f)))
                result |=
                    diff_text(field_val<char*>(o1, f), field_val<char*>(o2, f), field_ref<char*>(values, f));
            break;
        case FieldKind::InlineID:
            if (values)
                for (uint32_t w = 0; w < 3; ++w)
                    result |= diff_scalar(static_cast<const uint32_t*>(field_at(o1, f)) + w,
                                          static_cast<const uint32_t*>(field_at(o2, f)) + w,
                                          static_cast<uint32_t*>(field_at(values, f)) + w);
            break;
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord: {
            const FieldDesc* pa = partner_desc(drec, i, PartnerRole::Added);
            const FieldDesc* pc = partner_desc(drec, i, PartnerRole::Changed);
            const FieldDesc* pd = partner_desc(drec, i, PartnerRole::Deleted);
            LIST* scratch_added = nullptr;
            LIST* scratch_deleted = nullptr;
            LIST*& added = pa       ? field_ref<LIST*>(delta, *pa)
                           : values ? field_ref<LIST*>(values, f)
                                    : scratch_added;
            LIST*& deleted = pd ? field_ref<LIST*>(delta, *pd) : scratch_deleted;
            if (!pa && !values && !pd)
                break; // the delta has no place for this list
            LIST** changed = pc ? &field_ref<LIST*>(delta, *pc) : nullptr;
            result |= diff_list(elem_type_of(f), field_val<LIST*>(o1, f), field_val<LIST*>(o2, f), added,
                                changed, deleted);
            list_free(elem_type_of(f), scratch_added);
            if (scratch_deleted)
                list_free(elem_type_of(f), scratch_deleted);
            break;
        }
        case FieldKind::KVList: {
            if (!values)
                break;
            const FieldDesc* pc = partner_desc(drec, i, PartnerRole::Changed);
            const FieldDesc* pd = partner_desc(drec, i, PartnerRole::Deleted);
            TKVList *sc = nullptr, *sd = nullptr;
            result |= diff_kv(field_val<TKVList*>(o1, f), field_val<TKVList*>(o2, f),
                              field_ref<TKVList*>(values, f), pc ? field_ref<TKVList*>(delta, *pc) : sc,
                              pd ? field_ref<TKVList*>(delta, *pd) : sd);
            free_kv(sc);
            free_kv(sd);
            break;
        }
        case FieldKind::Struct: {
            const RecordDesc& sub = sub_record(f);
            void* a = field_val<void*>(o1, f);
            void* b = field_val<void*>(o2, f);
            if (const FieldDesc* ps = partner_desc(drec, i, PartnerRole::Sub)) {
                if (f.ref_id == kGroupStruct) {
                    result |= diff_group(a, b, field_ref<void*>(delta, *ps), test);
                } else if (values) {
                    // Agent information: the plain flavour in both diffs.
                    result |= diff_agent_info(sub, sub_record(*ps), a, b, field_ref<void*>(values, f),
                                              field_ref<void*>(delta, *ps), false);
                }
                break;
            }
            if (!values)
                break;
            void*& target = field_ref<void*>(values, f);
            target = zero_record(sub);
            if (diff_structure(sub, a, b, target, test)) {
                result = 1;
            } else {
                record_free(sub, target);
                target = nullptr;
            }
            break;
        }
        default:
            if (is_scalar(f.kind) && values)
                result |= diff_scalar(static_cast<const uint32_t*>(field_at(o1, f)),
                                      static_cast<const uint32_t*>(field_at(o2, f)),
                                      static_cast<uint32_t*>(field_at(values, f)));
            break;
        }
    }
    return result;
}

// Agent information with its delta twin. A side without one is compared
// with an empty record, so a removed agent information clears its fields
// and deletes its list items instead of vanishing silently.
int diff_agent_info(const RecordDesc& rec, const RecordDesc& drec, void* a, void* b, void*& values,
                    void*& delta, bool) {
    if (!a && !b)
        return 0;
    if (!a) {
        record_free(rec, values);
        values = record_copy(rec, b, CM_COPYALL);
        return 1;
    }
    void* empty = b ? nullptr : zero_record(rec);
    delta = zero_record(drec);
    values = zero_record(rec);
    int r = diff_fields(rec, a, b ? b : empty, &drec, delta, values, false);
    if (empty)
        record_free(rec, empty);
    if (!r) {
        record_free(drec, delta);
        record_free(rec, values);
        delta = values = nullptr;
    }
    return r || !b;
}

} // namespace

int diff_element_fields(const RecordDesc& rec, void* a, void* b, void* target) {
    int result = 0;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        if (f.key)
            continue;
        if (f.kind == FieldKind::String)
            result |= diff_text(field_val<char*>(a, f), field_val<char*>(b, f), field_ref<char*>(target, f));
        else if (is_scalar(f.kind))
            result |= diff_scalar(static_cast<const uint32_t*>(field_at(a, f)),
                                  static_cast<const uint32_t*>(field_at(b, f)),
                                  static_cast<uint32_t*>(field_at(target, f)));
    }
    return result;
}

int diff_structure(const RecordDesc& rec, void* a, void* b, void*& target, bool test) {
    if (!a && !b) {
        return 0;
    }
    if (!a && !test) {
        // Only the new version has it: it travels whole.
        record_free(rec, target);
        target = record_copy(rec, b, CM_COPYALL);
        return 1;
    }
    // Both present, or one side compared with an empty counterpart: a
    // structure only the old version has is recorded as the clearing of its
    // fields, which the receiver can apply.
    void* empty = (a && b) ? nullptr : zero_record(rec);
    if (!target)
        target = zero_record(rec);
    int r = diff_element_fields(rec, a ? a : empty, b ? b : empty, target);
    if (empty)
        record_free(rec, empty);
    if (a && b)
        return r;
    return test ? r : 1;
}

int diff_list(const ElemType& et, LIST* old_list, LIST* new_list, LIST*& added, LIST** changed,
              LIST*& deleted) {
    bool e1 = list_empty(old_list), e2 = list_empty(new_list);
    if (e1 && e2)
        return 0;
    if (e2) {
        deleted = deletion_keys(et, old_list);
        return 1;
    }
    if (e1) {
        added = list_copy(et, new_list, CM_COPYALL);
        return 1;
    }
    SortedElements sx = sorted_elements(et, old_list);
    SortedElements sy = sorted_elements(et, new_list);
    size_t i = 0, j = 0;
    bool whole = et.form != ElemForm::Record || !changed;
    while (i < sx.v.size() && j < sy.v.size()) {
        int32_t c = sorted_order(et, sx, sx.v[i], sy.v[j]);
        if (c == 0) {
            if (!whole && record_compare(*et.rec, sx.v[i].e, sy.v[j].e, false, false) != 0) {
                void* item = record_copy(*et.rec, sx.v[i].e, CM_COPYKEY);
                if (diff_element_fields(*et.rec, sx.v[i].e, sy.v[j].e, item))
                    ListAddTail(create(*changed), item);
                else
                    record_free(*et.rec, item);
            }
            ++i;
            ++j;
        } else if (c < 0) {
            ListAddTail(create(deleted), deletion_key(et, sx.v[i++].e));
        } else {
            ListAddTail(create(added), elem_copy(et, sy.v[j++].e, CM_COPYALL));
        }
    }
    for (; i < sx.v.size(); ++i)
        ListAddTail(create(deleted), deletion_key(et, sx.v[i].e));
    for (; j < sy.v.size(); ++j)
        ListAddTail(create(added), elem_copy(et, sy.v[j].e, CM_COPYALL));
    return added || deleted || (changed && *changed) ? 1 : 0;
}

int diff_group(void* g1, void* g2, void*& pdelta, bool test) {
    if (!g1 || !g2)
        return 1;
    const RecordDesc& grec = *find_record(COCT_STRUCT, kGroupStruct);
    const RecordDesc& drec = *find_record(COCT_DELTA, kGroupStruct);
    if (pdelta)
        record_free(drec, pdelta);
    pdelta = zero_record(drec);
    void* values = record_copy(grec, g1, CM_COPYKEY);
    field_ref<void*>(pdelta, drec.fields[0]) = values;
    return diff_fields(grec, g1, g2, &drec, pdelta, values, test);
}

int diff_object(int32_t type, void* o1, void* o2, void*& pdelta, bool test) {
    const RecordDesc* rec = find_record(COCT_OBJECT, type);
    const RecordDesc* drec = find_record(COCT_DELTA, type);
    if (!rec || !drec)
        return 0;
    if (!o1 || !o2)
        return 1;
    void* delta = zero_record(*drec);
    pdelta = delta;
    void* values = nullptr;
    if (has_values(*drec)) {
        values = record_copy(*rec, o1, CM_COPYKEY);
        field_ref<void*>(delta, drec->fields[0]) = values;
    }
    if (diff_fields(*rec, o1, o2, drec, delta, values, test))
        return 1;
    record_free(*drec, delta);
    pdelta = nullptr;
    return 0;
}

} // namespace kestova::cfg::delta

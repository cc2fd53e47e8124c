// Key and content comparison of any object or structure record, from its
// descriptor; the deletion-key forms of list elements in key mode.
#include <cstddef>
#include <cstring>

#include "cfg/records/cfg_engine.h"

namespace kestova::cfg {

namespace {

// Compares two records field by field as their descriptor directs, returning zero for equal and
// otherwise the result of the first field that differs. record_compare has two separate passes,
// one over the key fields and one over the rest, and a caller wanting full equality must run both.
// compare_field picks the comparison by field kind and calls back into record_compare for
// sub-records. In key mode the second operand may instead be a bare deletion key, which
// compare_deleted handles.
int32_t compare_ids(const CfgID& a, const CfgID& b) {
    if (int32_t r = compare_u32(&a.CSID, &b.CSID))
        return r;
    if (int32_t r = compare_u32(&a.DBID, &b.DBID))
        return r;
    return compare_i32(&a.type, &b.type);
}

const CfgACE* entries(const void* acl) {
    return reinterpret_cast<const CfgACE*>(static_cast<const char*>(acl) + offsetof(CfgACL, ACEs));
}

int32_t compare_field(const RecordDesc& rec, const FieldDesc& f, void* a, void* b) {
    switch (f.kind) {
    case FieldKind::U32:
        return compare_u32(static_cast<uint32_t*>(field_at(a, f)), static_cast<uint32_t*>(field_at(b, f)));
    case FieldKind::I32:
    case FieldKind::Long:
    case FieldKind::Time:
    case FieldKind::Enum:
    case FieldKind::Flag:
        return compare_i32(static_cast<int32_t*>(field_at(a, f)), static_cast<int32_t*>(field_at(b, f)));
    case FieldKind::String:
        return compare_string(field_val<char*>(a, f), field_val<char*>(b, f));
    case FieldKind::KVList:
        return compare_kv(field_val<TKVList*>(a, f), field_val<TKVList*>(b, f));
    case FieldKind::ListU32:
    case FieldKind::ListInt:
    case FieldKind::ListString:
    case FieldKind::ListRecord:
        return list_compare(elem_type_of(f), field_val<LIST*>(a, f), field_val<LIST*>(b, f));
    case FieldKind::Struct:
    case FieldKind::Record: {
        // Two absent sub-records are equal; one absent orders by side. A
        // sub-record's key (the DBID of a group's groupInfo) is compared too.
        void* x = field_val<void*>(a, f);
        void* y = field_val<void*>(b, f);
        if (!x || !y)
            return x == y ? 0 : x ? 1 : -1;
        const RecordDesc& sub = sub_record(f);
        // The key pass and the content pass together cover the whole sub-record; either alone
        // would miss differences in the other's fields.
        if (int32_t r = record_compare(sub, x, y, true, false))
            return r;
        return record_compare(sub, x, y, false, false);
    }
    case FieldKind::InlineID:
        return compare_ids(field_val<CfgID>(a, f), field_val<CfgID>(b, f));
    case FieldKind::ACEs: {
        // The count came first and was equal.
        int32_t n = *static_cast<const int32_t*>(field_at(a, rec.fields[1]));
        const CfgACE* x = entries(a);
        const CfgACE* y = entries(b);
        // Entries are compared by position, so the same entries in another order count as
        // different.
        for (int32_t i = 0; i < n; ++i) {
            if (int32_t r = compare_ids(x[i].ID, y[i].ID))
                return r;
            if (int32_t r = compare_u32(&x[i].accessMask, &y[i].accessMask))
                return r;
        }
        return 0;
    }
    }
    return 0;
}

// Key mode against a deleted entry in its bare form.
int32_t compare_deleted(const RecordDesc& rec, void* a, void* b) {
    // Here b is not a record but the bare value, so only a is read through field offsets. The Int,
    // U32 and String forms take their value from the first field, as record_copy does when it
    // makes such a key.
    const FieldDesc& first = rec.fields[0];
    switch (rec.del_form) {
    case DelForm::U32:
        return compare_u32(static_cast<uint32_t*>(field_at(a, first)), static_cast<uint32_t*>(b));
    case DelForm::Int:
        return compare_i32(static_cast<int32_t*>(field_at(a, first)), static_cast<int32_t*>(b));
    case DelForm::String:
        return compare_string(field_val<char*>(a, first), static_cast<char*>(b));
    case DelForm::ID: {
        const auto& id = *static_cast<CfgID*>(b);
        for (uint32_t i = 0; i < rec.field_count; ++i) {
            const FieldDesc& f = rec.fields[i];
            int32_t r = 0;
            // Only the fields marked with an identifier role take part; the CSID of the CfgID is
            // not compared.
            if (f.del == DelRole::IdDBID)
                r = compare_u32(static_cast<uint32_t*>(field_at(a, f)), &id.DBID);
            else if (f.del == DelRole::IdType)
                r = compare_i32(static_cast<int32_t*>(field_at(a, f)), &id.type);
            if (r)
                return r;
        }
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace

int32_t record_compare(const RecordDesc& rec, void* a, void* b, bool key, bool del) {
    // Two null records also give -1, not 0, so code that treats two absent records as equal must
    // test for that first, as compare_field does.
    if (!a || !b)
        return -1;
    if (key) {
        if (del && rec.del_form != DelForm::Record)
            return compare_deleted(rec, a, b);
        // Key positions are tried from 1 upwards and the first one without a field ends the pass.
        // With positions 1 and 2 in use, k = 3 finds nothing and the records are equal. Positions
        // must therefore have no gaps, and a record without key fields compares equal here.
        for (uint8_t k = 1;; ++k) {
            const FieldDesc* f = nullptr;
            for (uint32_t i = 0; i < rec.field_count && !f; ++i)
                if (rec.fields[i].key == k)
                    f = &rec.fields[i];
            if (!f)
                return 0;
            if (int32_t r = compare_field(rec, *f, a, b))
                return r;
        }
    }
    // Key fields are left out, so records with different keys but the same content give 0.
    for (uint32_t i = 0; i < rec.field_count; ++i)
        if (!rec.fields[i].key)
            if (int32_t r = compare_field(rec, rec.fields[i], a, b))
                return r;
    return 0;
}

} // namespace kestova::cfg

// Full, key and deletion-key copies of any record, from its descriptor.
#include <cstring>

#include "cfg/records/cfg_acl.h"
#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_hooks.h"
#include "kestova/gsafe.h"

namespace kestova::cfg {

namespace {

// Copies a record by walking its descriptor, with the mode deciding how much is taken. record_copy
// returns early for bare deletion keys and for access-control lists; other records are copied key
// fields first, then the rest. copy_field duplicates texts, lists, key-value lists and
// sub-records, so the copy does not share them with its source. Nested lists and sub-records are
// copied in full even when the outer copy is a key copy.
void copy_field(const FieldDesc& f, void* dst, const void* src) {
    switch (f.kind) {
    case FieldKind::String:
        field_ref<char*>(dst, f) = StringCreate(field_val<char*>(src, f));
        break;
    case FieldKind::ListU32:
    case FieldKind::ListInt:
    case FieldKind::ListString:
    case FieldKind::ListRecord:
        field_ref<LIST*>(dst, f) = list_copy(elem_type_of(f), field_val<LIST*>(src, f), CM_COPYALL);
        break;
    case FieldKind::KVList:
        field_ref<TKVList*>(dst, f) = TKVListDup(field_val<TKVList*>(src, f));
        break;
    case FieldKind::Struct:
    case FieldKind::Record:
        field_ref<void*>(dst, f) = record_copy(sub_record(f), field_val<void*>(src, f), CM_COPYALL);
        break;
    case FieldKind::InlineID:
        field_ref<CfgID>(dst, f) = field_val<CfgID>(src, f);
        break;
    case FieldKind::ACEs:
        break; // the access-control list is copied as one block
    default:
        // The remaining kinds are all 32-bit scalars, so one word copy serves signed, unsigned,
        // enumeration and flag fields.
        field_ref<uint32_t>(dst, f) = field_val<uint32_t>(src, f);
        break;
    }
}

constexpr __alloc_control_data kInitOnly{true, false};

} // namespace

void* record_copy(const RecordDesc& rec, const void* src, __copy_mode_t mode) {
    if (!src)
        return nullptr;
    // For these forms the result is a single word or a text taken from the first field, not a
    // record, so it must not be handed to record_free.
    if (mode == CM_ALLOCKEY) {
        const FieldDesc& first = rec.fields[0];
        switch (rec.del_form) {
        case DelForm::Int:
        case DelForm::U32:
            return alloc_word(static_cast<const uint32_t*>(field_at(src, first)), kInitOnly);
        case DelForm::String:
            return alloc_string(field_val<char*>(src, first), kInitOnly);
        default:
            break;
        }
    }
    // This test comes before the general path because the block's length depends on its count, not
    // on rec.size. The list is copied whole whichever mode was asked for.
    if (hooks::is_access_list(rec)) {
        auto& acl = *static_cast<CfgACL*>(const_cast<void*>(src));
        CfgACL* out = cfg_acl_processor::create(acl.count > 0 ? static_cast<unsigned>(acl.count) : 0);
        cfg_acl_processor::copy(acl, *out);
        return out;
    }
    void* dst = SpecialAlloc(rec.size);
    // A key copy leaves its other fields at the zero set here.
    std::memset(dst, 0, rec.size);
    // The key fields first, in key order; a key copy stops there.
    for (uint8_t k = 1;; ++k) {
        // The loop ends at the first position no field has, so key positions must run from 1
        // without gaps.
        bool found = false;
        for (uint32_t i = 0; i < rec.field_count; ++i)
            if (rec.fields[i].key == k) {
                copy_field(rec.fields[i], dst, src);
                found = true;
            }
        if (!found)
            break;
    }
    if (mode == CM_COPYKEY && !hooks::copies_whole(rec))
        return dst;
    for (uint32_t i = 0; i < rec.field_count; ++i)
        if (!rec.fields[i].key)
            copy_field(rec.fields[i], dst, src);
    return dst;
}

} // namespace kestova::cfg

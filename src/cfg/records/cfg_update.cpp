// Application of a delta record to an object record, field by field, from
// the descriptors of both and the partner columns of the delta.
#include <cstring>

#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_hooks.h"

namespace kestova::cfg {

namespace {

constexpr __alloc_control_data kBlank{false, false};

// The delta field that plays `role` for field `index` of the changed record.
void* partner(const RecordDesc* drec, void* delta, uint32_t index, PartnerRole role) {
    if (!drec || !delta)
        return nullptr;
    for (uint32_t i = 0; i < drec->field_count; ++i) {
        const FieldDesc& f = drec->fields[i];
        if (f.partner_role == role && f.partner_field == static_cast<int32_t>(index))
            return field_val<void*>(delta, f);
    }
    return nullptr;
}

const FieldDesc* partner_desc(const RecordDesc* drec, uint32_t index, PartnerRole role) {
    for (uint32_t i = 0; drec && i < drec->field_count; ++i)
        if (drec->fields[i].partner_role == role &&
            drec->fields[i].partner_field == static_cast<int32_t>(index))
            return &drec->fields[i];
    return nullptr;
}

// The record of new values of a delta: its first field when that is not a
// structure delta of its own (the group deltas have none).
void* values_of(const RecordDesc& drec, void* delta) {
    const FieldDesc& f = drec.fields[0];
    if (f.kind != FieldKind::Record || f.partner_role != PartnerRole::None)
        return nullptr;
    return field_val<void*>(delta, f);
}

void apply_sub(const RecordDesc& rec, uint32_t index, void* record, const RecordDesc* drec, void* delta,
               void* values) {
    const FieldDesc& f = rec.fields[index];
    const RecordDesc& sub = sub_record(f);
    void*& mine = field_ref<void*>(record, f);
    void* theirs = values ? field_val<void*>(values, f) : nullptr;
    if (const FieldDesc* pd = partner_desc(drec, index, PartnerRole::Sub)) {
        void* sub_delta = delta ? field_val<void*>(delta, *pd) : nullptr;
        const RecordDesc& sub_drec = sub_record(*pd);
        if (hooks::values_in_sub_delta(f)) {
            // The group part: the structure delta carries the new values.
            if (mine && sub_delta)
                if (void* v = values_of(sub_drec, sub_delta))
                    apply_fields(sub, mine, &sub_drec, sub_delta, v);
            return;
        }
        // Agent information: created when the delta carries one; its own
        // delta may be absent, and then only new values and added items apply.
        if (!theirs && !mine)
            return;
        if (!mine)
            mine = record_alloc(sub, kBlank);
        apply_fields(sub, mine, &sub_drec, sub_delta, theirs);
        return;
    }
    // A plain structure: created when the delta carries one, never removed.
    if (!theirs)
        return;
    if (!mine)
        mine = record_alloc(sub, kBlank);
    apply_fields(sub, mine, nullptr, nullptr, theirs);
}

} // namespace

void apply_fields(const RecordDesc& rec, void* record, const RecordDesc* drec, void* delta, void* values) {
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        if (f.key)
            continue; // the key is never written
        switch (f.kind) {
        case FieldKind::String:
            if (values)
                update_string(field_ref<char*>(record, f), field_val<char*>(values, f),
                              std::strcmp(f.name, "password") == 0);
            break;
        case FieldKind::InlineID:
            // Each word by the scalar rule: a moved folder keeps its new parent.
            if (values)
                for (uint32_t w = 0; w < 3; ++w)
                    update_scalar(static_cast<uint32_t*>(field_at(record, f)) + w,
                                  static_cast<const uint32_t*>(field_at(values, f)) + w);
            break;
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord: {
            LIST* added = static_cast<LIST*>(partner(drec, delta, i, PartnerRole::Added));
            if (!partner_desc(drec, i, PartnerRole::Added) && values)
                added = field_val<LIST*>(values, f);
            list_update(elem_type_of(f), field_ref<LIST*>(record, f), added,
                        static_cast<LIST*>(partner(drec, delta, i, PartnerRole::Changed)),
                        static_cast<LIST*>(partner(drec, delta, i, PartnerRole::Deleted)));
            break;
        }
        case FieldKind::KVList:
            update_kv(field_ref<TKVList*>(record, f), values ? field_val<TKVList*>(values, f) : nullptr,
                      static_cast<TKVList*>(partner(drec, delta, i, PartnerRole::Changed)),
                      static_cast<TKVList*>(partner(drec, delta, i, PartnerRole::Deleted)));
            break;
        case FieldKind::Struct:
            apply_sub(rec, i, record, drec, delta, values);
            break;
        default:
            if (is_scalar(f.kind) && values)
                update_scalar(static_cast<uint32_t*>(field_at(record, f)),
                              static_cast<const uint32_t*>(field_at(values, f)));
            break;
        }
    }
}

void update_element(const RecordDesc& rec, void* element, void* changed) {
    if (!element || !changed)
        return;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        if (f.key)
            continue;
        if (f.kind == FieldKind::String)
            update_string(field_ref<char*>(element, f), field_val<char*>(changed, f));
        else if (is_scalar(f.kind))
            update_scalar(static_cast<uint32_t*>(field_at(element, f)),
                          static_cast<const uint32_t*>(field_at(changed, f)));
    }
}

void* record_update(const RecordDesc& object, void* record, void* delta) {
    const RecordDesc* drec = find_record(COCT_DELTA, object.id);
    if (!record || !delta || !drec)
        return record;
    void* values = values_of(*drec, delta);
    bool group = drec->fields[0].partner_role == PartnerRole::Sub;
    if (!values && !group)
        return record;
    apply_fields(object, record, drec, delta, values);
    return record;
}

} // namespace kestova::cfg

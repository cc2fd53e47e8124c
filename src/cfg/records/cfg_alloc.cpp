// Allocation of any record in the two flag modes, from its descriptor.
#include <cstring>

#include "cfg/records/cfg_engine.h"
#include "kestova/gsafe.h"

namespace kestova::cfg {

// Builds an empty record by walking its descriptor: texts, lists and key-value lists come from
// their own allocators, sub-records from a recursive call. The same control flags go down to every
// level, so a nested record starts in the same mode as its parent.
void* record_alloc(const RecordDesc& rec, __alloc_control_data control) {
    void* r = SpecialAlloc(rec.size);
    std::memset(r, 0, rec.size);
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        switch (f.kind) {
        case FieldKind::String:
            field_ref<char*>(r, f) = alloc_string(f.init_text, control);
            break;
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord:
            field_ref<LIST*>(r, f) = list_alloc(control);
            break;
        case FieldKind::KVList:
            field_ref<TKVList*>(r, f) = alloc_kv(control);
            break;
        case FieldKind::Struct:
        case FieldKind::Record:
            field_ref<void*>(r, f) = record_alloc(sub_record(f), control);
            break;
        default:
            // A scalar gets its default only in init mode; otherwise it keeps the zero from the
            // memset.
            if (is_scalar(f.kind) && f.has_init && control.init_mode_flag)
                field_ref<uint32_t>(r, f) = f.init_value;
            break;
        }
    }
    return r;
}

} // namespace kestova::cfg

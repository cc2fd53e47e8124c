// Release of any record with everything it owns, from its descriptor.
#include "cfg/records/cfg_engine.h"

namespace kestova::cfg {

namespace {

// Attribute 97 is the password of every record that has one (compared by
// id: it runs for every text of every record released).
bool is_password(const FieldDesc& f) {
    return f.attr_id == 97;
}

} // namespace

void record_free(const RecordDesc& rec, void* data) {
    if (!data)
        return;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        switch (f.kind) {
        case FieldKind::String:
            free_string(field_val<char*>(data, f), is_password(f));
            break;
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord:
            list_free(elem_type_of(f), field_val<LIST*>(data, f));
            break;
        case FieldKind::KVList:
            free_kv(field_val<TKVList*>(data, f));
            break;
        case FieldKind::Struct:
        case FieldKind::Record:
            record_free(sub_record(f), field_val<void*>(data, f));
            break;
        default:
            break;
        }
    }
    SpecialFree(data);
}

} // namespace kestova::cfg

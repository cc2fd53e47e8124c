// Record layouts for the schema's classes, read from the record descriptors,
// so that the schema's sizes and offsets are those of the records themselves.
#include "cfg/records/cfg_desc.h"
#include "cfg/schema/SchemaRows.h"

namespace {

// Record types are written with their leading underscore ("_CfgSwitch"); the
// descriptors name them without it.
const kestova::cfg::RecordDesc* find(const char* record) {
    if (!record)
        return nullptr;
    return kestova::cfg::find_record(record[0] == '_' ? record + 1 : record);
}

} // namespace

bool cfgschema::record_size(const char* record, uint32_t& size) {
    const kestova::cfg::RecordDesc* rec = find(record);
    if (!rec)
        return false;
    size = rec->size;
    return true;
}

bool cfgschema::record_field_offset(const char* record, const char* field, uint32_t& offset) {
    const kestova::cfg::RecordDesc* rec = find(record);
    if (!rec)
        return false;
    const int32_t i = kestova::cfg::find_field(*rec, field);
    if (i < 0)
        return false;
    offset = rec->fields[i].offset;
    return true;
}

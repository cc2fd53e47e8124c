// Record layouts for the schema's classes. Until the record table is here
// every layout is unknown and the builder enters zeros.
#include "cfg/schema/SchemaRows.h"

bool cfgschema::record_size(const char*, uint32_t&) {
    return false;
}
bool cfgschema::record_field_offset(const char*, const char*, uint32_t&) {
    return false;
}

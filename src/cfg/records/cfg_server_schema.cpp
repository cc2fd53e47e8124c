// The server-schema record and its three record operations.
#include "cfg/records/cfg_server_schema.h"

using namespace kestova::cfg;

// Probes types upward from 1 and stops at the first one without a record, so a gap ends the count:
// with records for 1, 2 and 4 the result is 2. With no record for type 1 it is 0.
int32_t kestova::cfg::max_object_type() {
    int32_t n = 0;
    while (find_record(COCT_OBJECT, n + 1))
        ++n;
    return n;
}

// Each construction runs the max_object_type() probe again, so the default value reflects the
// descriptors present at that moment. The version and host records start out allocated, not null.
cfg_server_schema::cfg_server_schema()
    : server_version(
          cfg_type_processor<_CfgServerVersion>::alloc(nullptr, __alloc_control_data(false, false))),
      server_host(cfg_type_processor<_CfgServerHostID>::alloc(nullptr, __alloc_control_data(false, false))),
      server_protocol(0), server_max_object_type(max_object_type()), locale(nullptr), schema_version("") {}

cfg_server_schema::~cfg_server_schema() {
    // Only the version and host records are released; the locale pointer is left alone because
    // this record does not own it.
    free();
}

// The source must be a different record, because free() clears this record's two pointers before
// the source's are read. Protocol, highest object type, locale and schema version are not touched
// here.
void cfg_server_schema::copy(cfg_server_schema& source) {
    free();
    server_version = cfg_type_processor<_CfgServerVersion>::copy(source.server_version, CM_COPYALL);
    server_host = cfg_type_processor<_CfgServerHostID>::copy(source.server_host, CM_COPYALL);
}

// Clearing both pointers matters because the destructor calls this again after any direct call;
// stale pointers would then be released twice.
void cfg_server_schema::free() {
    cfg_type_processor<_CfgServerVersion>::free(server_version);
    cfg_type_processor<_CfgServerHostID>::free(server_host);
    server_version = nullptr;
    server_host = nullptr;
}

cfg_server_schema* cfg_type_processor<cfg_server_schema>::alloc(cfg_server_schema*, __alloc_control_data) {
    return new cfg_server_schema();
}

void cfg_type_processor<cfg_server_schema>::free(cfg_server_schema* data) {
    delete data;
}

// The copy mode is ignored: the nested records are copied with CM_COPYALL whatever the caller
// passes. The locale is not carried over, so the new record keeps the null set by its constructor.
cfg_server_schema* cfg_type_processor<cfg_server_schema>::copy(cfg_server_schema* source, __copy_mode_t) {
    if (!source)
        return nullptr;
    auto* out = new cfg_server_schema();
    out->copy(*source);
    out->server_protocol = source->server_protocol;
    // Overwrites the value the constructor probed locally, so the copy reports what the source
    // held.
    out->server_max_object_type = source->server_max_object_type;
    out->schema_version = source->schema_version;
    return out;
}

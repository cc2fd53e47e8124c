// The server-description record as the description packers see it.
#include "cfg/pack/cfg_description_access.h"

#include "cfg/records/cfg_server_schema.h"

namespace kestova::cfg {

cfg_server_schema* description_new() {
    return cfg_type_processor<cfg_server_schema>::alloc(nullptr, __alloc_control_data(false, false));
}
void description_delete(cfg_server_schema* d) {
    cfg_type_processor<cfg_server_schema>::free(d);
}
void description_copy_records(cfg_server_schema* d, cfg_server_schema* source) {
    // The copy replaces the description's version and host records, so the source keeps its own
    // and each description can be deleted separately.
    d->copy(*source);
}
// The description itself stays allocated after this; description_delete is what ends the object.
void description_drop_records(cfg_server_schema* d) {
    d->free();
}
// Returns a reference into the record, so a packer can read, assign or unpack straight into the
// field; it is good for as long as the description lives.
uint32_t& description_protocol(cfg_server_schema* d) {
    return d->server_protocol;
}
CfgServerVersion*& description_version(cfg_server_schema* d) {
    return d->server_version;
}
CfgServerHostID*& description_host(cfg_server_schema* d) {
    return d->server_host;
}
cfg_locale*& description_locale(cfg_server_schema* d) {
    return d->locale;
}

} // namespace kestova::cfg

// The server-schema record: what a configuration server reports about
// itself (version, host, protocol, highest object type, schema version).
#pragma once

#include <cstdint>

#include "cfg/records/cfg_processors.h"
#include "kestova/cfgrecords.h"
#include "service/text/GSString.h"

class cfg_locale; // the client's locale; carried, never owned, by this record

namespace kestova::cfg {
// The highest object type n such that every type 1 to n has a record. The
// schema's class table answers this once it is linked in; until then the
// record descriptors do.
int32_t max_object_type();
} // namespace kestova::cfg

struct cfg_server_schema {
    cfg_server_schema();
    ~cfg_server_schema();
    cfg_server_schema(const cfg_server_schema&) = delete;
    cfg_server_schema& operator=(const cfg_server_schema&) = delete;

    // Replaces the version and host records with deep copies of the source's.
    void copy(cfg_server_schema& source);
    // Releases the version and host records and sets both to NULL.
    void free();

    CfgServerVersion* server_version;
    CfgServerHostID* server_host;
    uint32_t server_protocol; // 99 and 100 mark a record that carries a locale
    int32_t server_max_object_type;
    cfg_locale* locale;
    CGSString schema_version;
};

template <> struct cfg_type_processor<cfg_server_schema> {
    static cfg_server_schema* alloc(cfg_server_schema*, __alloc_control_data);
    static void free(cfg_server_schema* data);
    // A new record with copies of the version and host records and the
    // source's protocol, highest object type and schema version.
    static cfg_server_schema* copy(cfg_server_schema* source, __copy_mode_t);
};

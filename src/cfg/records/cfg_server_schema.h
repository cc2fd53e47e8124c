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
    // Written always under "CfgLibSchema" (the name is not used); the
    // tables of the process's schema follow for a client protocol up to 359
    // (absent ones for a locale description, protocol 99 or 100). Defined
    // with the packers.
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id,
                     const cfg_server_schema* description, bool);
    // A NULL target receives a new description. Reads the head of the
    // record (protocol, version, host); for a locale description also the
    // locale, which goes to the caller (the description does not own it).
    // The tables of a schema description are not read, and the record is
    // not closed.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id,
                       cfg_server_schema*& description, bool);
};

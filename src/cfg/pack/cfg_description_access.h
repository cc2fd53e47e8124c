// What the description packers use of the server-description record. The
// record's header brings the record operations' processor templates, which
// the packers' own would clash with, so the packers reach it through these.
#ifndef KESTOVA_CFG_PACK_CFG_DESCRIPTION_ACCESS_H
#define KESTOVA_CFG_PACK_CFG_DESCRIPTION_ACCESS_H

#include <cstdint>

#include "kestova/cfgrecords.h"

struct cfg_server_schema;
class cfg_locale;

namespace kestova::cfg {

// A new description: protocol 0, default version and host records, no locale.
cfg_server_schema* description_new();
void description_delete(cfg_server_schema* d);
// The version and host records replaced by copies of the source's.
void description_copy_records(cfg_server_schema* d, cfg_server_schema* source);
// The version and host records released and set to NULL.
void description_drop_records(cfg_server_schema* d);
uint32_t& description_protocol(cfg_server_schema* d);
CfgServerVersion*& description_version(cfg_server_schema* d);
CfgServerHostID*& description_host(cfg_server_schema* d);
// Carried, never owned, by the description.
cfg_locale*& description_locale(cfg_server_schema* d);

} // namespace kestova::cfg

#endif

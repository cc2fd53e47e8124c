// The record packing engine: one pack and one unpack that walk a record's
// descriptor (fields in order, property names, attribute ids, gates), with
// named hooks for the types that do not fit the common shape.
#ifndef KESTOVA_CFG_PACK_CFG_RECORD_PACK_H
#define KESTOVA_CFG_PACK_CFG_RECORD_PACK_H

#include "cfg/pack/cfg_list_processor.h"
#include "cfg/records/cfg_desc.h"

namespace kestova::cfg {

// pack_record and unpack_record, the engine's entry points, are declared
// with the records' processor family (cfg/records/cfg_processors.h).

// Reads a record held inside another (an inline CfgID) into its storage;
// the storage changes only when the whole record read.
bool unpack_record_in_place(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                            void* storage);
// Releases a record read by unpack_record with everything it owns.
void release_record(const RecordDesc& rec, void* record);

// The element operations of a list of `rec` records.
cfg_element_ops record_elements(const RecordDesc& rec);

// The property name a field travels under.
inline const char* property_name(const FieldDesc& f) {
    return f.pack_name ? f.pack_name : f.name;
}

// Password fields (attribute 97) are enciphered above this protocol.
inline constexpr uint32_t kPasswordAttr = 97;

// Access-control lists: a count from the text beyond this is refused before
// anything is allocated (16 + 16 x n bytes per list).
inline constexpr int32_t kMaxAclEntries = 65536;

} // namespace kestova::cfg

#endif

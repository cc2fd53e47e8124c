// The few places where a record does not follow its table, each a named hook
// that the engines ask; everything else they read from the descriptors.
#pragma once

#include "cfg/records/cfg_desc.h"

namespace kestova::cfg::hooks {

// CfgACL is one block with its entries in place: it is copied as a block
// (cfg_acl_processor) rather than field by field.
inline bool is_access_list(const RecordDesc& rec) {
    return rec.kind == COCT_STRUCT && rec.id == 1035;
}

// An access-control entry is copied whole in every copy mode, though it has
// no key fields.
inline bool copies_whole(const RecordDesc& rec) {
    return rec.kind == COCT_STRUCT && rec.id == 1034;
}

// A sub-record whose structure delta carries its new values (the groupInfo
// of the four group types, through CfgDeltaGroup.deltaGroup), as against
// agent information, whose new values come with the person's.
inline bool values_in_sub_delta(const FieldDesc& f) {
    return f.ref_kind == COCT_STRUCT && f.ref_id == 1011;
}

// Setting isAgent (attribute 76) of a person creates or releases its agent
// information (attribute 12).
inline bool is_agent_flag(int32_t type, uint32_t attr_id) {
    return type == 3 && attr_id == 76;
}

} // namespace kestova::cfg::hooks

// The record packing engine: one pack and one unpack that walk a record's
// descriptor (fields in order, property names, attribute ids, gates), with
// named hooks for the types that do not fit the common shape.
#ifndef KESTOVA_CFG_PACK_CFG_RECORD_PACK_H
#define KESTOVA_CFG_PACK_CFG_RECORD_PACK_H

#include "cfg/pack/cfg_list_processor.h"
#include "cfg/records/cfg_desc.h"

namespace kestova::cfg {

// Writes one record as a structure item. A NULL name becomes the default
// name of objects, deltas and briefs; structures keep none. Every field is
// attempted even after one has failed.
bool pack_record(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                 const void* record);
// Reads one record. A NULL target receives a new record; a record the
// target held is released and replaced only when the whole record read.
// After a failure the target is as it was and nothing read is left behind.
bool unpack_record(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                   void*& record);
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

// cfg_type_processor<_CfgX> for every record type with a descriptor.
template <class T> struct cfg_record_traits;

#define KESTOVA_CFG_RECORD(T, KIND, ID)                                                                      \
    template <> struct cfg_record_traits<T> {                                                                \
        static constexpr __cfgobj_class_t kind = KIND;                                                       \
        static constexpr int32_t id = ID;                                                                    \
    };
KESTOVA_CFG_RECORD(_CfgGroup, COCT_STRUCT, 1011)
KESTOVA_CFG_RECORD(_CfgAgentInfo, COCT_STRUCT, 1012)
KESTOVA_CFG_RECORD(_CfgAddress, COCT_STRUCT, 1013)
KESTOVA_CFG_RECORD(_CfgPhones, COCT_STRUCT, 1014)
KESTOVA_CFG_RECORD(_CfgOS, COCT_STRUCT, 1015)
KESTOVA_CFG_RECORD(_CfgSwitchAccessCode, COCT_STRUCT, 1017)
KESTOVA_CFG_RECORD(_CfgDelSwitchAccess, COCT_STRUCT, 1018)
KESTOVA_CFG_RECORD(_CfgDNAccessNumber, COCT_STRUCT, 1019)
KESTOVA_CFG_RECORD(_CfgAppRank, COCT_STRUCT, 1020)
KESTOVA_CFG_RECORD(_CfgSkillLevel, COCT_STRUCT, 1021)
KESTOVA_CFG_RECORD(_CfgAgentLoginInfo, COCT_STRUCT, 1022)
KESTOVA_CFG_RECORD(_CfgDNInfo, COCT_STRUCT, 1023)
KESTOVA_CFG_RECORD(_CfgServiceInfo, COCT_STRUCT, 1024)
KESTOVA_CFG_RECORD(_CfgAppServicePermission, COCT_STRUCT, 1025)
KESTOVA_CFG_RECORD(_CfgServer, COCT_STRUCT, 1026)
KESTOVA_CFG_RECORD(_CfgSubcode, COCT_STRUCT, 1027)
KESTOVA_CFG_RECORD(_CfgStatInterval, COCT_STRUCT, 1028)
KESTOVA_CFG_RECORD(_CfgCallingListInfo, COCT_STRUCT, 1029)
KESTOVA_CFG_RECORD(_CfgCampaignGroupInfo, COCT_STRUCT, 1030)
KESTOVA_CFG_RECORD(_CfgAlarmEvent, COCT_STRUCT, 1031)
KESTOVA_CFG_RECORD(_CfgSolutionComponent, COCT_STRUCT, 1032)
KESTOVA_CFG_RECORD(_CfgID, COCT_STRUCT, 1033)
KESTOVA_CFG_RECORD(_CfgACE, COCT_STRUCT, 1034)
KESTOVA_CFG_RECORD(_CfgACL, COCT_STRUCT, 1035)
KESTOVA_CFG_RECORD(_CfgServerHostID, COCT_STRUCT, 1036)
KESTOVA_CFG_RECORD(_CfgServerVersion, COCT_STRUCT, 1037)
KESTOVA_CFG_RECORD(_CfgConnInfo, COCT_STRUCT, 1038)
KESTOVA_CFG_RECORD(_CfgSolutionComponentDefinition, COCT_STRUCT, 1040)
KESTOVA_CFG_RECORD(_CfgObjectiveTableRecord, COCT_STRUCT, 1041)
KESTOVA_CFG_RECORD(_CfgUpdatePackageRecord, COCT_STRUCT, 1042)
KESTOVA_CFG_RECORD(_CfgObjectResource, COCT_STRUCT, 1044)
KESTOVA_CFG_RECORD(_CfgPortInfo, COCT_STRUCT, 1045)
KESTOVA_CFG_RECORD(_CfgRoleMember, COCT_STRUCT, 1046)
KESTOVA_CFG_RECORD(_CfgPersonBrief, COCT_BRIEF, 3)
KESTOVA_CFG_RECORD(_CfgTenantBrief, COCT_BRIEF, 7)
KESTOVA_CFG_RECORD(_CfgAccessGroupBrief, COCT_BRIEF, 21)
#undef KESTOVA_CFG_RECORD

template <class T> struct cfg_type_processor {
    static const kestova::cfg::RecordDesc& desc() {
        return *kestova::cfg::find_record(cfg_record_traits<T>::kind, cfg_record_traits<T>::id);
    }
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, T* record, bool) {
        return kestova::cfg::pack_record(packer, name, id, desc(), record);
    }
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, T*& record, bool) {
        void* r = record;
        bool ok = kestova::cfg::unpack_record(packer, name, id, desc(), r);
        record = static_cast<T*>(r);
        return ok;
    }
};

template <class T> struct cfg_list_processor {
    static bool pack(cfg_pack_interface& p, const char* name, uint32_t id, LIST* list) {
        return cfg_list_pack(p, name, id, list, kestova::cfg::record_elements(cfg_type_processor<T>::desc()));
    }
    static bool unpack(cfg_pack_interface& p, const char* name, uint32_t id, LIST*& list) {
        return cfg_list_unpack(p, name, id, list,
                               kestova::cfg::record_elements(cfg_type_processor<T>::desc()));
    }
};

#endif

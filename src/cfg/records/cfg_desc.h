// The record model of the configuration records: kinds, allocation and copy
// controls, and the descriptor types that the generated tables fill.
#pragma once

#include <cstdint>

#include "kestova/cfgrecords.h"

// The kind of a record; a record is named by (kind, identifier).
enum __cfgobj_class_t : int32_t {
    COCT_UNKNOWN = 0,
    COCT_OBJECT = 1,
    COCT_DELTA = 2,
    COCT_BRIEF = 3,
    COCT_STRUCT = 4,
};

// What a copy produces: a deep copy, the key fields only, or the deletion-key form.
enum __copy_mode_t : int32_t {
    CM_COPYALL = 0,
    CM_COPYKEY = 1,
    CM_ALLOCKEY = 2,
};

// Passed by value to every alloc operation; two bytes, in this order.
struct __alloc_control_data {
    bool init_mode_flag;
    bool delta_mode_flag;
    constexpr __alloc_control_data(bool __init_mode_flag, bool __delta_mode_flag)
        : init_mode_flag(__init_mode_flag), delta_mode_flag(__delta_mode_flag) {}
};
static_assert(sizeof(__alloc_control_data) == 2);

namespace kestova::cfg {

// The type word of a field.
enum class FieldKind : uint8_t {
    U32,        // unsigned 32-bit (DBIDs, masks, counters)
    I32,        // signed 32-bit
    Long,       // signed 32-bit that the record operations treat as long
    Time,       // seconds, signed 32-bit
    Enum,       // signed 32-bit value of an enumeration (FieldDesc::enum_index)
    Flag,       // CfgFlag: 0 not set, 1 false, 2 true
    String,     // owned text
    Struct,     // owned pointer to a sub-record (ref_kind, ref_id)
    InlineID,   // a CfgID held in the record itself
    ListU32,    // LIST of 4-byte unsigned blocks
    ListInt,    // LIST of 4-byte signed blocks
    ListString, // LIST of owned texts
    ListRecord, // LIST of owned records (ref_kind, ref_id)
    KVList,     // owned TKVList
    Record,     // in a delta: owned record of new values or structure delta (ref_kind, ref_id)
    ACEs,       // the entries of a CfgACL, in place after its count
};

// How a field enters the deletion-key form of its record (copy mode CM_ALLOCKEY).
enum class DelRole : uint8_t {
    None,
    Int,    // the record's deletion key is a bare int block holding this field
    U32,    // a bare unsigned block holding this field
    String, // a bare string holding this field
    IdDBID, // this field is the DBID of the CfgID that names the record
    IdType, // this field is the type of that CfgID
};

// What a field of a delta record does to the record it changes.
enum class PartnerRole : uint8_t {
    None,    // not a partner (the record of new values, or a field of a non-delta record)
    Sub,     // a structure delta for the named sub-record field
    Deleted, // the items or pairs to remove from the named field
    Changed, // the items or pairs that changed in the named field
    Added,   // the items to add to the named member list (group deltas)
};

struct FieldDesc {
    const char* name;
    FieldKind kind;
    uint8_t key;               // position in the key, 1-based; 0 not a key field
    DelRole del;               // role in the deletion-key form
    PartnerRole partner_role;  // delta records: what the field changes
    uint32_t offset;           // offsetof the field in its record
    __cfgobj_class_t ref_kind; // Struct, Record, ListRecord: the record referred to
    int32_t ref_id;
    int32_t enum_index;    // Enum: index in kEnums; -1 otherwise
    uint32_t attr_id;      // schema attribute id; 0 when the table leaves it to the packers
    int32_t gate;          // travels only when protocol > gate; -1 ungated
    bool has_init;         // scalars: init_value is the init-mode default
    uint32_t init_value;   // as a 32-bit word (signed fields cast back)
    const char* init_text; // strings: the init-mode text other than empty, or nullptr
    int32_t partner_field; // delta records: index of the changed field in the changed record; -1
    const char* pack_name; // the property name when it is not the field name, or nullptr
};

// The form in which a deleted element of a record type is named (copy mode CM_ALLOCKEY).
enum class DelForm : uint8_t {
    Record, // the whole record, as a deep copy
    Int,    // a 4-byte signed block holding the first field
    U32,    // a 4-byte unsigned block holding the first field
    String, // a string holding the first field
    ID,     // a CfgID whose DBID and type come from the fields marked IdDBID and IdType
};

struct RecordDesc {
    __cfgobj_class_t kind;
    int32_t id;
    const char* name;         // the type name ("CfgSwitch")
    const char* schema_class; // the class name in the schema ("CfgOSInfo" for CfgOS)
    uint32_t size;            // sizeof the record (CfgACL: with room for one entry)
    const FieldDesc* fields;
    uint32_t field_count;
    int32_t dbid_field;           // index of the field holding the DBID; -1 none
    int32_t dbid_subfield;        // when that field is a sub-record: index of DBID in it; -1 otherwise
    __cfgobj_class_t target_kind; // delta records: the record they change
    int32_t target_id;
    const char* default_name; // the property name a record packed without one gets; nullptr for structures
    DelForm del_form;
};

struct EnumValue {
    const char* name;
    int32_t value;
};

struct EnumDesc {
    const char* name;
    const EnumValue* values;
    uint32_t count;
};

// The descriptor of a record, nullptr for an identifier outside its kind's set.
const RecordDesc* find_record(__cfgobj_class_t kind, int32_t id);
// A record by its type name, an enumeration by its type name; nullptr when unknown.
const RecordDesc* find_record(const char* name);
const EnumDesc* find_enum(const char* name);
// The index of a field by name in a record, -1 when it has none.
int32_t find_field(const RecordDesc& rec, const char* name);

} // namespace kestova::cfg

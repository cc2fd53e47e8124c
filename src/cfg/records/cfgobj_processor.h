// The handle of a record of any kind (class, type, pointer) and the property
// access by attribute id, top level and through nested records.
#pragma once

#include <cstdint>

#include "cfg/records/cfg_desc.h"

typedef __cfgobj_class_t cfgobj_class_t;

// The value argument of the get and set operations; the processor never reads
// its members (a get hands back the field address, a set reads by style).
struct cfglib_var;
// The packer a processor serialises its record through (the packing library).
class cfg_pack_interface;

// What the property access reads of a schema class. Until the schema object
// is linked in, a class is the record descriptor, and an attribute's syntax
// style and reference are derived from the field's type word
// (cfgobj_processor::attribute_style): the seam for cfglib_schema.
typedef kestova::cfg::RecordDesc cfglib_class_desc;

class cfgobj_processor {
public:
    cfgobj_processor();
    cfgobj_processor(__cfgobj_class_t cls, int type, void* data);
    // From a type name: the 44 object and 44 delta type names, exactly;
    // anything else (NULL included) leaves (COCT_UNKNOWN, 0, no record).
    explicit cfgobj_processor(const char* name);

    // Writes the held record and ends the text; reads one record of the held
    // class and type. Defined with the packers (cfgobj_pack.cpp).
    bool pack(cfg_pack_interface& packer);
    bool unpack(cfg_pack_interface& packer);

    // Schema-table codes of the exported property functions: 2 objects, 3
    // deltas, 4 structures, 7 briefs.
    static cfgobj_class_t get_class_type(int schema_id);
    static cfgobj_class_t get_class_type_by_style(unsigned long style);
    // The syntax style of a field, and the record a nested style refers to.
    static uint32_t attribute_style(const kestova::cfg::FieldDesc& f);

    const cfglib_class_desc* get_class() const;
    bool get_property(unsigned long attr_id, cfglib_var*& field);
    bool get_property_ex(unsigned long attr_id, cfglib_var*& field);
    bool set_property(unsigned long attr_id, cfglib_var* value);
    bool set_property_ex(unsigned long attr_id, cfglib_var* value);
    // Stores one value into the field of the attribute; false when nothing
    // could be stored (no value for a word, no structure class). What the
    // field held before is released here: a caller neither releases nor uses
    // the replaced value (the property setters build on this).
    bool set_field(unsigned long attr_id, cfglib_var* field, cfglib_var* value);
    const char* get_name();
    uint32_t get_dbid() const;

    __cfgobj_class_t object_class;
    int32_t object_type;
    void* object_data;

private:
    const kestova::cfg::FieldDesc* find(unsigned long attr_id) const;
    bool set_field(const kestova::cfg::FieldDesc& f, void* field, cfglib_var* value);
};

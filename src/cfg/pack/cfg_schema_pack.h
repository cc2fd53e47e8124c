// The schema records written into a packer one record at a time (syntaxes,
// attributes, message attributes and parameters, enumeration values, class
// properties and classes), and an enumeration read back.
#ifndef KESTOVA_CFG_PACK_CFG_SCHEMA_PACK_H
#define KESTOVA_CFG_PACK_CFG_SCHEMA_PACK_H

#include "cfg/pack/cfg_type_processor.h"
#include "cfg/schema/cfg_locale.h"
#include "cfg/schema/cfglib_schema.h"

// Each pack writes its record without a name of its own (the caller's name
// and id are not used) and reports a failed start, field or end.
#define KESTOVA_SCHEMA_PACK(T)                                                                               \
    template <> struct cfg_type_processor<T> {                                                               \
        static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const T* record, bool);  \
    };
KESTOVA_SCHEMA_PACK(cfglib_syntax)
KESTOVA_SCHEMA_PACK(cfglib_attribute)
KESTOVA_SCHEMA_PACK(cfglib_messageattribute)
KESTOVA_SCHEMA_PACK(cfglib_messageparam)
KESTOVA_SCHEMA_PACK(cfglib_enumpair)
KESTOVA_SCHEMA_PACK(cfglib_property)
KESTOVA_SCHEMA_PACK(cfglib_class)
#undef KESTOVA_SCHEMA_PACK

// Enumeration values carry their style above this protocol, and at the
// schema's own protocol 100.
inline bool cfg_enum_style_travels(uint32_t protocol) {
    return protocol > 362 || protocol == 100;
}

template <> struct cfg_type_processor<cfglib_enumerator> {
    // A new enumeration replaces (and releases) what the target held; it
    // stays there with what was read also when the read fails.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, cfglib_enumerator*& record,
                       bool);
};

template <> struct cfg_type_processor<cfg_locale> {
    // A new locale with id 0 replaces (and releases) what the target held
    // and receives the enumerations of a counted list; it stays there with
    // what was read also when the read fails. The positional encoding
    // carries no count: its enumerations are read up to the list's end.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, cfg_locale*& record, bool);
};

#endif

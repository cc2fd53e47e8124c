// A locale: a server's own (possibly translated) copy of the schema's
// enumerations, with the locale id and version it came with.
#ifndef KESTOVA_CFG_SCHEMA_CFG_LOCALE_H
#define KESTOVA_CFG_SCHEMA_CFG_LOCALE_H

#include <cstdint>

#include "cfg/schema/cfglib_schema.h"

class cfg_locale {
public:
    using enumerator_table = CGHash<uint32_t, cfglib_enumerator*, 100, 100>;

    // Version 99: a locale of an old server, whose values carry no flags.
    explicit cfg_locale(uint32_t id);
    ~cfg_locale();
    cfg_locale(const cfg_locale&) = delete;
    cfg_locale& operator=(const cfg_locale&) = delete;

    // Takes the enumeration. One whose id is held already is refused and
    // released (the first of an id stays); false then, and for NULL.
    bool add_enumerator(cfglib_enumerator* e);

    const cfglib_enumerator* get_enumerator(uint32_t id) const;
    // Insertion order: a null cursor gives the first, null after the last.
    const cfglib_enumerator* get_enumerator(enumerator_table::TNode*& cursor) const;
    int32_t enumerator_count() const { return enums.count(); }

    uint32_t get_locale_id() const { return locale_id; }
    void set_locale_id(uint32_t id) { locale_id = id; }
    uint32_t get_locale_version() const { return locale_version; }
    void set_locale_version(uint32_t version) { locale_version = version; }

    // Writes the enumerations as a present "enumTable" list, as the schema's
    // own enumeration table is written. Defined with the packers.
    bool pack(cfg_pack_interface& packer) const;

private:
    uint32_t locale_id;
    uint32_t locale_version = 99;
    enumerator_table enums;
};

#endif

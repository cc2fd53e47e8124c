// A locale: a server's own (possibly translated) copy of the schema's
// enumerations, with the locale id and version it came with.
#ifndef KESTOVA_CFG_SCHEMA_CFG_LOCALE_H
#define KESTOVA_CFG_SCHEMA_CFG_LOCALE_H

#include <cstdint>

#include "cfg/schema/cfglib_schema.h"
#include "service/base/GListT.h"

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
    cfglib_enumerator* get_enumerator(uint32_t id);
    // Insertion order: a null cursor gives the first, null after the last.
    const cfglib_enumerator* get_enumerator(enumerator_table::TNode*& cursor) const;
    int32_t enumerator_count() const { return enums.count(); }
    // Walks the enumerations in insertion order: begin gives the first (or
    // null), next the one after the cursor (null after the last).
    const cfglib_enumerator* begin_enumerator(enumerator_table::TNode*& cursor) const;
    const cfglib_enumerator* next_enumerator(enumerator_table::TNode*& cursor) const;

    const cfglib_enumpair* get_pair(uint32_t enumerator_id, uint32_t pair_id) const;
    const char* get_pair_name(uint32_t enumerator_id, uint32_t pair_id) const;
    // A value's flags. A version-99 locale carries none: they come from the
    // built-in lists of application and DN types, whatever the pairs say.
    uint32_t get_pair_flag(uint32_t enumerator_id, uint32_t pair_id) const;
    // Removes the value; an enumeration left without values goes with it.
    void remove_pair(uint32_t enumerator_id, uint32_t pair_id);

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

// The locales received from configuration servers, in the order they came.
// Owns them. Used from the thread that drives the sessions: no locks.
class cfg_locale_manager {
public:
    using locale_list = CGList<cfg_locale*>;

    cfg_locale_manager() : locales(10, 100) {}
    ~cfg_locale_manager();
    cfg_locale_manager(const cfg_locale_manager&) = delete;
    cfg_locale_manager& operator=(const cfg_locale_manager&) = delete;

    // The process's one manager (the configuration-server client reaches it
    // through its library manager).
    static cfg_locale_manager& instance();

    // Id 0, or a manager holding exactly one locale, gives the first locale
    // whatever its id; otherwise the first of that id, or null.
    cfg_locale* get_locale(uint32_t id) const;
    // Appends and takes ownership (no check for a locale of the same id);
    // false, and nothing taken, for null or when the list cannot grow.
    bool set_locale(cfg_locale* locale);
    // Destroys the locale get_locale would give.
    void remove_locale(uint32_t id);
    // A server's change notification: action 1 adds, 3 deletes, any other
    // renames and re-flags a value that exists.
    void update_locale(uint32_t id, int32_t action, uint32_t enumerator_id, uint32_t pair_id,
                       const char* pair_name, uint32_t pair_flags);

    cfg_locale* begin_locale(locale_list::TNode*& cursor) const;
    cfg_locale* next_locale(locale_list::TNode*& cursor) const;
    int32_t locale_count() const { return locales.count(); }

private:
    locale_list locales;
};

#endif

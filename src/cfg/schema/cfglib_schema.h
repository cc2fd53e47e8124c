// The configuration client's built-in data dictionary: its record types and
// the schema object with its twelve id-keyed tables.
#pragma once

#include <stdint.h>

#include "service/base/GHashT.h"
#include "service/base/GListT.h"
#include "service/text/GSString.h"

// Syntax style bits (cfglib_syntax::style).
enum : uint32_t {
    CSS_SCALAR = 0x0001,
    CSS_STRUCT = 0x0002,
    CSS_OBJECT = 0x0004,
    CSS_ENUM = 0x0008,
    CSS_TABLE = 0x0010,
    CSS_LIST = 0x0020,
    CSS_KVLIST = 0x0040,
    CSS_ARRAY = 0x0080,
    CSS_INT = 0x0100,
    CSS_DBID = 0x0200,
    CSS_STRING = 0x0400,
    CSS_POINTER = 0x1000,
    CSS_DELTA = 0x2000,
};

// Attribute roles inside delta records (cfglib_attribute::style).
enum : uint32_t {
    CAS_PLAIN = 0,
    CAS_ADDED = 2,
    CAS_CHANGED = 4,
    CAS_DELETED = 8,
    CAS_COUNT = 16,
};

// Property styles (cfglib_property::style).
enum : uint32_t {
    CPS_PLAIN = 0,
    CPS_KEY = 1,
    CPS_DEFAULT = 2,
};

// Message parameter style bits (cfglib_messageparam::style).
enum : uint32_t {
    CMS_CLIENT = 1,
    CMS_SERVER = 2,
};

// The event type recorded for every message the client sends.
constexpr uint32_t kCfgUnknownEvent = 13;

// A CGList whose spool size and growth step are fixed by the type.
template <class T, int32_t Size, int32_t Grow> class _CGCfgList : public CGList<T> {
public:
    _CGCfgList() : CGList<T>(Size, Grow) {}
};

struct cfglib_syntax {
    uint32_t id = 0;
    uint32_t style = 0;
    uint32_t ref_id = 0;

    cfglib_syntax() = default;
    cfglib_syntax(uint32_t id_, uint32_t style_, uint32_t ref_id_)
        : id(id_), style(style_), ref_id(ref_id_) {}
};

struct cfglib_attribute {
    uint32_t id = 0;
    uint32_t syntax_id = 0;
    uint32_t ref_id = 0;
    uint32_t style = 0;
    CGSString name;

    cfglib_attribute() = default;
    cfglib_attribute(uint32_t id_, const char* name_, uint32_t syntax_id_, uint32_t ref_id_, uint32_t style_)
        : id(id_), syntax_id(syntax_id_), ref_id(ref_id_), style(style_), name(name_) {}
};

struct cfglib_property {
    uint32_t attr_id = 0;
    uint32_t offset = 0;
    uint32_t min_version = 0;
    uint32_t max_version = 0;
    uint32_t style = 0;
    CGSString default_value;
    CGSString pack_name;

    cfglib_property() = default;
    cfglib_property(uint32_t attr_id_, uint32_t offset_, uint32_t min_version_, uint32_t max_version_,
                    uint32_t style_, const char* default_value_, const char* pack_name_)
        : attr_id(attr_id_), offset(offset_), min_version(min_version_), max_version(max_version_),
          style(style_), default_value(default_value_), pack_name(pack_name_) {}

    // True when the property exists at this protocol number (0 admits all).
    bool admitted_at(uint32_t protocol) const {
        if (protocol == 0)
            return true;
        return (min_version == 0 || min_version <= protocol) && (max_version == 0 || max_version >= protocol);
    }
};

struct cfglib_class {
    using property_list = _CGCfgList<cfglib_property, 10, 10>;

    uint32_t id = 0;
    CGSString name;
    uint32_t size = 0;
    property_list attrs;

    cfglib_class(uint32_t id_, const char* name_, uint32_t size_) : id(id_), name(name_), size(size_) {}
    cfglib_class(const cfglib_class&) = delete;
    cfglib_class& operator=(const cfglib_class&) = delete;

    // Appends a copy; a property for which no node can be had is left out.
    cfglib_class& operator+(cfglib_property property) {
        attrs.push_back(property);
        return *this;
    }
    // The first property carrying the attribute, or null.
    const cfglib_property* get_property(uint32_t attr_id) const;
};

struct cfglib_messageattribute {
    uint32_t id = 0;
    uint32_t syntax_id = 0;
    CGSString name;

    cfglib_messageattribute(uint32_t id_, uint32_t syntax_id_, const char* name_)
        : id(id_), syntax_id(syntax_id_), name(name_) {}
};

struct cfglib_messageparam {
    uint32_t attr_id = 0;
    uint32_t style = 0;
    uint32_t ref_id = 0;

    cfglib_messageparam() = default;
    cfglib_messageparam(uint32_t attr_id_, uint32_t style_, uint32_t ref_id_)
        : attr_id(attr_id_), style(style_), ref_id(ref_id_) {}
};

struct cfglib_message {
    using param_list = _CGCfgList<cfglib_messageparam, 10, 10>;

    uint32_t id = 0;
    uint32_t event_type = 0;
    CGSString name;
    param_list params;

    cfglib_message(uint32_t id_, uint32_t event_type_, const char* name_)
        : id(id_), event_type(event_type_), name(name_) {}
    cfglib_message(const cfglib_message&) = delete;
    cfglib_message& operator=(const cfglib_message&) = delete;

    // Appends a copy; a parameter for which no node can be had is left out.
    cfglib_message& operator+(cfglib_messageparam param) {
        params.push_back(param);
        return *this;
    }
};

struct cfglib_enumpair {
    uint32_t id = 0;
    CGSString name;
    uint32_t style = 0;

    cfglib_enumpair() = default;
    cfglib_enumpair(uint32_t id_, const char* name_, uint32_t style_) : id(id_), name(name_), style(style_) {}
};

struct cfglib_enumerator {
    using pair_table = CGHash<uint32_t, cfglib_enumpair, 100, 100>;

    uint32_t id = 0;
    CGSString name;
    pair_table enum_pairs;

    cfglib_enumerator(uint32_t id_, const char* name_) : id(id_), name(name_) {}
    cfglib_enumerator(const cfglib_enumerator&) = delete;
    cfglib_enumerator& operator=(const cfglib_enumerator&) = delete;

    // Enters a copy under the pair's id; when the id is present already the
    // pair held stays and this one is dropped.
    cfglib_enumerator& operator+(cfglib_enumpair pair) {
        enum_pairs.push_back(pair.id, pair);
        return *this;
    }
    // The pair of that value, or null.
    const cfglib_enumpair* get_pair(uint32_t pair_id) const {
        const pair_table::TNode* n = enum_pairs.find_node(pair_id);
        return n ? &n->Value : nullptr;
    }
};

struct cfglib_error {
    uint32_t id = 0;
    CGSString name;
    CGSString description;
    int32_t error_class = 0;
    int32_t error_level = 0;
    uint32_t error_log_id = 0;

    cfglib_error(uint32_t id_, const char* name_, const char* description_, int32_t error_class_,
                 int32_t error_level_, uint32_t error_log_id_)
        : id(id_), name(name_), description(description_), error_class(error_class_),
          error_level(error_level_), error_log_id(error_log_id_) {}
};

struct cfglib_filter {
    uint32_t id = 0;
    uint32_t syntax_id = 0;
    CGSString name;
    uint32_t link_class_id = 0;
    uint32_t link_attr_id = 0;

    cfglib_filter(uint32_t id_, uint32_t syntax_id_, const char* name_, uint32_t link_class_id_,
                  uint32_t link_attr_id_)
        : id(id_), syntax_id(syntax_id_), name(name_), link_class_id(link_class_id_),
          link_attr_id(link_attr_id_) {}
};

struct cfglib_pid_property {
    uint32_t attr_id = 0;
    uint32_t pid = 0;

    cfglib_pid_property() = default;
    cfglib_pid_property(uint32_t attr_id_, uint32_t pid_) : attr_id(attr_id_), pid(pid_) {}
};

struct cfglib_pid_class {
    using row_list = _CGCfgList<cfglib_pid_property, 10, 10>;

    uint32_t id = 0;
    row_list attrs;

    explicit cfglib_pid_class(uint32_t id_) : id(id_) {}
    cfglib_pid_class(const cfglib_pid_class&) = delete;
    cfglib_pid_class& operator=(const cfglib_pid_class&) = delete;

    // Appends a copy; a row for which no node can be had is left out (the
    // schema's own builder checks and stops instead).
    cfglib_pid_class& operator+(cfglib_pid_property row) {
        attrs.push_back(row);
        return *this;
    }
};

// Property id of (pid class, pid): the class id plus 20000 in the upper half.
constexpr uint32_t cfglib_make_property_id(uint32_t class_id, uint32_t pid) {
    return ((class_id + 20000u) << 16) | pid;
}

class cfg_pack_interface;

class cfglib_schema {
public:
    using syntax_table = CGHash<uint32_t, cfglib_syntax*, 100, 100>;
    using attribute_table = CGHash<uint32_t, cfglib_attribute*, 100, 100>;
    using class_table = CGHash<uint32_t, cfglib_class*, 100, 100>;
    using messageattribute_table = CGHash<uint32_t, cfglib_messageattribute*, 100, 100>;
    using message_table = CGHash<uint32_t, cfglib_message*, 100, 100>;
    using enumerator_table = CGHash<uint32_t, cfglib_enumerator*, 100, 100>;
    using error_table = CGHash<uint32_t, cfglib_error*, 100, 100>;
    using filter_table = CGHash<uint32_t, cfglib_filter*, 100, 100>;
    using pid_table = CGHash<uint32_t, cfglib_pid_class*, 100, 100>;

    // Numbers of the tables for the generic schema-item lookup; the pid table
    // has none.
    enum table_no : int {
        SYNTAXES = 0,
        ATTRIBUTES = 1,
        CLASSES = 2,
        DELTAS = 3,
        STRUCTURES = 4,
        MESSAGEATTRIBUTES = 5,
        MESSAGES = 6,
        BRIEFS = 7,
        ENUMERATORS = 8,
        ERRORS = 9,
        FILTERS = 10,
    };

    // Builds every table by the nine builders; read-only afterwards.
    cfglib_schema();
    ~cfglib_schema();
    cfglib_schema(const cfglib_schema&) = delete;
    cfglib_schema& operator=(const cfglib_schema&) = delete;

    // The process's one schema, built at the first call under a one-time
    // guard, so threads that meet at start-up wait for one complete build;
    // it lasts until the process ends.
    static const cfglib_schema& instance();

    // Writes the description a client of that protocol gets: the version and
    // host of `schema` (a cfg_server_schema, or NULL for none), and for a
    // locale id other than -1 a locale description (99 up to protocol 362,
    // 100 above). Defined with the packers.
    static bool pack(cfg_pack_interface& packer, uint32_t client_protocol_id, void* schema,
                     int32_t locale_id);

    // Adding records (the builders'). Each returns the record entered, or
    // null when its table already holds the id or cannot take another entry
    // (the record is then freed).
    cfglib_syntax* add_syntax(uint32_t id, uint32_t style, uint32_t ref_id);
    cfglib_attribute* add_attribute(uint32_t id, const char* name, uint32_t syntax_id, uint32_t ref_id,
                                    uint32_t style);
    cfglib_class* add_class(uint32_t id, const char* name, uint32_t size);
    cfglib_class* add_delta(uint32_t id, const char* name, uint32_t size);
    cfglib_class* add_structure(uint32_t id, const char* name, uint32_t size);
    cfglib_class* add_brief(uint32_t id, const char* name, uint32_t size);
    cfglib_messageattribute* add_messageattribute(uint32_t id, uint32_t syntax_id, const char* name);
    cfglib_message* add_message(uint32_t id, uint32_t event_type, const char* name);
    cfglib_enumerator* add_enumerator(uint32_t id, const char* name);
    cfglib_error* add_error(uint32_t id, const char* name, const char* description, int32_t error_class,
                            int32_t error_level, uint32_t error_log_id);
    cfglib_filter* add_filter(uint32_t id, uint32_t syntax_id, const char* name, uint32_t link_class_id,
                              uint32_t link_attr_id);
    cfglib_pid_class* add_pid(uint32_t id);

    // Lookups by id: the record, or null.
    const cfglib_syntax* get_syntax(uint32_t id) const { return find(syntaxes, id); }
    const cfglib_attribute* get_attribute(uint32_t id) const { return find(attributes, id); }
    const cfglib_class* get_class(uint32_t id) const { return find(classes, id); }
    const cfglib_class* get_delta(uint32_t id) const { return find(deltas, id); }
    const cfglib_class* get_structure(uint32_t id) const { return find(structures, id); }
    const cfglib_messageattribute* get_messageattribute(uint32_t id) const {
        return find(messageattributes, id);
    }
    const cfglib_message* get_message(uint32_t id) const { return find(messages, id); }
    const cfglib_class* get_brief(uint32_t id) const { return find(briefs, id); }
    const cfglib_enumerator* get_enumerator(uint32_t id) const { return find(enumerators, id); }
    const cfglib_error* get_error(uint32_t id) const { return find(errors, id); }
    const cfglib_filter* get_filter(uint32_t id) const { return find(filters, id); }
    const cfglib_pid_class* get_pid(uint32_t id) const { return find(pids, id); }

    // Cursor walks in insertion order: a null cursor gives the first record,
    // any other the one after it; the node reached is stored back. Past the
    // last record the cursor becomes null and null is returned.
    const cfglib_syntax* get_syntax(syntax_table::TNode*& cursor) const { return step(syntaxes, cursor); }
    const cfglib_attribute* get_attribute(attribute_table::TNode*& cursor) const {
        return step(attributes, cursor);
    }
    const cfglib_class* get_class(class_table::TNode*& cursor) const { return step(classes, cursor); }
    const cfglib_class* get_delta(class_table::TNode*& cursor) const { return step(deltas, cursor); }
    const cfglib_class* get_structure(class_table::TNode*& cursor) const { return step(structures, cursor); }
    const cfglib_messageattribute* get_messageattribute(messageattribute_table::TNode*& cursor) const {
        return step(messageattributes, cursor);
    }
    const cfglib_message* get_message(message_table::TNode*& cursor) const { return step(messages, cursor); }
    const cfglib_class* get_brief(class_table::TNode*& cursor) const { return step(briefs, cursor); }
    const cfglib_enumerator* get_enumerator(enumerator_table::TNode*& cursor) const {
        return step(enumerators, cursor);
    }
    const cfglib_error* get_error(error_table::TNode*& cursor) const { return step(errors, cursor); }
    const cfglib_filter* get_filter(filter_table::TNode*& cursor) const { return step(filters, cursor); }
    const cfglib_pid_class* get_pid(pid_table::TNode*& cursor) const { return step(pids, cursor); }

    // Entry counts, for the table packers.
    int32_t syntax_count() const { return syntaxes.count(); }
    int32_t attribute_count() const { return attributes.count(); }
    int32_t class_count() const { return classes.count(); }
    int32_t delta_count() const { return deltas.count(); }
    int32_t structure_count() const { return structures.count(); }
    int32_t messageattribute_count() const { return messageattributes.count(); }
    int32_t message_count() const { return messages.count(); }
    int32_t brief_count() const { return briefs.count(); }
    int32_t enumerator_count() const { return enumerators.count(); }
    int32_t error_count() const { return errors.count(); }
    int32_t filter_count() const { return filters.count(); }
    int32_t pid_count() const { return pids.count(); }

    // Through an attribute's syntax: the syntax (null when the attribute or
    // the syntax is absent), its style and its ref_id (0 then).
    const cfglib_syntax* get_attribute_syntax(uint32_t attr_id) const;
    uint32_t get_attribute_style(uint32_t attr_id) const;
    uint32_t get_attribute_ref(uint32_t attr_id) const;

    // What an attribute's syntax refers to, or null: its enumeration (enum
    // styles), or the structure, object or delta class its records have. A
    // syntax may name an enumeration or structure the schema lacks (it keeps
    // the number); these give null for it, and callers must check.
    const cfglib_enumerator* get_attribute_enumerator(uint32_t attr_id) const;
    const cfglib_class* get_attribute_class(uint32_t attr_id) const;

    // Attribute of an object type (or structure) to its property id, and a
    // pid back to its attribute; false when nothing matches, the result
    // argument then keeps what the caller passed.
    bool get_property_id(int object_type, uint32_t attr_id, uint32_t& property_id) const;
    bool get_attribute_id(int object_type, uint32_t pid, uint32_t& attr_id) const;

private:
    template <class Table>
    static auto find(const Table& table, uint32_t id) -> decltype(table.get_first_node()->Value) {
        typename Table::TNode* n = table.find_node(id);
        return n ? n->Value : nullptr;
    }
    template <class Table>
    static auto step(const Table& table, typename Table::TNode*& cursor)
        -> decltype(table.get_first_node()->Value) {
        cursor = cursor ? table.get_next_node(cursor) : table.get_first_node();
        return cursor ? cursor->Value : nullptr;
    }
    template <class Table, class Record> static Record* enter(Table& table, Record* record);
    template <class Table> static void delete_records(Table& table);
    void delete_all_records();
    bool find_pid(uint32_t pid_class, uint32_t attr_id, uint32_t& property_id) const;

    void create_syntaxes();
    void create_attributes();
    void create_classes();
    void create_message_attributes();
    void create_messages();
    void create_errors();
    void create_filters();
    void create_enumerators();
    void create_pids();

    // Declaration order is build order and, reversed, destruction order.
    syntax_table syntaxes;
    attribute_table attributes;
    class_table classes;
    class_table deltas;
    class_table structures;
    messageattribute_table messageattributes;
    message_table messages;
    class_table briefs;
    enumerator_table enumerators;
    error_table errors;
    filter_table filters;
    pid_table pids;
};

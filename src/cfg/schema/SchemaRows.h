// Row shapes of the schema's constant tables, and the walkers that enter
// them. Each table is written once as rows in its builder's order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cfg/schema/cfglib_schema.h"

namespace cfgschema {

struct SyntaxRow {
    uint32_t id;
    uint32_t style;
    uint32_t ref_id;
};

struct AttributeRow {
    uint32_t id;
    const char* name;
    uint32_t syntax_id;
    uint32_t ref_id;
    uint32_t style;
};

// error_class and error_level are 0 in every row of the built-in table.
struct ErrorRow {
    uint32_t id;
    const char* name;
    const char* description;
    uint32_t error_log_id;
};

// link_class_id and link_attr_id are 0 in every row of the built-in table.
struct FilterRow {
    uint32_t id;
    const char* name;
    uint32_t syntax_id;
};

struct MessageAttributeRow {
    uint32_t id;
    const char* name;
    uint32_t syntax_id;
};

// A style of 0 stands for the plain style of the message: client-sent (1)
// when its event type is kCfgUnknownEvent, else server-sent (2). Every
// explicit style carries one of those two bits, so 0 is never a real style.
struct ParamRow {
    uint32_t attr_id;
    uint32_t style;
    uint32_t ref_id;
};

constexpr ParamRow P(uint32_t attr_id, uint32_t style = 0, uint32_t ref_id = 0) {
    return {attr_id, style, ref_id};
}

constexpr size_t kMaxMessageParams = 14;

struct MessageRow {
    uint32_t id;
    uint32_t event_type;
    const char* name;
    uint32_t count;
    ParamRow params[kMaxMessageParams];
};

template <class... Params>
constexpr MessageRow M(uint32_t id, uint32_t event_type, const char* name, Params... params) {
    static_assert(sizeof...(params) <= kMaxMessageParams, "too many parameters for one message row");
    MessageRow row{id, event_type, name, static_cast<uint32_t>(sizeof...(params)), {params...}};
    for (uint32_t i = 0; i < row.count; ++i)
        if (row.params[i].style == 0)
            row.params[i].style = event_type == kCfgUnknownEvent ? CMS_CLIENT : CMS_SERVER;
    return row;
}

// An enumeration header (E) followed by its pairs (V), in order of addition.
struct EnumRow {
    bool header;
    uint32_t id;
    const char* name;
};

constexpr EnumRow E(uint32_t id, const char* name) {
    return {true, id, name};
}
constexpr EnumRow V(uint32_t id, const char* name) {
    return {false, id, name};
}

constexpr size_t kMaxPidRows = 39;

// One pid class: the attribute ids of pids 1, 2, 3, ... in order.
struct PidClassRow {
    uint32_t id;
    const char* name;
    uint32_t count;
    uint32_t attrs[kMaxPidRows];
};

template <class... Attrs> constexpr PidClassRow PID(uint32_t id, const char* name, Attrs... attrs) {
    static_assert(sizeof...(attrs) <= kMaxPidRows, "too many rows for one pid class");
    return {id, name, static_cast<uint32_t>(sizeof...(attrs)), {static_cast<uint32_t>(attrs)...}};
}

// The classes: a header row opens each class (its table, id, name and record
// type), then one row per property in list order.
enum class ClassKind : uint8_t { Object, Brief, Delta, Structure, Schema, Property };

struct ClassRow {
    ClassKind kind;
    uint32_t id;       // class id, or a property's attribute id
    const char* name;  // class name, or a property's attribute name
    const char* field; // record type of a class (null: none), or a property's field (null: its name)
    uint32_t min_version;
    uint32_t style;
    const char* default_value;
    const char* pack_name;

    constexpr ClassRow key() const { return with(CPS_KEY, default_value); }
    constexpr ClassRow def(const char* text) const { return with(CPS_DEFAULT, text); }
    constexpr ClassRow named(const char* f) const {
        ClassRow r = *this;
        r.field = f;
        return r;
    }
    constexpr ClassRow pack(const char* p) const {
        ClassRow r = *this;
        r.pack_name = p;
        return r;
    }
    constexpr ClassRow from(uint32_t version) const {
        ClassRow r = *this;
        r.min_version = version;
        return r;
    }
    // The record field of a property.
    constexpr const char* field_name() const { return field ? field : name; }

private:
    constexpr ClassRow with(uint32_t s, const char* text) const {
        ClassRow r = *this;
        r.style = s;
        r.default_value = text;
        return r;
    }
};

constexpr ClassRow F(uint32_t attr_id, const char* attr_name) {
    return {ClassKind::Property, attr_id, attr_name, nullptr, 0, CPS_PLAIN, nullptr, nullptr};
}
constexpr ClassRow header(ClassKind kind, uint32_t id, const char* name, const char* record) {
    return {kind, id, name, record, 0, 0, nullptr, nullptr};
}

// The layout of a record type, from the record descriptors: its size, and
// the offset of one of its fields. False when the record or field is unknown.
bool record_size(const char* record, uint32_t& size);
bool record_field_offset(const char* record, const char* field, uint32_t& offset);

// The built-in rows.
extern const SyntaxRow kSyntaxRows[];
extern const size_t kSyntaxRowCount;
extern const AttributeRow kAttributeRows[];
extern const size_t kAttributeRowCount;
extern const ErrorRow kErrorRows[];
extern const size_t kErrorRowCount;
extern const FilterRow kFilterRows[];
extern const size_t kFilterRowCount;
extern const MessageAttributeRow kMessageAttributeRows[];
extern const size_t kMessageAttributeRowCount;
extern const MessageRow kMessageRows[];
extern const size_t kMessageRowCount;
extern const EnumRow kEnumRows[];
extern const size_t kEnumRowCount;
extern const ClassRow kClassRows[];
extern const size_t kClassRowCount;
extern const PidClassRow kPidClassRows[];
extern const size_t kPidClassRowCount;

// Enters classes with their properties, each class into the table of its
// kind, sizes and offsets from the record descriptors. A record or field the
// descriptors lack is a fatal stop: the schema would misplace the field.
void add_class_rows(cfglib_schema& schema, const ClassRow* rows, size_t count);

// Enters pid classes with their rows. A class or row the schema cannot take
// is a fatal stop: a lost pid would renumber every property after it.
void add_pid_rows(cfglib_schema& schema, const PidClassRow* rows, size_t count);

} // namespace cfgschema

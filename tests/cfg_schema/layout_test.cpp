// The schema's sizes and offsets against the records: every class with a
// record lists that record's fields in order, at the fields' own offsets.
// (The descriptors' attribute ids are those the packing sends, which differ
// from the schema's for several fields, so they are not compared.)
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "SchemaWalk.h"
#include "cfg/records/cfg_desc.h"
#include "cfg/schema/cfglib_schema.h"
#include "kestova/cfgrecords.h"

namespace {

using T = cfglib_schema;
using kestova::cfg::RecordDesc;
const cfglib_schema& schema() {
    return cfglib_schema::instance();
}

// Ties a schema table to its records: step walks the table by cursor, and kind is what find_record
// needs, with the class id, to find the matching record. The label goes into failure messages.
struct Family {
    const char* what;
    const cfglib_class* (T::*step)(T::class_table::TNode*&) const;
    __cfgobj_class_t kind;
};
const Family kFamilies[] = {
    {"class", &T::get_class, COCT_OBJECT},
    {"brief", &T::get_brief, COCT_BRIEF},
    {"delta", &T::get_delta, COCT_DELTA},
    {"structure", &T::get_structure, COCT_STRUCT},
};

// Names the structures that both walks below pass over: those up to 1010, and 1039. Structure 1011
// is compared, and the rule leaves the other three families alone whatever their ids.
bool schemaOnly(const Family& f, uint32_t id) {
    return f.kind == COCT_STRUCT && (id <= 1010 || id == 1039);
}

TEST(SchemaLayout, EveryPropertyLiesAtItsFieldsOffset) {
    // Counts the classes really compared, so a walk that ended early or skipped too much fails at
    // the end instead of passing with little checked.
    int classes = 0;
    for (const Family& f : kFamilies) {
        T::class_table::TNode* c = nullptr;
        for (const cfglib_class* cls = (schema().*f.step)(c); cls; cls = (schema().*f.step)(c)) {
            if (schemaOnly(f, cls->id))
                continue;
            const RecordDesc* rec = kestova::cfg::find_record(f.kind, static_cast<int32_t>(cls->id));
            // Fatal, because the record is dereferenced right below.
            ASSERT_NE(rec, nullptr) << f.what << " " << cls->id;
            ++classes;
            EXPECT_EQ(cls->size, rec->size) << f.what << " " << cls->id;
            EXPECT_EQ(text(cls->name), rec->schema_class) << f.what << " " << cls->id;
            // Fatal as well: the loop uses the property's position as an index into the record's
            // fields, and unequal counts could take it past the end.
            ASSERT_EQ(static_cast<uint32_t>(cls->attrs.count()), rec->field_count)
                << f.what << " " << cls->id;
            uint32_t k = 0;
            // Starts below zero so that a first offset of 0 still counts as rising. The signed
            // 64-bit type holds both -1 and any 32-bit offset.
            int64_t previous = -1;
            // The index moves with the node, pairing the k-th property with the k-th field; no
            // names or ids are matched.
            for (auto* n = cls->attrs.get_first_node(); n; n = cls->attrs.get_next_node(n), ++k) {
                const cfglib_property& p = n->Value;
                const kestova::cfg::FieldDesc& field = rec->fields[k];
                EXPECT_EQ(p.offset, field.offset) << f.what << " " << cls->id << " " << field.name;
                // Strictly rising offsets rule out two properties at the same field and rows out
                // of record order.
                EXPECT_GT(static_cast<int64_t>(p.offset), previous)
                    << f.what << " " << cls->id << " " << field.name;
                previous = p.offset;
                // Checked in both directions: a key field must have the key style, and no other
                // field may have it.
                EXPECT_EQ(p.style == CPS_KEY, field.key != 0)
                    << f.what << " " << cls->id << " " << field.name;
            }
            // A class without properties has no first node to read.
            if (k > 0) {
                EXPECT_EQ(cls->attrs.get_first_node()->Value.offset, 0u) << f.what << " " << cls->id;
            }
        }
    }
    // The terms follow the order of kFamilies: 44 classes, 3 briefs, 46 deltas and 33 structures,
    // 126 in total. Adding a class that has a record means raising its term.
    EXPECT_EQ(classes, 44 + 3 + 46 + 33);
}

// Offsets written out with offsetof here, for the fields whose names differ
// from their attributes and for a few of every kind of field.
TEST(SchemaLayout, OffsetsOfNamedFields) {
    const auto& s = schema();
    // These offsets come from the compiler and not from the record descriptors, so an error shared
    // by schema and descriptors would still show. A row gives a class, an attribute id and the
    // field expected there.
    struct Case {
        const cfglib_class* c;
        uint32_t attr;
        size_t offset;
    } const cases[] = {
        {s.get_class(1), 354, offsetof(CfgSwitch, type)},
        {s.get_class(1), 161, offsetof(CfgSwitch, userProperties)},
        {s.get_class(2), 120, offsetof(CfgDN, type)},
        {s.get_class(9), 501, offsetof(CfgApplication, componentType)},
        {s.get_class(21), 412, offsetof(CfgAccessGroup, type)},
        {s.get_class(44), 381, offsetof(CfgPersonLastLogin, hostName)},
        {s.get_brief(3), 379, offsetof(CfgPersonBrief, tenantName)},
        {s.get_delta(8), 410, offsetof(CfgDeltaService, deletedComponentDefinitions)},
        {s.get_delta(1012), 24, offsetof(CfgDeltaAgentInfo, changedAgentLogins)},
        {s.get_structure(1033), 368, offsetof(CfgID, type)},
        {s.get_structure(1038), 396, offsetof(CfgConnInfo, mode)},
        {s.get_structure(1040), 315, offsetof(CfgSolutionComponentDefinition, version)},
        {s.get_structure(1044), 34, offsetof(CfgObjectResource, objectDBID)},
        {s.get_structure(1046), 34, offsetof(CfgRoleMember, objectDBID)},
        {s.get_structure(1037), 122, offsetof(CfgServerVersion, szVersion)},
        {s.get_structure(1036), 104, offsetof(CfgServerHostID, hostPort)},
        {s.get_structure(1015), 95, offsetof(CfgOS, OSversion)},
        {s.get_structure(1017), 172, offsetof(CfgSwitchAccessCode, extensionSource)},
    };
    for (const Case& c : cases) {
        // Fatal, since a class or property that was not found would be dereferenced next.
        ASSERT_NE(c.c, nullptr);
        const cfglib_property* p = c.c->get_property(c.attr);
        ASSERT_NE(p, nullptr) << text(c.c->name) << " " << c.attr;
        EXPECT_EQ(p->offset, c.offset) << text(c.c->name) << " " << c.attr;
    }
    // sizeof takes in any padding at the end of the record, which offsets alone would not reveal.
    EXPECT_EQ(s.get_class(1)->size, sizeof(CfgSwitch));
    EXPECT_EQ(s.get_class(9)->size, sizeof(CfgApplication));
    EXPECT_EQ(s.get_brief(7)->size, sizeof(CfgTenantBrief));
    EXPECT_EQ(s.get_delta(1011)->size, sizeof(CfgDeltaGroup));
    EXPECT_EQ(s.get_structure(1011)->size, sizeof(CfgGroup));
    EXPECT_EQ(s.get_structure(1042)->size, sizeof(CfgUpdatePackageRecord));
}

// A default the schema packs is the value the record allocation gives the
// field by itself.
TEST(SchemaLayout, DefaultsAreTheRecordsInitValues) {
    // Counts the default properties met, so that losing one, or its style, is noticed even though
    // the remaining ones still match.
    int defaults = 0;
    for (const Family& f : kFamilies) {
        T::class_table::TNode* c = nullptr;
        for (const cfglib_class* cls = (schema().*f.step)(c); cls; cls = (schema().*f.step)(c)) {
            if (schemaOnly(f, cls->id))
                continue;
            const RecordDesc* rec = kestova::cfg::find_record(f.kind, static_cast<int32_t>(cls->id));
            ASSERT_NE(rec, nullptr);
            uint32_t k = 0;
            // The index advances in the loop header, so it also moves past properties skipped by
            // the continue below and stays in step with the record's fields.
            for (auto* n = cls->attrs.get_first_node(); n; n = cls->attrs.get_next_node(n), ++k) {
                if (n->Value.style != CPS_DEFAULT)
                    continue;
                ++defaults;
                const kestova::cfg::FieldDesc& field = rec->fields[k];
                const std::string value = text(n->Value.default_value);
                // Text fields are compared as strings; for the other kinds the schema's text is
                // turned into a number, so "3" has to match an initial value of 3.
                if (field.kind == kestova::cfg::FieldKind::String) {
                    // Fatal, because a text default needs an initial text to compare with.
                    ASSERT_NE(field.init_text, nullptr) << cls->id << " " << field.name;
                    EXPECT_EQ(value, field.init_text) << cls->id << " " << field.name;
                } else {
                    // A default of "0" is what a zero-filled record holds anyway.
                    const int32_t init = field.has_init ? static_cast<int32_t>(field.init_value) : 0;
                    EXPECT_EQ(init, std::atoi(value.c_str())) << cls->id << " " << field.name;
                }
            }
        }
    }
    // 85 in total, over the same classes the offset test covers.
    EXPECT_EQ(defaults, 39 + 28 + 18); // object classes: state and 28 more; structures 18
}

} // namespace

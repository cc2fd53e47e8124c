// The class, brief, delta and structure tables: orders, property counts and
// admission by protocol, keys, defaults and pack names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "SchemaWalk.h"
#include "cfg/schema/cfglib_schema.h"

namespace {

using T = cfglib_schema;
// Checks the class, brief, delta and structure tables of the schema against written numbers: table
// order, property lists, protocol versions, defaults, keys, pack names, and how attributes lead to
// classes and enumerations. Whole tables are read with a cursor that starts as null, is moved on
// by each step call and is finished when the step returns null; single entries are looked up by
// id. The tests read one shared instance through the const reference returned here.
const cfglib_schema& schema() {
    return cfglib_schema::instance();
}

using ClassStep = const cfglib_class* (T::*)(T::class_table::TNode*&) const;
// The four steps have the same signature, so one loop can cover the four tables. The checks on
// upper version limits and on default styles run over this list, and a table missing from it would
// escape both.
const ClassStep kClassTables[] = {&T::get_class, &T::get_brief, &T::get_delta, &T::get_structure};

// Adds up the properties of all classes in one table. An attribute used by several classes counts
// once for each of them.
int propertyCount(const cfglib_class* (T::*step)(T::class_table::TNode*&) const) {
    int n = 0;
    // Null asks for the first entry. The step takes the cursor by reference and moves it, so the
    // same variable must go into each call.
    T::class_table::TNode* c = nullptr;
    for (const cfglib_class* r = (schema().*step)(c); r; r = (schema().*step)(c))
        n += r->attrs.count();
    return n;
}

// Returns pointers into the class's own nodes, not copies, so they hold only while that list is
// unchanged. The order is kept, and KeysAndPackNames relies on it when it takes p[0] as the first
// property. The class must not be null.
std::vector<const cfglib_property*> props(const cfglib_class* c) {
    std::vector<const cfglib_property*> out;
    for (auto* n = c->attrs.get_first_node(); n; n = c->attrs.get_next_node(n))
        out.push_back(&n->Value);
    return out;
}

TEST(SchemaClasses, TablesAndTheirOrders) {
    const auto& s = schema();
    EXPECT_EQ(cursorIds<T::class_table>(s, &T::get_class), idRange(1, 44));
    EXPECT_EQ(cursorIds<T::class_table>(s, &T::get_brief), (std::vector<uint32_t>{3, 7, 21}));
    // Here the two structure deltas come before the object deltas, the reverse of the order in the
    // record table.
    std::vector<uint32_t> deltas{1011, 1012};
    for (uint32_t i = 1; i <= 44; ++i)
        deltas.push_back(i);
    EXPECT_EQ(cursorIds<T::class_table>(s, &T::get_delta), deltas);
    // The order is not numeric: 1033 comes before 1032, and 1024 and 1012 follow 1040. Sorting the
    // table would fail this check.
    EXPECT_EQ(cursorIds<T::class_table>(s, &T::get_structure),
              (std::vector<uint32_t>{1011, 1013, 1014, 1015, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1026,
                                     1027, 1028, 1029, 1030, 1031, 1033, 1032, 1034, 1035, 1038, 1040, 1024,
                                     1012, 1025, 1041, 1044, 1045, 1037, 1036, 1042, 1046, 1000, 1007, 1008,
                                     1001, 1002, 1004, 1005, 1006, 1003, 1009, 1039, 1010}));

    // The totals catch a property added to or lost from a class whose list is not written out in
    // these tests.
    EXPECT_EQ(propertyCount(&T::get_class), 483);
    EXPECT_EQ(propertyCount(&T::get_brief), 11);
    EXPECT_EQ(propertyCount(&T::get_delta), 201);
    EXPECT_EQ(propertyCount(&T::get_structure), 240);

    // The highest object type: probing upward from 1 stops at 45.
    uint32_t highest = 0;
    // Stops at the first number without a class, here 45, leaving 44. This finds the highest type
    // only because the ids have no gaps, which the cursor check above establishes.
    while (s.get_class(highest + 1))
        ++highest;
    EXPECT_EQ(highest, 44u);
    EXPECT_EQ(s.get_class(0), nullptr);
    // Two gaps inside the range, then a number beyond each end.
    for (uint32_t id : {1016u, 1043u, 999u, 1047u})
        EXPECT_EQ(s.get_structure(id), nullptr) << id;
    // These ids exist as object classes, so a brief look-up must not fall back to the class table.
    for (uint32_t id : {1u, 2u, 4u, 22u})
        EXPECT_EQ(s.get_brief(id), nullptr) << id;
}

TEST(SchemaClasses, NamesAcrossTables) {
    const auto& s = schema();
    // An id is repeated across tables on purpose: 1011 is CfgDeltaGroup as a delta and CfgGroup as
    // a structure. The brief 21 has the plain name CfgAccessGroup, while the record table uses a
    // Brief suffix. Comparison is case-sensitive, so CfgAPPRank and CFGServerVersion must match
    // exactly.
    struct Case {
        const cfglib_class* c;
        const char* name;
    } const cases[] = {
        {s.get_class(1), "CfgSwitch"},
        {s.get_class(39), "CfgBrenloReseller"},
        {s.get_class(44), "CfgPersonLastLogin"},
        {s.get_brief(21), "CfgAccessGroup"},
        {s.get_delta(1011), "CfgDeltaGroup"},
        {s.get_structure(1011), "CfgGroup"},
        {s.get_delta(1012), "CfgDeltaAgentInfo"},
        {s.get_delta(8), "CfgDeltaService"},
        {s.get_structure(1015), "CfgOSInfo"},
        {s.get_structure(1017), "CfgSwitchAccess"},
        {s.get_structure(1020), "CfgAPPRank"},
        {s.get_structure(1037), "CFGServerVersion"},
        {s.get_structure(1039), "CfgLibFilter"},
        {s.get_structure(1010), "CfgLibSchema"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.c, nullptr) << c.name;
        EXPECT_EQ(text(c.c->name), c.name);
    }
}

TEST(SchemaClasses, PropertyListsAsListed) {
    const auto& s = schema();
    // Lists are compared in table order, which is not ascending.
    EXPECT_EQ(propertyAttrs(s.get_class(1)),
              (std::vector<uint32_t>{34, 115, 101, 354, 89, 119, 83, 113, 124, 157, 161}));
    // A group class has just two properties: 69, which holds the shared group part, and its own
    // member list.
    EXPECT_EQ(propertyAttrs(s.get_class(5)), (std::vector<uint32_t>{69, 11}));
    EXPECT_EQ(propertyAttrs(s.get_class(6)), (std::vector<uint32_t>{69, 103}));
    EXPECT_EQ(s.get_class(9)->attrs.count(), 26);
    EXPECT_EQ(propertyAttrs(s.get_class(44)), (std::vector<uint32_t>{352, 509, 510, 381}));
    EXPECT_EQ(propertyAttrs(s.get_brief(7)), (std::vector<uint32_t>{377, 89, 79}));
    EXPECT_EQ(propertyAttrs(s.get_delta(1012)), (std::vector<uint32_t>{48, 29, 36, 24}));
    EXPECT_EQ(propertyAttrs(s.get_delta(3)), (std::vector<uint32_t>{58, 53, 37, 25, 40, 135, 131}));
    EXPECT_EQ(propertyAttrs(s.get_structure(1033)), (std::vector<uint32_t>{369, 34, 368}));
    EXPECT_EQ(propertyAttrs(s.get_structure(1010)),
              (std::vector<uint32_t>{334, 333, 335, 336, 337, 338, 328, 339, 340, 341, 342, 343, 344, 345,
                                     346, 347, 348, 398}));
    // The structures of the schema's own records have no layout.
    for (uint32_t id : {1000u, 1001u, 1002u, 1003u, 1004u, 1005u, 1006u, 1007u, 1008u, 1009u, 1010u, 1039u}) {
        const cfglib_class* c = s.get_structure(id);
        ASSERT_NE(c, nullptr) << id;
        // The twelve ids are the structures that the record table does not have. Size, offsets and
        // style must agree: no property may be marked as key or default either.
        EXPECT_EQ(c->size, 0u) << id;
        for (const cfglib_property* p : props(c)) {
            EXPECT_EQ(p->offset, 0u) << id;
            EXPECT_EQ(p->style, CPS_PLAIN) << id;
        }
    }
}

TEST(SchemaClasses, ProtocolNumbersAdmitProperties) {
    const cfglib_class* app = schema().get_class(9);
    ASSERT_NE(app, nullptr);
    // Counts the properties of class 9 that a given protocol number lets through.
    auto admitted = [&](uint32_t protocol) {
        int n = 0;
        for (const cfglib_property* p : props(app))
            n += p->admitted_at(protocol) ? 1 : 0;
        return n;
    };
    // The numbers sit on both sides of each step. From 13 properties, 325 adds one, 354 nine, 370
    // two and 371 one, which gives 26. Protocol 0 is not the oldest version: it admits the full
    // 26.
    struct Case {
        uint32_t protocol;
        int count;
    } const cases[] = {{0, 26},   {1, 13},   {324, 13}, {325, 14}, {353, 14}, {354, 23},
                       {369, 23}, {370, 25}, {371, 26}, {377, 26}, {9999, 26}};
    for (const Case& c : cases)
        EXPECT_EQ(admitted(c.protocol), c.count) << c.protocol;

    // Versions belong to the property, not to the attribute.
    ASSERT_NE(schema().get_class(8)->get_property(289), nullptr);
    // The same attribute 289 starts at 354 in class 8 but at 361 in class 10.
    EXPECT_EQ(schema().get_class(8)->get_property(289)->min_version, 354u);
    EXPECT_EQ(schema().get_class(10)->get_property(289)->min_version, 361u);
    EXPECT_EQ(schema().get_class(10)->get_property(999), nullptr);

    // The protocol numbers from which object-class properties exist.
    std::set<uint32_t> versions;
    // The set drops repeats, so it fails only when a new starting version appears or the last
    // property with one disappears. The 0 stands for properties without a lower limit.
    for (uint32_t id = 1; id <= 44; ++id)
        for (const cfglib_property* p : props(schema().get_class(id)))
            versions.insert(p->min_version);
    EXPECT_EQ(versions, (std::set<uint32_t>{0, 304, 325, 354, 360, 361, 362, 363, 370, 371, 372, 373, 377}));

    // No property of this schema has an upper limit.
    for (ClassStep step : kClassTables) {
        T::class_table::TNode* c = nullptr;
        for (const cfglib_class* r = (schema().*step)(c); r; r = (schema().*step)(c))
            for (const cfglib_property* p : props(r))
                EXPECT_EQ(p->max_version, 0u) << r->id << "/" << p->attr_id;
    }
}

TEST(SchemaClasses, DefaultsGoWithTheDefaultStyle) {
    for (ClassStep step : kClassTables) {
        T::class_table::TNode* c = nullptr;
        for (const cfglib_class* r = (schema().*step)(c); r; r = (schema().*step)(c))
            for (const cfglib_property* p : props(r))
                EXPECT_EQ(p->style == CPS_DEFAULT, !p->default_value.IsEmpty()) << r->id << "/" << p->attr_id;
    }
    const auto& s = schema();
    struct Case {
        const cfglib_class* c;
        uint32_t attr;
        const char* value;
    } const cases[] = {
        {s.get_class(41), 486, "0"},       {s.get_class(9), 284, "90"},
        {s.get_class(26), 210, "79200"},   {s.get_class(34), 302, "86400"},
        {s.get_class(1), 157, "1"},        {s.get_structure(1038), 465, "default"},
        {s.get_structure(1025), 98, "-1"}, {s.get_structure(1029), 242, "100"},
        {s.get_class(21), 412, "1"},
    };
    for (const Case& c : cases) {
        const cfglib_property* p = c.c->get_property(c.attr);
        ASSERT_NE(p, nullptr) << c.attr;
        EXPECT_EQ(p->style, CPS_DEFAULT) << c.attr;
        // Defaults are kept as text even for numbers, so the comparison is with "79200" or "-1"
        // and not with integers.
        EXPECT_EQ(text(p->default_value), c.value) << c.attr;
    }
    // state with "1" and userProperties in the 39 classes that are not groups
    // or 44; the group classes hold both inside groupInfo.
    int states = 0, users = 0;
    for (uint32_t id = 1; id <= 44; ++id) {
        const cfglib_property* st = s.get_class(id)->get_property(157);
        // The null test must come first, because the five classes without attribute 157 give no
        // property. The other 39 of the 44 are counted.
        states += st && text(st->default_value) == "1" ? 1 : 0;
        users += s.get_class(id)->get_property(161) ? 1 : 0;
        // Includes 44, which is no group but lacks the state property too. The variable of the
        // same name in KeysAndPackNames leaves 44 out, because that class does have a key.
        const bool group = id == 5 || id == 6 || id == 17 || id == 21 || id == 44;
        EXPECT_EQ(st == nullptr, group) << id;
    }
    EXPECT_EQ(states, 39);
    EXPECT_EQ(users, 39);
}

TEST(SchemaClasses, KeysAndPackNames) {
    const auto& s = schema();
    int typed = 0;
    for (uint32_t id = 1; id <= 44; ++id) {
        const cfglib_class* c = s.get_class(id);
        std::vector<const cfglib_property*> p = props(c);
        int packed = 0;
        for (const cfglib_property* q : p)
            if (!q->pack_name.IsEmpty()) {
                ++packed;
                EXPECT_EQ(text(q->pack_name), "type") << id;
            }
        // Within an object class a pack name can only be "type", and at most one property carries
        // it; 21 of the 44 classes have one.
        EXPECT_LE(packed, 1) << id;
        typed += packed;
        const bool group = id == 5 || id == 6 || id == 17 || id == 21;
        if (group) {
            // A group class has no key of its own in first place. The key, 34, is inside the group
            // structure, as keys(1011) shows below.
            EXPECT_EQ(p[0]->attr_id, 69u) << id;
            EXPECT_EQ(p[0]->style, CPS_PLAIN) << id;
        } else {
            // The first property is the key, 34 in general and 352 for class 44.
            EXPECT_EQ(p[0]->attr_id, id == 44 ? 352u : 34u) << id;
            EXPECT_EQ(p[0]->style, CPS_KEY) << id;
        }
    }
    EXPECT_EQ(typed, 21);
    // Class 2 uses attribute 120 for its type directly, so no separate pack name is needed.
    EXPECT_TRUE(s.get_class(2)->get_property(120)->pack_name.IsEmpty());

    // Collects the key attributes in list order. The structure must exist, since props reads it
    // without a null test.
    auto keys = [&](uint32_t structure) {
        std::vector<uint32_t> k;
        for (const cfglib_property* p : props(s.get_structure(structure)))
            if (p->style == CPS_KEY)
                k.push_back(p->attr_id);
        return k;
    };
    // A structure can have several keys that count together, ten in this case.
    EXPECT_EQ(keys(1017), (std::vector<uint32_t>{114, 2, 166, 154, 167, 168, 169, 170, 171, 172}));
    EXPECT_EQ(keys(1018), (std::vector<uint32_t>{114, 2, 166}));
    EXPECT_EQ(keys(1011), (std::vector<uint32_t>{34}));
    EXPECT_EQ(keys(1044), (std::vector<uint32_t>{34, 368}));
    for (uint32_t id : {1012u, 1013u, 1014u, 1015u, 1026u, 1031u, 1034u, 1035u, 1036u, 1037u, 1042u})
        EXPECT_TRUE(keys(id).empty()) << id;

    // Pack names outside the object classes.
    EXPECT_EQ(text(s.get_delta(8)->get_property(410)->pack_name), "deletedComponentDefinitions");
    EXPECT_EQ(text(s.get_delta(8)->get_property(411)->pack_name), "changedComponentDefinitions");
    EXPECT_TRUE(s.get_delta(8)->get_property(292)->pack_name.IsEmpty());
    // A pack name gives the field name where the attribute's own differs: attribute 34 appears in
    // structure 1044 as objectDBID, the name the record table uses for that field.
    EXPECT_EQ(text(s.get_structure(1044)->get_property(34)->pack_name), "objectDBID");
    EXPECT_EQ(text(s.get_structure(1033)->get_property(368)->pack_name), "type");
    EXPECT_TRUE(s.get_structure(1038)->get_property(396)->pack_name.IsEmpty());
}

TEST(SchemaClasses, TypeAttributeStandsForTheClassTypeProperty) {
    const auto& s = schema();
    struct Case {
        int type;
        bool found;
        uint32_t property_id;
    } const cases[] = {
        {1, true, ((1u + 20000) << 16) | 4}, // switchType
        {2, true, ((2u + 20000) << 16) | 4}, // CfgDN binds type itself
        {9, true, ((9u + 20000) << 16) | 4}, // appType
        {13, false, 0xFFFFFFFF},             // no type property
        {44, false, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that no result carries over to the next case. After a miss
        // it must hold 0xFFFFFFFF.
        uint32_t pid = 0xFFFFFFFF;
        EXPECT_EQ(s.get_property_id(c.type, 120, pid), c.found) << c.type;
        EXPECT_EQ(pid, c.property_id) << c.type;
    }
}

TEST(SchemaClasses, ReferencesThatLeadNowhereGiveNull) {
    const auto& s = schema();
    // packageStatus's syntax names enumeration 57 and classLinks's syntax
    // structure 1043; neither exists, the numbers stay.
    ASSERT_NE(s.get_attribute_syntax(434), nullptr);
    EXPECT_EQ(s.get_attribute_ref(434), 57u);
    EXPECT_EQ(s.get_attribute_enumerator(434), nullptr);
    ASSERT_NE(s.get_attribute_syntax(438), nullptr);
    EXPECT_EQ(s.get_attribute_ref(438), 1043u);
    EXPECT_EQ(s.get_attribute_class(438), nullptr);

    ASSERT_NE(s.get_attribute_enumerator(354), nullptr);
    EXPECT_EQ(text(s.get_attribute_enumerator(354)->name), "CfgSwitchType");
    EXPECT_EQ(s.get_attribute_enumerator(89), nullptr); // not an enumeration

    struct Case {
        uint32_t attr;
        const cfglib_class* expected;
    } const cases[] = {
        {113, s.get_structure(1017)}, // list of structures
        {12, s.get_structure(1012)},  // pointer to a structure
        {377, s.get_structure(1033)}, // embedded structure
        {376, s.get_structure(1034)}, // counted array
        {61, s.get_class(1)},         // the object record inside a delta
        {53, s.get_delta(1012)},      // a structure delta
        {339, s.get_structure(1000)}, // a table of the schema's own records
        {89, nullptr},                // a string
        {0, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.get_attribute_class(c.attr), c.expected) << c.attr;
}

} // namespace

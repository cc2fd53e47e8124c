// The pid numbering and the property-id rule in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SchemaWalk.h"
#include "cfg/schema/SchemaRows.h"
#include "cfg/schema/cfglib_schema.h"

namespace {

using T = cfglib_schema;
const cfglib_schema& schema() {
    return cfglib_schema::instance();
}

// The upper 16 bits hold the class id plus 20000, the lower 16 the pid. Class 1 with pid 5 gives
// 20001 (0x4E21) above 5, or 0x4E210005. Class ids up to 45535 fit the upper half.
constexpr uint32_t pidOf(uint32_t cls, uint32_t pid) {
    return ((cls + 20000u) << 16) | pid;
}

TEST(SchemaPids, TableHoldsItsClassesInOrderWithPidsCountingFromOne) {
    const auto& s = schema();
    // Classes 0 to 44 come first, then 19 structures, 64 in all. The structures stand in table
    // order and not by number: 1040 comes before 1024.
    std::vector<uint32_t> expected = idRange(0, 44);
    for (uint32_t id : {1017u, 1019u, 1020u, 1021u, 1022u, 1023u, 1027u, 1028u, 1029u, 1030u, 1032u, 1038u,
                        1040u, 1024u, 1025u, 1041u, 1044u, 1045u, 1046u})
        expected.push_back(id);
    EXPECT_EQ(cursorIds<T::pid_table>(s, &T::get_pid), expected);

    int rows = 0;
    T::pid_table::TNode* cursor = nullptr;
    for (const cfglib_pid_class* pc = s.get_pid(cursor); pc; pc = s.get_pid(cursor)) {
        uint32_t k = 0;
        // The counter is raised before the comparison, so the first row must have pid 1 and no
        // number may be missing or repeated.
        for (auto* n = pc->attrs.get_first_node(); n; n = pc->attrs.get_next_node(n))
            EXPECT_EQ(n->Value.pid, ++k) << pc->id;
        rows += pc->attrs.count();
    }
    // Rows summed over all pid classes; a row added to or dropped from any class changes it.
    EXPECT_EQ(rows, 684);
    // Structures without pid rows answer null, and the look-ups below count on that for 1033 and
    // 1011.
    EXPECT_EQ(s.get_pid(1033), nullptr);
    EXPECT_EQ(s.get_pid(1011), nullptr);
}

TEST(SchemaPids, ClassRowsAsListed) {
    const auto& s = schema();
    // Class 0 has nine rows, each with attribute 0.
    EXPECT_EQ(pidAttrs(s.get_pid(0)), std::vector<uint32_t>(9, 0));
    EXPECT_EQ(pidAttrs(s.get_pid(1)),
              (std::vector<uint32_t>{34, 115, 101, 354, 89, 119, 83, 113, 124, 157, 161}));
    // Not the class's property order: name before isServiceProvider.
    EXPECT_EQ(pidAttrs(s.get_pid(7)).size(), 20u);
    EXPECT_EQ(pidAttrs(s.get_pid(7))[1], 89u);
    EXPECT_EQ(pidAttrs(s.get_pid(7))[2], 79u);
    // Attribute 34 stands at pids 1, 2 and 4, which makes this class the test for repeated
    // attributes below.
    EXPECT_EQ(pidAttrs(s.get_pid(44)), (std::vector<uint32_t>{34, 34, 509, 34, 381}));
    EXPECT_EQ(pidAttrs(s.get_pid(1017)),
              (std::vector<uint32_t>{114, 2, 166, 154, 167, 168, 169, 170, 171, 172}));
    EXPECT_EQ(pidAttrs(s.get_pid(3)).size(), 39u);
    EXPECT_EQ(pidAttrs(s.get_pid(3)).back(), 514u);
    EXPECT_EQ(pidAttrs(s.get_pid(1046)), (std::vector<uint32_t>{373, 368}));
}

// One look-up by class and attribute. When found is false, property_id holds the value the output
// variable had before the call.
struct PropertyIdCase {
    int type;
    uint32_t attr;
    bool found;
    uint32_t property_id;
};

TEST(SchemaPids, PropertyIdOfAnAttribute) {
    const auto& s = schema();
    // A recognisable starting value: a look-up that fails must leave the caller's variable as it
    // was.
    const uint32_t untouched = 0xDEADBEEF;
    const PropertyIdCase cases[] = {
        {1, 89, true, pidOf(1, 5)}, // name of a switch
        {1, 34, true, pidOf(1, 1)},
        {1, 166, true, pidOf(1017, 3)}, // targetType, only inside switchAccessCodes
        {1, 2, true, pidOf(1017, 2)},   // accessCode
        {1, 999, false, untouched},
        {0, 0, true, pidOf(0, 1)},    // class 0: nine rows of attribute 0
        {44, 34, true, pidOf(44, 1)}, // repeated attribute: the first row counts
        {44, 509, true, pidOf(44, 3)},
        {44, 381, true, pidOf(44, 5)},
        {34, 294, true, pidOf(34, 5)}, // 294 at pids 5 and 9
        {34, 296, true, pidOf(34, 8)},
        {1011, 34, false, untouched}, // no pid class
        {1033, 34, false, untouched},
        {45, 34, false, untouched},
        {1017, 2, true, pidOf(1017, 2)}, // a structure asked by its own id
        {1021, 82, true, pidOf(1021, 2)},
    };
    for (const PropertyIdCase& c : cases) {
        // Set again for each case, so a result from the case before cannot pass for this one's.
        uint32_t pid = untouched;
        EXPECT_EQ(s.get_property_id(c.type, c.attr, pid), c.found) << c.type << "/" << c.attr;
        EXPECT_EQ(pid, c.property_id) << c.type << "/" << c.attr;
    }
    // The same answer as the first case, written out as numbers so that the check does not rest on
    // pidOf.
    uint32_t pid = 0;
    ASSERT_TRUE(s.get_property_id(1, 89, pid));
    EXPECT_EQ(pid >> 16, 20001u);
    EXPECT_EQ(pid & 0xFFFF, 5u);
    EXPECT_EQ(pid, 0x4E210005u);
}

TEST(SchemaPids, AttributeIdOfAPid) {
    const auto& s = schema();
    // The expected attribute of a failed look-up is 7777, the value the output starts with. Class
    // 1 has 11 rows, so pid 12 is just past its end, and pid 0 fails because pids count from 1.
    struct Case {
        int type;
        uint32_t pid;
        bool found;
        uint32_t attr;
    } const cases[] = {
        {1017, 3, true, 166}, {1, 5, true, 89},       {1, 12, false, 7777}, {0, 9, true, 0},
        {0, 10, false, 7777}, {44, 2, true, 34},      {44, 4, true, 34},    {34, 9, true, 294},
        {34, 12, true, 296},  {1033, 1, false, 7777}, {1, 0, false, 7777},
    };
    for (const auto& c : cases) {
        uint32_t attr = 7777;
        EXPECT_EQ(s.get_attribute_id(c.type, c.pid, attr), c.found) << c.type << "/" << c.pid;
        EXPECT_EQ(attr, c.attr) << c.type << "/" << c.pid;
    }
    // A property id splits back into its class and pid.
    uint32_t property_id = 0;
    // Attribute 166 is found inside structure 1017, so the upper half is 21017 and the lower half
    // 3. Taking off 20000 gives class 1017, not the class 1 that was asked for.
    ASSERT_TRUE(s.get_property_id(1, 166, property_id));
    uint32_t attr = 0;
    ASSERT_TRUE(
        s.get_attribute_id(static_cast<int>((property_id >> 16) - 20000), property_id & 0xFFFF, attr));
    EXPECT_EQ(attr, 166u);
}

TEST(SchemaPids, RowsOfANewClassAreEntered) {
    cfglib_schema s;
    // Attribute 34 is given twice on purpose: pids 1 and 3 must both be kept, and asking for pid 3
    // must give 34 again.
    static const cfgschema::PidClassRow rows[] = {cfgschema::PID(5000, "Extra", 34, 89, 34)};
    cfgschema::add_pid_rows(s, rows, 1);
    EXPECT_EQ(pidAttrs(s.get_pid(5000)), (std::vector<uint32_t>{34, 89, 34}));
    uint32_t attr = 0;
    EXPECT_TRUE(s.get_attribute_id(5000, 3, attr));
    EXPECT_EQ(attr, 34u);
}

} // namespace

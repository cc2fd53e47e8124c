// The enumerations of the record fields: gaps, aliases, exact spellings, and
// the descriptor table against the header's constants.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cfg/records/cfg_desc.h"
#include "cfg/records/cfg_tables.h"
#include "kestova/cfgrecords.h"

namespace kestova::cfg {
namespace {

// The value of a name in an enumeration's descriptor, -1000 when it has none.
int32_t value_of(const char* type, const char* name) {
    // An unknown type and an unknown name both end in -1000, a number no expected value uses. A
    // misspelt row therefore fails its comparison with a readable message, and the null descriptor
    // is not dereferenced.
    const EnumDesc* e = find_enum(type);
    if (!e) {
        return -1000;
    }
    for (uint32_t i = 0; i < e->count; ++i) {
        // Building a std::string makes this a comparison of characters, not of pointers. Letter
        // case and spelling must match exactly, and the first entry with the name wins.
        if (std::string(e->values[i].name) == name) {
            return e->values[i].value;
        }
    }
    return -1000;
}

// Each row gives a constant twice, as text for the descriptor lookup and as the compiled constant
// from the header, next to a number written by hand. Because of that third number, a change made
// to the header and the descriptors alike still fails here.
TEST(CfgRecordEnums, ValuesOfTheHeaderAndTheDescriptorsAgree) {
    struct Case {
        const char* type;
        const char* name;
        int32_t header;
        int32_t expected;
    };
    // Aliases appear as pairs of rows with one number: CFGXRouteTypeExtProtocol and
    // CFGXRouteTypeDirectDigits are both 22, and CFGXRouteTypeForbidden goes on at 23. Odd
    // spellings such as CFGHTColdStanby and CFGFTMediaRefference are part of what is checked, so
    // tidying one in the table breaks its lookup.
    const Case cases[] = {
        {"CfgFlag", "CFGNoFlag", CFGNoFlag, 0},
        {"CfgFlag", "CFGFalse", CFGFalse, 1}, // false is 1: 0 means not set
        {"CfgFlag", "CFGTrue", CFGTrue, 2},
        {"CfgObjectState", "CFGEnabled", CFGEnabled, 1},
        {"CfgObjectState", "CFGMaxObjectState", CFGMaxObjectState, 4},
        {"CfgTransactionType", "CFGTRTBusinessAction", CFGTRTBusinessAction, 5},
        {"CfgTransactionType", "CFGTRTStatFilter", CFGTRTStatFilter, 16},
        {"CfgTransactionType", "CFGTRTMaxTransactionType", CFGTRTMaxTransactionType, 23},
        {"CfgRouteType", "CFGXRouteTypeExtProtocol", CFGXRouteTypeExtProtocol, 22},
        {"CfgRouteType", "CFGXRouteTypeDirectDigits", CFGXRouteTypeDirectDigits, 22},
        {"CfgRouteType", "CFGXRouteTypeForbidden", CFGXRouteTypeForbidden, 23},
        {"CfgRouteType", "CFGMaxRouteType", CFGMaxRouteType, 27},
        {"CfgIVRType", "CFGIVRTWVRForAIX", CFGIVRTWVRForAIX, 2},
        {"CfgIVRType", "CFGIVRTDirectTalk6000", CFGIVRTDirectTalk6000, 2},
        {"CfgIVRType", "CFGIVRTIntervoiceBrite", CFGIVRTIntervoiceBrite, 13},
        {"CfgIVRType", "CFGIVRTIntervoice", CFGIVRTIntervoice, 13},
        {"CfgIVRType", "CFGIVRTWVRForWindows", CFGIVRTWVRForWindows, 16},
        {"CfgIVRType", "CFGIVRTDirectTalkNT", CFGIVRTDirectTalkNT, 16},
        {"CfgIVRType", "CFGIVRTVantrelVoicePlatform", CFGIVRTVantrelVoicePlatform, 17},
        {"CfgIVRType", "CFGIVRFerravoxBrenlo", CFGIVRFerravoxBrenlo, 17},
        {"CfgIVRType", "CFGIVRTMaxIVRType", CFGIVRTMaxIVRType, 23},
        {"QormCallState", "QormCStOk", QormCStOk, 0},
        {"QormCallState", "QormCStGeneralError", QormCStGeneralError, 3},
        {"QormCallState", "QormCStAbandoned", QormCStAbandoned, 21},
        {"QormCallState", "QormCStDoNotCall", QormCStDoNotCall, 51},
        {"QormCallState", "QormCSt_MAX", QormCSt_MAX, 54},
        {"CfgHAType", "CFGHTColdStanby", CFGHTColdStanby, 1},
        {"CfgFieldType", "CFGFTMediaRefference", CFGFTMediaRefference, 28},
        {"CfgLinkType", "CfgDelcoACD", CfgDelcoACD, 39},
        {"CfgLinkType", "CFGMaxLinkType", CFGMaxLinkType, 47},
        {"CfgDNType", "CFGBrenloDID", CFGBrenloDID, 32},
        {"CfgAppComponentType", "CFGAppComponentAccessPoint", CFGAppComponentAccessPoint, 4},
        {"CfgScriptType", "CFGMaxScriptType", CFGMaxScriptType, 35},
        {"CfgUpdatePackageStatus", "CFGUPSFullyApplied", CFGUPSFullyApplied, 3},
        {"CfgObjectType", "CFGPersonLastLogin", CFGPersonLastLogin, 44},
        {"CfgAppType", "CFGNoApplication", CFGNoApplication, 0},
        {"CfgAppType", "CFGMaxAppType", CFGMaxAppType, 197},
        {"CfgSwitchType", "CFGNoSwitch", CFGNoSwitch, 0},
        {"CfgSwitchType", "CFGMaxSwitchType", CFGMaxSwitchType, 83},
        {"CfgSolutionType", "CFGSTNoSolutionType", CFGSTNoSolutionType, 0},
        {"CfgSolutionType", "CFGSTMaxSolutionType", CFGSTMaxSolutionType, 17},
    };
    for (const Case& c : cases) {
        // The first check covers the header and the second the descriptor, so the failing line
        // tells which of the two moved.
        EXPECT_EQ(c.header, c.expected) << c.name;
        EXPECT_EQ(value_of(c.type, c.name), c.expected) << c.type << ' ' << c.name;
    }
}

TEST(CfgRecordEnums, QormCallStateHasNoNamesInItsGaps) {
    const EnumDesc* e = find_enum("QormCallState");
    ASSERT_NE(e, nullptr);
    // A set drops repeated values. Its size can equal the descriptor's count only when no two
    // names share a value, which the last check of this test relies on.
    std::set<int32_t> values;
    for (uint32_t i = 0; i < e->count; ++i) {
        values.insert(e->values[i].value);
    }
    // These numbers lie between used ones; for example 1 and 2 fall between QormCStOk at 0 and
    // QormCStGeneralError at 3. A name added on one of them fails here.
    for (int32_t missing : {1, 2, 18, 19, 20, 22, 25, 29, 30, 31, 49, 50}) {
        EXPECT_EQ(values.count(missing), 0u) << missing;
    }
    EXPECT_EQ(values.size(), e->count); // no value of it has two names
}

TEST(CfgRecordEnums, EveryEnumerationStartsAtItsNoValueAndRisesByOne) {
    for (const EnumDesc& e : kEnums) {
        // Stops the test before values[0] is read from an empty enumeration.
        ASSERT_GT(e.count, 0u) << e.name;
        EXPECT_EQ(e.values[0].value, 0) << e.name;
        for (uint32_t i = 1; i < e.count; ++i) {
            // Two names of one value stand side by side; otherwise values rise.
            EXPECT_GE(e.values[i].value, e.values[i - 1].value) << e.name << ' ' << e.values[i].name;
            // These two enumerations may skip numbers, so only the lower bound above applies to
            // them. For the others a step is 0 or 1: 22, 22, 23 passes, while 22, 24 fails.
            if (std::string(e.name) != "QormCallState" && std::string(e.name) != "CfgTransactionType") {
                EXPECT_LE(e.values[i].value, e.values[i - 1].value + 1) << e.name << ' ' << e.values[i].name;
            }
        }
    }
}

TEST(CfgRecordEnums, ProductTablesUseNamesOfTheirOwn) {
    // Every value between the ends has one name of the form kind + number.
    struct Case {
        const char* type;
        const char* stem;
        // The highest numbered kind. The closing maximum name comes one later, as with 196 here
        // and CFGMaxAppType at 197.
        int32_t last;
    };
    for (Case c : {Case{"CfgAppType", "CFGAppKind", 196}, Case{"CfgSwitchType", "CFGSwitchModel", 82},
                   Case{"CfgSolutionType", "CFGSTSolutionKind", 16}}) {
        const EnumDesc* e = find_enum(c.type);
        ASSERT_NE(e, nullptr) << c.type;
        // CfgAppType has three entries beyond its numbered ones. The expected count is last + 2,
        // for the zero value and the maximum, plus these: 196 + 2 + 3 = 201 for CfgAppType, but 82
        // + 2 = 84 for CfgSwitchType.
        uint32_t aliases = std::string(c.type) == "CfgAppType" ? 3 : 0;
        EXPECT_EQ(e->count, static_cast<uint32_t>(c.last + 2) + aliases) << c.type;
        for (int32_t v = 1; v <= c.last; ++v) {
            // The name is put together as stem and number, such as CFGAppKind7. The temporary
            // string lives until the whole expression ends, so the pointer from c_str() stays
            // valid during the lookup.
            EXPECT_EQ(value_of(c.type, (c.stem + std::to_string(v)).c_str()), v) << c.type;
        }
    }
    EXPECT_EQ(CFGAppKind1, 1);
    // The kinds other parts use by role.
    EXPECT_EQ(CFGAppMessageServer, 42);
    EXPECT_EQ(CFGAppManagementServer, 43);
    EXPECT_EQ(CFGAppIVRDriver, 101);
    // The numbered name keeps its own entry although CFGAppIVRDriver has the same value.
    EXPECT_EQ(value_of("CfgAppType", "CFGAppKind101"), 101);
    EXPECT_EQ(CFGSwitchModel82, 82);
}

TEST(CfgRecordEnums, EveryEnumFieldOfTheRecordsHasItsEnumeration) {
    // A failed ASSERT inside the lambda leaves only that call, so the walk goes on with the next
    // record. It also requires the lambda to return void.
    auto walk = [](const RecordDesc& r) {
        for (uint32_t i = 0; i < r.field_count; ++i) {
            const FieldDesc& f = r.fields[i];
            if (f.kind == FieldKind::Enum) {
                // The index is signed, so a negative one is caught before the cast to size_t below
                // would turn it into a huge number.
                ASSERT_GE(f.enum_index, 0) << r.name << '.' << f.name;
                ASSERT_LT(static_cast<size_t>(f.enum_index), std::size(kEnums));
            }
        }
    };
    for (const RecordDesc& r : kObjectRecords)
        walk(r);
    for (const RecordDesc& r : kStructRecords)
        walk(r);
    // A null result for an unknown type is what value_of depends on.
    EXPECT_EQ(find_enum("CfgNothing"), nullptr);
}

} // namespace
} // namespace kestova::cfg

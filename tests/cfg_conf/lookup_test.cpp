// The look-ups: schema names with their fallbacks, values and walks, locale
// texts and flags, property ids, the server of a session, versions, error
// codes, media types and the library's version text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cfg/client/cfg_lib_manager.h"
#include "cfg/records/cfg_server_schema.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"

TEST(ConfLookup, NamesOfTheSchemaAndTheirFallbacks) {
    struct Case {
        // The six look-ups share this signature, which lets one table drive them.
        const char* (*lookup)(int);
        int id;
        const char* text;
    };
    // Ids are taken from both sides of the limits: 44 is the last object type and 45 the first
    // unknown one, 42 is the last error and 43 is past it. A null text means only that the name
    // must not be the fallback.
    const Case cases[] = {
        {ConfGetObjectName, 1, "CfgSwitch"},
        {ConfGetObjectName, 44, nullptr},
        {ConfGetObjectName, 0, "Unknown object"},
        {ConfGetObjectName, 45, "Unknown object"},
        {ConfGetObjectName, -1, "Unknown object"},
        {ConfGetPropertyName, 89, "name"},
        {ConfGetPropertyName, 0, "Unknown attribute"},
        {ConfGetPropertyName, 100000, "Unknown attribute"},
        {ConfGetMessageName, 2, "MSGCFG_ERROR"},
        {ConfGetMessageName, 0, "Unknown message"},
        {ConfGetMsgAttributeName, 2, "IATRCFG_REQUESTID"},
        {ConfGetMsgAttributeName, 99999, "Unknown message attribute"},
        {ConfGetErrorName, 1, "CFGServerNotFound"},
        {ConfGetErrorName, 42, "CFGMaxErrorType"},
        {ConfGetErrorName, 43, "Unknown error"},
        {ConfGetErrorName, -5, "Unknown error"},
        {ConfGetErrorDesc, 1, "The specified Configuration Server cannot be found"},
        {ConfGetErrorDesc, 20, "Compatibility error."},
        {ConfGetErrorDesc, 43, "Unknown error"},
    };
    for (const Case& c : cases) {
        const char* got = c.lookup(c.id);
        // Unknown ids give a text and not null, so callers can print the result directly. The
        // check stops the test before a null reaches the string comparisons.
        ASSERT_NE(got, nullptr) << c.id;
        if (c.text)
            EXPECT_STREQ(got, c.text) << c.id;
        else
            EXPECT_STRNE(got, "Unknown object") << c.id;
    }
}

TEST(ConfLookup, EnumerationValuesByIdAndByName) {
    EXPECT_STREQ(ConfGetPairName(5, 3), "ACDQueue");
    // "Unknown" is also the real name of value 0 in enumeration 5, so the text alone does not tell
    // a missing value from that one.
    EXPECT_STREQ(ConfGetPairName(5, 100000), "Unknown");
    EXPECT_STREQ(ConfGetPairName(100000, 3), "Unknown");
    char name[] = "ACDQueue", lower[] = "acdqueue", none[] = "NoSuchValue";
    EXPECT_EQ(ConfGetPairValue(5, name), 3);
    EXPECT_EQ(ConfGetPairValue(5, lower), -1); // exact letter case
    EXPECT_EQ(ConfGetPairValue(5, none), -1);
    // A null name, a name not found and an unknown enumeration all give the same -1.
    EXPECT_EQ(ConfGetPairValue(5, nullptr), -1);
    EXPECT_EQ(ConfGetPairValue(100000, name), -1);
}

TEST(ConfLookup, MaxObjectTypeAndSchemaItems) {
    EXPECT_EQ(ConfGetMaxObjectType(), 44);
    // The result is untyped: the kind passed in decides which structure it points to, so the cast
    // has to match the kind.
    auto* error = static_cast<cfglib_error*>(ConfGetSchemaItem(CFGSchemaError, 1));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->name, "CFGServerNotFound");
    auto* cls = static_cast<cfglib_class*>(ConfGetSchemaItem(CFGSchemaClass, 1));
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->name, "CfgSwitch");
    auto* e = static_cast<cfglib_enumerator*>(ConfGetSchemaItem(CFGSchemaEnumerator, 5));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "CfgDNType");
    EXPECT_NE(ConfGetSchemaItem(CFGSchemaAttribute, 89), nullptr);
    EXPECT_NE(ConfGetSchemaItem(CFGSchemaMessage, 2), nullptr);
    // An unknown kind gives null, just as an unknown id within a known kind does.
    EXPECT_EQ(ConfGetSchemaItem(11, 1), nullptr);
    EXPECT_EQ(ConfGetSchemaItem(CFGSchemaClass, 45), nullptr);
    // With a 32-bit unsigned long the cast below would itself reduce the id to 1 and rightly find
    // class 1, so the check makes sense only where the type is wider.
    if (sizeof(unsigned long) > 4) { // an id past 32 bits is not cut down to class 1
        EXPECT_EQ(ConfGetSchemaItem(CFGSchemaClass, (unsigned long)((1ull << 32) | 1)), nullptr);
    }
}

TEST(ConfLookup, ObjectPropertiesAreWalkedInTheClassOrder) {
    std::vector<int> attrs;
    void* it = nullptr;
    int attr = -7;
    // A null iterator starts the walk. Each 1 delivers one attribute, and the call that ends the
    // walk sets both the iterator and the attribute back to zero.
    while (ConfEnumObjectProps(1, &attr, &it) == 1)
        attrs.push_back(attr);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(attr, 0);
    ASSERT_GE(attrs.size(), 5u);
    // The order is that of the class definition, not ascending: 354 comes before 89.
    EXPECT_EQ(std::vector<int>(attrs.begin(), attrs.begin() + 5), (std::vector<int>{34, 115, 101, 354, 89}));
    // An unknown class or a missing pointer: -1, nothing touched.
    attr = -7;
    // Any address other than null serves here, since the refused call must leave it as it is.
    it = &attr;
    EXPECT_EQ(ConfEnumObjectProps(45, &attr, &it), -1);
    EXPECT_EQ(attr, -7);
    EXPECT_EQ(it, &attr);
    EXPECT_EQ(ConfEnumObjectProps(1, nullptr, &it), -1);
    EXPECT_EQ(ConfEnumObjectProps(1, &attr, nullptr), -1);
}

TEST(ConfLookup, EnumerationPairsAreWalkedInDefinitionOrderAndStartAgain) {
    void* it = nullptr;
    int id = -1;
    std::vector<std::string> names;
    std::vector<int> ids;
    // The name doubles as the loop condition: null ends the walk, and the iterator is null again
    // by then.
    while (const char* n = ConfEnumPairs(5, &id, &it)) {
        names.push_back(n);
        ids.push_back(id);
    }
    EXPECT_EQ(it, nullptr);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "Unknown");
    EXPECT_EQ(names[3], "ACDQueue");
    EXPECT_EQ(ids[3], 3);
    // The null iterator left at the end starts the walk again.
    EXPECT_STREQ(ConfEnumPairs(5, &id, &it), "Unknown");
    // The id is written afresh, so nothing is left over from the last pair of the finished walk.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(ConfEnumPairs(100000, &id, &it), nullptr);
    EXPECT_EQ(ConfEnumPairs(5, nullptr, &it), nullptr);
}

namespace {

// Locales in the process's locale store for one test, removed after it.
class ConfLocales : public ::testing::Test {
protected:
    // The locale store belongs to the process, so a locale left behind would become the first
    // locale of the next test. Removing index 0 until none is left does not depend on how the
    // others are renumbered. With an empty store the loop does nothing.
    void TearDown() override {
        cfg_locale_manager& m = cfg_lib_manager::instance()->get_locale_manager();
        while (m.locale_count() > 0)
            m.remove_locale(0);
    }
    // Builds a locale with two enumerations and hands it to the store; the tests take it out again
    // through remove_locale. The version chooses between stored and computed flags, and the id
    // chooses the text of pair 4.
    cfg_locale* add(uint32_t id, uint32_t version) {
        auto* l = new cfg_locale(id);
        l->set_locale_version(version);
        // The pairs go in as 26, 27, 3 on purpose out of numeric order, because the walk test
        // expects this very order back. The value of the + expression is dropped, so + has to add
        // to the enumerator itself.
        auto* app_types = new cfglib_enumerator(6, "CfgAppType");
        *app_types + cfglib_enumpair(26, "Server twenty-six", 0x40) + cfglib_enumpair(27, "Twenty-seven", 0) +
            cfglib_enumpair(3, "Three", 0x2);
        l->add_enumerator(app_types);
        // Locale 8 has another text for the same pair, which shows which locale answered.
        auto* dn_types = new cfglib_enumerator(5, "CfgDNType");
        *dn_types + cfglib_enumpair(4, id == 8 ? "Point de routage" : "Routing point", 0x10);
        l->add_enumerator(dn_types);
        cfg_lib_manager::instance()->get_locale_manager().set_locale(l);
        return l;
    }
};

} // namespace

TEST_F(ConfLocales, TextsOfTheFirstAndOfANamedLocale) {
    EXPECT_EQ(ConfGetLocalePairName(5, 4), nullptr); // no locale at all
    add(7, 100);
    // One locale answers for any id.
    EXPECT_STREQ(ConfGetLocalePairNameEx(9, 5, 4), "Routing point");
    // With a second locale the id begins to matter: 8 finds its own text, while 9, answered a
    // moment ago, now finds nothing.
    add(8, 100);
    EXPECT_STREQ(ConfGetLocalePairName(5, 4), "Routing point");
    EXPECT_STREQ(ConfGetLocalePairNameEx(8, 5, 4), "Point de routage");
    EXPECT_EQ(ConfGetLocalePairNameEx(9, 5, 4), nullptr);
    EXPECT_EQ(ConfGetLocalePairNameEx(8, 5, 5), nullptr);
    EXPECT_EQ(ConfGetLocalePairNameEx(8, 77, 4), nullptr);
}

TEST_F(ConfLocales, FlagsOfANewLocaleAreItsOwnAndOfAnOldOneComputed) {
    struct Case {
        uint32_t version;
        int enum_id, pair_id;
        unsigned long flag;
    };
    // Version 100 returns the flags given in add, version 99 does not: pair 26 has 0x40 stored but
    // gives 5, and pair 3 has 2 stored but gives 4. Pairs that the enumeration lacks, 99 and 0,
    // give 0 under either version.
    const Case cases[] = {
        {100, 6, 26, 0x40}, {100, 6, 27, 0}, {100, 5, 4, 0x10}, {100, 6, 99, 0}, {99, 6, 26, 5},
        {99, 6, 27, 1},     {99, 5, 4, 8},   {99, 6, 0, 0},     {99, 6, 3, 4},
    };
    for (const Case& c : cases) {
        add(1, c.version);
        EXPECT_EQ(ConfGetLocalePairFlag(0, c.enum_id, c.pair_id), c.flag)
            << "version " << c.version << " " << c.enum_id << "/" << c.pair_id;
        // Cleared by hand so that each case meets exactly one locale, the one with its own
        // version.
        TearDown();
    }
    EXPECT_EQ(ConfGetLocalePairFlag(0, 6, 26), 0u); // no locale
}

TEST_F(ConfLocales, PairsAreWalkedWithTheirFlags) {
    add(99, 99);
    CfgEnumIterator pair;
    memset(&pair, 0, sizeof pair);
    std::vector<std::string> seen;
    // The pair structure carries the position from call to call, so the same one must be passed
    // throughout.
    for (int rc = ConfGetFirstLocalePair(0, 6, &pair); rc == 1; rc = ConfGetNextLocalePair(0, 6, &pair))
        seen.push_back(std::to_string(pair.enumID) + " " + pair.enumName + " " +
                       std::to_string(pair.enumFlag));
    // Version 99 is below 100, so these are computed flags, in the order in which the pairs were
    // added.
    EXPECT_EQ(seen, (std::vector<std::string>{"26 Server twenty-six 5", "27 Twenty-seven 1", "3 Three 4"}));
    EXPECT_EQ(ConfGetFirstLocalePair(0, 77, &pair), -1);
    EXPECT_EQ(ConfGetFirstLocalePair(0, 6, nullptr), -1);
    // A position the enumeration does not hold (here: one of another
    // enumeration) ends the walk instead of being followed.
    ASSERT_EQ(ConfGetFirstLocalePair(0, 6, &pair), 1);
    // The position was set by enumeration 6, so enumeration 5 does not recognise it.
    EXPECT_EQ(ConfGetNextLocalePair(0, 5, &pair), -1);
    // An address that is no node at all must be refused without being read as one.
    pair.enumNode = &pair;
    EXPECT_EQ(ConfGetNextLocalePair(0, 6, &pair), -1);
}

TEST(ConfLookup, PropertyIdsAndBack) {
    // A property id holds 20000 plus the object type in its upper half and the property's place in
    // the class, counted from 1, in its lower 16 bits. Type 3 gives 20003 * 65536 = 1310916608.
    const unsigned long person_base = (20000ul + 3) << 16;
    // Attribute 81 is the third property of a person.
    EXPECT_EQ(ConfGetPropertyID(3, 81), person_base | 3);
    // An attribute the class does not have leaves the lower half at 0. The way back from such an
    // id gives attribute 0 but still the right type.
    EXPECT_EQ(ConfGetPropertyID(3, 100000), person_base);
    int type = -1;
    EXPECT_EQ(ConfGetPropertyAttrID(person_base | 3, &type), 81);
    EXPECT_EQ(type, 3);
    type = -1;
    EXPECT_EQ(ConfGetPropertyAttrID(person_base, &type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(ConfGetPropertyAttrID(person_base | 3, nullptr), 81);
    // Style and reference of an attribute: "name" is a text; DBIDs refer to nothing.
    EXPECT_EQ(ConfGetPropertyStyle(89), cfglib_schema::instance().get_attribute_style(89));
    EXPECT_NE(ConfGetPropertyStyle(89), 0u);
    EXPECT_EQ(ConfGetPropertyRef(100000), 0u);
    EXPECT_EQ(ConfGetPropertyStyle(100000), 0u);
}

TEST(ConfLookup, ErrorCodesArePackedAndUnpacked) {
    // The error takes the lowest byte, the object type the next and the property the upper 16
    // bits: 121 * 65536 + 3 * 256 + 10 = 7930634.
    EXPECT_EQ(ConfMakeErrorCode(10, 3, 121), 7930634u);
    int e = -1, t = -1, p = -1;
    EXPECT_EQ(ConfGetErrorInfo(7930634u, &e, &t, &p), 1);
    EXPECT_EQ(e, 10);
    EXPECT_EQ(t, 3);
    EXPECT_EQ(p, 121);
    // Each output may be left out.
    EXPECT_EQ(ConfGetErrorInfo(7930634u, nullptr, nullptr, nullptr), 1);
    // The top property bit and negative parts wrap in 32 bits (no overflow).
    EXPECT_EQ(ConfMakeErrorCode(1, 0, 0xFFFF), 0xFFFF0001u);
    EXPECT_EQ(ConfMakeErrorCode(-1, 0, 0), 0xFFFFFFFFu);
    ConfGetErrorInfo(0xFFFF0001u, &e, &t, &p);
    EXPECT_EQ(p, 0xFFFF);
    unsigned long pid = 0;
    EXPECT_EQ(ConfGetErrorInfoEx(ConfMakeErrorCode(10, 3, 81), &e, &pid), 1);
    EXPECT_EQ(e, 10);
    // The plain call gives back attribute 81 as it was packed, while the Ex form turns it into a
    // property id, here place 3 of type 3.
    EXPECT_EQ(pid, ((20000ul + 3) << 16) | 3);
}

TEST(ConfLookup, VersionsCompareByTheirFourNumbers) {
    struct Case {
        CfgServerVersion a, b;
        int result;
    };
    char text_a[] = "x", text_b[] = "y";
    const Case cases[] = {
        {{8, 1, 300, 5, nullptr, 0}, {8, 1, 300, 6, nullptr, 0}, -1},
        {{8, 2, 0, 0, nullptr, 0}, {8, 1, 999, 99, nullptr, 0}, 1},
        {{8, 1, 300, 6, text_a, 1}, {8, 1, 300, 6, text_b, 9}, 0},
        {{7, 9, 9, 9, nullptr, 0}, {8, 0, 0, 0, nullptr, 0}, -1},
        {{8, 1, 301, 0, nullptr, 0}, {8, 1, 300, 99, nullptr, 0}, 1},
    };
    for (const Case& c : cases) {
        CfgServerVersion a = c.a, b = c.b;
        EXPECT_EQ(ConfCompareVersions(&a, &b), c.result);
        // Swapping the arguments must turn the sign, which also covers the order of each pair from
        // the other side.
        EXPECT_EQ(ConfCompareVersions(&b, &a), -c.result);
    }
    CfgServerVersion v = cases[0].a;
    // A missing version gives 0, the same answer as equal versions, so callers who need the
    // difference must test for null first.
    EXPECT_EQ(ConfCompareVersions(&v, nullptr), 0);
    EXPECT_EQ(ConfCompareVersions(nullptr, &v), 0);
}

TEST(ConfLookup, MediaTypesConvertBothWays) {
    struct Case {
        int cti, cfg;
    };
    // Values 0 to 21 move up by 100, so 21 becomes 121, but 100 becomes 1000 and not 200.
    const Case cases[] = {{0, 100}, {21, 121}, {100, 1000}, {5, 105}};
    for (const Case& c : cases) {
        EXPECT_EQ(ConfGetCfgMediaType(c.cti), c.cfg);
        EXPECT_EQ(ConfGetQuodralibMediaType((CfgMediaType)c.cfg), c.cti);
    }
    // 1000 stays 1000, although 100 also maps there. On the way back 1000 gives 100, so the round
    // trip holds only for values such as those tried below.
    EXPECT_EQ(ConfGetCfgMediaType(1000), 1000);
    EXPECT_EQ(ConfGetCfgMediaType(1234), 1234);
    EXPECT_EQ(ConfGetQuodralibMediaType((CfgMediaType)1234), 1234);
    for (int v = 0; v <= 21; ++v)
        EXPECT_EQ(ConfGetQuodralibMediaType(ConfGetCfgMediaType(v)), v);
}

TEST(ConfLookup, LastErrorTextIsTheManagersAndCut) {
    cfg_connection_manager& m = cfg_lib_manager::instance()->get_connection_manager();
    m.reset_error_message();
    EXPECT_STREQ(ConfGetLastErrorMessage(), "");
    m.set_error_message("Login incorrect");
    EXPECT_STREQ(ConfGetLastErrorMessage(), "Login incorrect");
    // A text of 400 characters comes back with its first 255, still terminated.
    m.set_error_message(std::string(400, 'x').c_str());
    EXPECT_EQ(strlen(ConfGetLastErrorMessage()), 255u);
    // The message is held by the process-wide manager, so it is cleared for the tests that follow.
    m.reset_error_message();
}


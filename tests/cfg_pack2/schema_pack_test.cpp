// Schema records written one at a time, and an enumeration read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../cfg_pack/spy_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_schema_pack.h"

namespace {

// Keeps the value events and the opening of pAttrs, in their order, and drops the other start and
// end events. Calling rfind with position 0 is a prefix test, so "prop " further inside an event
// does not count.
std::vector<std::string> props(const spy_packer& spy) {
    std::vector<std::string> out;
    for (const std::string& e : spy.events)
        if (e.rfind("prop ", 0) == 0 || e.rfind("start pAttrs", 0) == 0)
            out.push_back(e);
    return out;
}

TEST(SchemaRecordPacks, FieldSequences) {
    spy_packer spy;
    cfglib_attribute attr(5, "", 2, 3, 4);
    // The name "ignored" and the number 9 do not reach the output: the envelope is expected as "-
    // 0", as for an unnamed list item.
    ASSERT_TRUE(cfg_type_processor<cfglib_attribute>::pack(spy, "ignored", 9, &attr, false));
    EXPECT_EQ(spy.events.front(), "start - 0 struct");
    EXPECT_EQ(spy.events.back(), "end - 0 struct");
    std::vector<std::string> want = {"prop dwID 0 ulong", "prop dwSynxID 0 ulong", "prop dwRefID 0 ulong",
                                     "prop dwStyle 0 ulong", "prop name 0 string clear"};
    EXPECT_EQ(props(spy), want);
    // An empty name travels in the absent form; a value's empty name as text.
    cfg_old_packer w;
    w.set_protocol_id(379);
    ASSERT_TRUE(cfg_type_processor<cfglib_attribute>::pack(w, nullptr, 0, &attr, false));
    cfglib_enumpair pair(1, "", 0);
    ASSERT_TRUE(cfg_type_processor<cfglib_enumpair>::pack(w, nullptr, 0, &pair, false));
    w.terminate();
    std::string text = w.str();
    EXPECT_NE(text.find("name=NIL"), std::string::npos) << text;
    // When the first and last match are at the same position there is exactly one match. It
    // belongs to the attribute, so the pair's empty name was not written as NIL.
    EXPECT_EQ(text.find("name=NIL"), text.rfind("name=NIL")) << text;

    // The three records share one spy, so their events pile up in call order and a single list of
    // nine properties checks them all.
    spy_packer s2;
    cfglib_syntax syn(1, 2, 3);
    cfglib_messageparam mp(4, 5, 6);
    cfglib_messageattribute ma(7, 8, "m");
    ASSERT_TRUE(cfg_type_processor<cfglib_syntax>::pack(s2, nullptr, 0, &syn, false));
    ASSERT_TRUE(cfg_type_processor<cfglib_messageparam>::pack(s2, nullptr, 0, &mp, false));
    ASSERT_TRUE(cfg_type_processor<cfglib_messageattribute>::pack(s2, nullptr, 0, &ma, false));
    want = {"prop dwID 0 ulong",     "prop dwStyle 0 ulong",  "prop dwRefID 0 ulong",
            "prop dwAttrID 0 ulong", "prop dwStyle 0 ulong",  "prop dwRefID 0 ulong",
            "prop dwID 0 ulong",     "prop dwSynxID 0 ulong", "prop name 0 string clear"};
    EXPECT_EQ(props(s2), want);
}

TEST(SchemaRecordPacks, EnumerationValueStyleAbove362AndAt100) {
    cfglib_enumpair pair(3, "", 7);
    // The style travels at 363 and at 100 but not at 362 or 99. The rule is therefore not one
    // threshold, and 100 needs its own case.
    for (auto [protocol, style] : {std::pair{362u, false}, {363u, true}, {100u, true}, {99u, false}}) {
        spy_packer spy;
        spy.set_protocol_id(protocol);
        ASSERT_TRUE(cfg_type_processor<cfglib_enumpair>::pack(spy, nullptr, 0, &pair, false));
        std::vector<std::string> want = {"prop dwID 0 ulong", "prop name 0 string clear"};
        if (style)
            want.push_back("prop dwStyle 0 ulong");
        EXPECT_EQ(props(spy), want) << protocol;
    }
}

TEST(SchemaRecordPacks, ClassPropertiesByTheirProtocolBounds) {
    cfglib_class cls(2, "CfgThing", 0);
    // The third and fourth arguments act as the first and last protocol of a property, both
    // inclusive, with 0 for no limit. At 369 only DBID fits; at 370 siteDBID joins it; at 360
    // "old" still fits beside DBID. Protocol 0 lets all three through.
    cls + cfglib_property(34, 0, 0, 0, 1, "", "DBID") + cfglib_property(462, 0, 370, 0, 1, "", "siteDBID") +
        cfglib_property(89, 0, 0, 360, 1, "x", "old");
    for (auto [protocol, names] :
         {std::pair{369u, "DBID"}, {370u, "DBID siteDBID"}, {0u, "DBID siteDBID old"}, {360u, "DBID old"}}) {
        spy_packer spy;
        spy.set_protocol_id(protocol);
        ASSERT_TRUE(cfg_type_processor<cfglib_class>::pack(spy, nullptr, 0, &cls, false));
        // Each property written gives one dwAttrID event, so this counts properties. The expected
        // number is the spaces in names plus one: "DBID siteDBID" has one space and gives 2. The
        // names themselves are not compared.
        long got = std::count(spy.events.begin(), spy.events.end(), "prop dwAttrID 0 ulong");
        std::string n(names);
        EXPECT_EQ(got, std::count(n.begin(), n.end(), ' ') + 1) << protocol;
        EXPECT_NE(std::find(spy.events.begin(), spy.events.end(), "start pAttrs 0 list"), spy.events.end());
    }
}

// An enumeration text: its id and name, then a list of values.
std::string enumeration_text(uint32_t protocol, std::initializer_list<cfglib_enumpair> pairs) {
    // Writes the enumeration by hand instead of from a cfglib_enumerator, so a test can send the
    // same value id twice. The protocol set here decides whether each pair carries its style.
    cfg_old_packer w;
    w.set_protocol_id(protocol);
    cfglib_var item(CPVT_STRUCT, &w);
    w.pack_start(nullptr, 0, item);
    uint32_t id = 12;
    cfg_type_processor<unsigned long>::pack(w, "dwID", 0, &id, false);
    cfg_type_processor<char>::pack(w, "name", 0, "Colours", false);
    // The list variable only needs something to point at: the elements come from the loop below,
    // not from this object.
    fake_list_t present;
    cfglib_var list(CPVT_LIST, &present);
    w.pack_start("pairs", 0, list);
    for (const cfglib_enumpair& p : pairs)
        cfg_type_processor<cfglib_enumpair>::pack(w, nullptr, 0, &p, false);
    // The brackets close in the reverse of the order they were opened, the list before the record,
    // with the same names and variables as their starts.
    w.pack_end("pairs", 0, list);
    w.pack_end(nullptr, 0, item);
    w.terminate();
    return w.str();
}

TEST(EnumerationUnpack, FirstValueOfAnIdStaysAndStylesFollowTheProtocol) {
    for (uint32_t protocol : {362u, 363u, 100u}) {
        // Id 1 is sent twice, as "red" with style 4 and as "again" with style 6. The read must
        // keep "red", with style 4 at 363 and 100, and style 0 at 362 where no style is written.
        std::string text =
            enumeration_text(protocol, {cfglib_enumpair(1, "red", 4), cfglib_enumpair(2, "", 5),
                                        cfglib_enumpair(1, "again", 6)});
        cfg_old_packer r(text.data(), text.size());
        r.set_protocol_id(protocol);
        cfglib_enumerator* e = new cfglib_enumerator(99, "held"); // released by the read
        ASSERT_TRUE(cfg_type_processor<cfglib_enumerator>::unpack(r, nullptr, 0, e, false)) << text;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, 12u);
        EXPECT_STREQ((const char*)e->name, "Colours");
        ASSERT_NE(e->get_pair(1), nullptr);
        EXPECT_STREQ((const char*)e->get_pair(1)->name, "red");
        EXPECT_EQ(e->get_pair(1)->style, cfg_enum_style_travels(protocol) ? 4u : 0u);
        ASSERT_NE(e->get_pair(2), nullptr);
        // Three values were sent but their ids are 1, 2 and 1, so an id of 3 must not be found.
        EXPECT_EQ(e->get_pair(3), nullptr);
        delete e;
    }
}

TEST(EnumerationUnpack, AValueWithoutItsStyleStillCounts) {
    // The text is written at 362, which leaves the style out, and read at 363, which looks for it.
    // The missing field must not fail the read or drop the value: the pair stays, with style 0.
    std::string text = enumeration_text(362, {cfglib_enumpair(1, "red", 4)});
    cfg_old_packer r(text.data(), text.size());
    r.set_protocol_id(363);
    cfglib_enumerator* e = nullptr;
    EXPECT_TRUE(cfg_type_processor<cfglib_enumerator>::unpack(r, nullptr, 0, e, false));
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->get_pair(1), nullptr);
    EXPECT_EQ(e->get_pair(1)->style, 0u);
    delete e;
}

} // namespace

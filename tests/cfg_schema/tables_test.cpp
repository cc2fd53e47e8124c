// Contents of the syntax, attribute, error, filter, message and enumeration
// tables: sizes, insertion orders and values typed in from the tables'
// descriptions, apart from the rows the schema is built from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SchemaWalk.h"
#include "cfg/schema/cfglib_schema.h"

namespace {

using T = cfglib_schema;
// All the tests read the one shared instance through a const reference, so none of them can leave
// a change behind for the next.
const cfglib_schema& schema() {
    return cfglib_schema::instance();
}

// Walks each table with a cursor from a null start and compares the ids met, in order, with an
// expected range. The range includes both ends and leaves out the ids in braces: syntaxes run 0 to
// 153 without 6 and 105, which is 154 - 2 = 152 rows, the number syntax_count() must give as well.
// A row added to a table therefore changes both the range and the count here.
TEST(SchemaTables, EveryTableWalksInItsOrderOfAddition) {
    const auto& s = schema();
    EXPECT_EQ(cursorIds<T::syntax_table>(s, &T::get_syntax), idRange(0, 153, {6, 105}));
    EXPECT_EQ(cursorIds<T::attribute_table>(s, &T::get_attribute), idRange(1, 514));
    EXPECT_EQ(cursorIds<T::error_table>(s, &T::get_error), idRange(0, 42));
    EXPECT_EQ(cursorIds<T::filter_table>(s, &T::get_filter), idRange(1, 112, {80}));
    EXPECT_EQ(cursorIds<T::messageattribute_table>(s, &T::get_messageattribute), idRange(0, 73, {33}));

    // Messages are not stored in id order (49 and 50 come before 3), so a plain range cannot
    // describe them. The size, the first four ids and the last one stand in for it. The 98 rows
    // are the ids 2 to 103 without 23, 46, 60 and 61.
    std::vector<uint32_t> msgs = cursorIds<T::message_table>(s, &T::get_message);
    ASSERT_EQ(msgs.size(), 98u);
    EXPECT_EQ(std::vector<uint32_t>(msgs.begin(), msgs.begin() + 4), (std::vector<uint32_t>{2, 49, 50, 3}));
    EXPECT_EQ(msgs.back(), 99u);

    // Enumerators are out of id order too. Their ids run from 0 to 66 with ten gaps, listed in
    // MissingIdsFindNothing, which leaves 57.
    std::vector<uint32_t> enums = cursorIds<T::enumerator_table>(s, &T::get_enumerator);
    ASSERT_EQ(enums.size(), 57u);
    EXPECT_EQ(enums.front(), 32u); // CfgEventType
    EXPECT_EQ(enums[1], 28u);      // CfgObjectType
    EXPECT_EQ(enums.back(), 66u);  // CfgCTILinkType

    EXPECT_EQ(s.syntax_count(), 152);
    EXPECT_EQ(s.attribute_count(), 514);
    EXPECT_EQ(s.error_count(), 43);
    EXPECT_EQ(s.filter_count(), 111);
    EXPECT_EQ(s.messageattribute_count(), 73);
    EXPECT_EQ(s.message_count(), 98);
    EXPECT_EQ(s.enumerator_count(), 57);
}

// The cursor is the only state of a walk and belongs to the caller. A null cursor means "start at
// the first row", and running off the end sets it back to null, which lets the for loops in the
// later tests stop on a null row.
TEST(SchemaTables, CursorRunsOutToNullAndStartsAgain) {
    const auto& s = schema();
    T::error_table::TNode* cursor = nullptr;
    const cfglib_error* e = nullptr;
    // 43 calls use up ids 0 to 42, so the next call is the first one past the end.
    for (int i = 0; i < 43; ++i)
        e = s.get_error(cursor);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, 42u);
    EXPECT_EQ(s.get_error(cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    const cfglib_error* again = s.get_error(cursor);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 0u);
}

// Tries the gaps inside each table and ids just outside its range. A lookup by id must give null
// there and not a neighbouring row.
TEST(SchemaTables, MissingIdsFindNothing) {
    const auto& s = schema();
    for (uint32_t id : {6u, 105u, 154u})
        EXPECT_EQ(s.get_syntax(id), nullptr) << id;
    for (uint32_t id : {0u, 515u})
        EXPECT_EQ(s.get_attribute(id), nullptr) << id;
    EXPECT_EQ(s.get_error(43), nullptr);
    for (uint32_t id : {0u, 80u, 113u})
        EXPECT_EQ(s.get_filter(id), nullptr) << id;
    for (uint32_t id : {33u, 74u})
        EXPECT_EQ(s.get_messageattribute(id), nullptr) << id;
    for (uint32_t id : {0u, 1u, 23u, 46u, 60u, 61u, 104u})
        EXPECT_EQ(s.get_message(id), nullptr) << id;
    for (uint32_t id : {34u, 36u, 37u, 46u, 47u, 48u, 49u, 53u, 54u, 57u, 67u})
        EXPECT_EQ(s.get_enumerator(id), nullptr) << id;
}

// An attribute id with the style and reference expected from the schema's accessors, which are not
// the style and ref_id columns of the attribute row itself.
struct StyleCase {
    uint32_t attr;
    uint32_t style;
    uint32_t ref;
};

// The accessors follow the attribute's syntax_id and answer from the syntax row. Attribute 89 has
// style 0 in its own row and syntax 0, whose style is 0x0401, so 0x0401 is the answer. What the
// reference means depends on the style: with 0x0008 it is an enumerator id, as in 354, which gives
// 1, the switch types.
TEST(SchemaTables, AttributeStyleAndReferenceGoThroughTheSyntax) {
    const auto& s = schema();
    const StyleCase cases[] = {
        {89, 0x0401, 0},     // name, a string
        {1, 0x0401, 0},      // abbr
        {34, 0x0201, 0},     // DBID
        {354, 0x0008, 1},    // switchType, enumeration CfgSwitchType
        {113, 0x0022, 1017}, // switchAccessCodes, list of structures
        {61, 0x1004, 1},     // deltaSwitch, pointer to an object record
        {53, 0x3000, 1012},  // deltaAgentInfo, pointer to a structure delta
        {376, 0x0082, 1034}, // ACEs, counted array
        {161, 0x0040, 0},    // userProperties, key-value list
        {286, 0x0401, 0},    // TamberPort is a string, not an integer
        {120, 0x0008, 5},    // type, CfgDNType
        {12, 0x1002, 1012},  // agentInfo
        {75, 0x0008, 9},     // isAdmin, a CfgFlag
        {398, 0x0012, 1039}, // filterTable, one of the schema's own tables
        {35, 0x0220, 0},     // deletedAgentDBIDs, list of DBIDs
        {74, 0x0401, 0},     // IPaddress
        {0, 0, 0},           // no attribute
        {515, 0, 0},
    };
    // Ids 0 and 515 have no row. The style and reference accessors answer 0 for them, while
    // get_attribute_syntax returns null, so a caller of that one has to check.
    for (const StyleCase& c : cases) {
        EXPECT_EQ(s.get_attribute_style(c.attr), c.style) << c.attr;
        EXPECT_EQ(s.get_attribute_ref(c.attr), c.ref) << c.attr;
    }
    EXPECT_EQ(s.get_attribute_syntax(515), nullptr);
    const cfglib_syntax* syn = s.get_attribute_syntax(113);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->id, 43u);
}

TEST(SchemaTables, SyntaxRowsOfEachKind) {
    const auto& s = schema();
    // The columns are id, style and ref_id. These are the rows that the attribute accessors end up
    // reading, so a wrong value here also shows up in every attribute that uses the syntax.
    const cfglib_syntax expected[] = {
        {0, 0x0401, 0},      {2, 0x0101, 0},      {4, 0x0201, 0},     {5, 0x0040, 0},    {18, 0x0004, 0},
        {17, 0x0002, 1010},  {114, 0x0002, 1035}, {31, 0x1002, 1011}, {153, 0x1004, 44}, {106, 0x3000, 1011},
        {152, 0x0022, 1046}, {107, 0x0220, 110},  {148, 0x0420, 465}, {75, 0x0120, 361}, {72, 0x0028, 19},
        {10, 0x0012, 1000},  {113, 0x0082, 1034}, {150, 0x0008, 65},  {134, 0x0008, 57}, {135, 0x0022, 1043},
    };
    for (const cfglib_syntax& e : expected) {
        const cfglib_syntax* got = s.get_syntax(e.id);
        // The fatal check guards the dereferences below; a missing row ends the whole test, and
        // the rows after it go unchecked.
        ASSERT_NE(got, nullptr) << e.id;
        EXPECT_EQ(got->style, e.style) << e.id;
        EXPECT_EQ(got->ref_id, e.ref_id) << e.id;
    }
}

// The attribute row as stored. Its style and ref are the row's own columns: attribute 120 has 0
// and 0 here, but 0x0008 and 5 in StyleCase, where they come from syntax 24.
struct AttrCase {
    uint32_t id;
    const char* name;
    uint32_t syntax;
    uint32_t style;
    uint32_t ref;
};

// Names are no key to this table: 89 and 323 are both "name", and 42 and 380 are both
// "deletedDNDBIDs" with different syntaxes and references. 377 "ID" and 465 "id" differ only in
// case. A reference can point at another attribute, as count (375) does at 376, the counted array
// ACEs.
TEST(SchemaTables, AttributeRows) {
    const auto& s = schema();
    const AttrCase cases[] = {
        {1, "abbr", 0, 0, 0},
        {3, "addedAgentDBIDs", 36, 2, 11},
        {24, "changedAgentLogins", 38, 4, 14},
        {34, "DBID", 3, 0, 0},
        {42, "deletedDNDBIDs", 36, 8, 64},
        {380, "deletedDNDBIDs", 109, 8, 164},
        {56, "deltaGroup", 31, 4, 0},
        {89, "name", 0, 0, 0},
        {323, "name", 0, 0, 0},
        {120, "type", 24, 0, 0},
        {375, "count", 1, 16, 376},
        {377, "ID", 55, 0, 0},
        {465, "id", 0, 0, 0},
        {394, "timoutLocal", 1, 0, 0},
        {434, "packageStatus", 134, 0, 0},
        {508, "deletedRoleMembers", 152, 8, 506},
        {514, "PasswordUpdatingDate", 3, 0, 0},
    };
    for (const AttrCase& c : cases) {
        const cfglib_attribute* a = s.get_attribute(c.id);
        ASSERT_NE(a, nullptr) << c.id;
        // The comparison is letter for letter, so a spelling such as "timoutLocal" is part of the
        // expected data and must not be tidied on one side only.
        EXPECT_EQ(text(a->name), c.name) << c.id;
        EXPECT_EQ(a->syntax_id, c.syntax) << c.id;
        EXPECT_EQ(a->style, c.style) << c.id;
        EXPECT_EQ(a->ref_id, c.ref) << c.id;
    }
}

TEST(SchemaTables, ErrorRows) {
    const auto& s = schema();
    const cfglib_error* ok = s.get_error(0);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(text(ok->name), "CFGNoError");
    EXPECT_EQ(text(ok->description), "Success");

    const cfglib_error* proto = s.get_error(2);
    ASSERT_NE(proto, nullptr);
    EXPECT_EQ(text(proto->name), "CFGWrongProtocol");
    // The blank at the end belongs to the stored text, and the comparison would fail without it.
    EXPECT_EQ(text(proto->description),
              "Your application cannot connect to Configuration Server because it is "
              "using a wrong communication protocol. ");
    EXPECT_EQ(proto->error_log_id, 3001u);

    const cfglib_error* db = s.get_error(5);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(text(db->description), "The link to the Configuration Database is not available. ");
    EXPECT_EQ(db->error_log_id, 7000u);

    const cfglib_error* missing = s.get_error(10);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(text(missing->name), "CFGObjectNotFound");
    EXPECT_EQ(missing->error_log_id, 6044u);

    // 14 and 17 share one text; 20 and 23 to 27 "Compatibility error."
    EXPECT_EQ(text(s.get_error(14)->description), text(s.get_error(17)->description));
    EXPECT_EQ(text(s.get_error(24)->description), "Compatibility error.");
    EXPECT_EQ(s.get_error(24)->error_log_id, 6081u);

    // The last row counts as an ordinary one: it is the 43rd, with id 42, and its description
    // merely repeats its name.
    const cfglib_error* last = s.get_error(42);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(text(last->name), "CFGMaxErrorType");
    EXPECT_EQ(text(last->description), "CFGMaxErrorType");

    // The class and level are checked on every row, not on a sample, so the first error given a
    // nonzero value fails here with its id in the output.
    T::error_table::TNode* cursor = nullptr;
    for (const cfglib_error* e = s.get_error(cursor); e; e = s.get_error(cursor)) {
        EXPECT_EQ(e->error_class, 0) << e->id;
        EXPECT_EQ(e->error_level, 0) << e->id;
    }
}

// Filter names repeat as well (69 and 71 are both "type"), so rows are found by id. The syntax ids
// belong to the same numbering as those of the attributes: 3, used by the dbid filters, is also
// the syntax of the attribute DBID.
TEST(SchemaTables, FilterRows) {
    const auto& s = schema();
    struct Case {
        uint32_t id;
        const char* name;
        uint32_t syntax;
    } const cases[] = {
        {1, "account_dbid", 3}, {7, "association", 0}, {34, "zerrin_dbid", 3}, {69, "type", 1},
        {71, "type", 1},        {79, "is_primary", 1}, {81, "port_number", 0}, {112, "rbac_app_ns", 0},
    };
    for (const Case& c : cases) {
        const cfglib_filter* f = s.get_filter(c.id);
        ASSERT_NE(f, nullptr) << c.id;
        EXPECT_EQ(text(f->name), c.name) << c.id;
        EXPECT_EQ(f->syntax_id, c.syntax) << c.id;
        EXPECT_EQ(f->link_class_id, 0u);
        EXPECT_EQ(f->link_attr_id, 0u);
    }
}

// Copies the parameter list in stored order so that tests can index it and compare it whole. The
// message must not be null, since it is dereferenced at once; callers pass ids they expect to
// exist.
std::vector<cfglib_messageparam> params(const cfglib_message* m) {
    std::vector<cfglib_messageparam> out;
    for (auto* n = m->params.get_first_node(); n; n = m->params.get_next_node(n))
        out.push_back(n->Value);
    return out;
}

TEST(SchemaTables, MessageAttributesAndMessages) {
    const auto& s = schema();
    ASSERT_NE(s.get_messageattribute(72), nullptr);
    EXPECT_EQ(text(s.get_messageattribute(72)->name), "SATRCFG_MASKED_KERBEROS_TICKET");
    // Syntax 18 has no reference of its own, while syntax 17 refers to 1010. A parameter that uses
    // attribute 9 can supply the missing reference itself, as info[3] does below with ref_id 10.
    EXPECT_EQ(s.get_messageattribute(9)->syntax_id, 18u);
    EXPECT_EQ(s.get_messageattribute(27)->syntax_id, 17u);
    EXPECT_EQ(text(s.get_messageattribute(34)->name), "IATRCFG_CFGSERVERDBID");

    const cfglib_message* reg = s.get_message(19);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(text(reg->name), "MSGCFG_CLIENTREGISTERED");
    EXPECT_EQ(reg->event_type, 12u);
    std::vector<uint32_t> attrs;
    for (const auto& p : params(reg)) {
        attrs.push_back(p.attr_id);
        EXPECT_EQ(p.style, 2u);
        EXPECT_EQ(p.ref_id, 0u);
    }
    // Comparing whole vectors fixes the number of parameters, 14, and their order as well as their
    // ids.
    EXPECT_EQ(attrs, (std::vector<uint32_t>{2, 22, 1, 36, 45, 41, 34, 35, 21, 48, 39, 67, 70, 71}));

    // One parameter in either direction.
    auto single = [&](uint32_t id, uint32_t style) {
        std::vector<cfglib_messageparam> p = params(s.get_message(id));
        // A fatal check leaves only this lambda: a wrong size skips the indexing below, but the
        // test carries on with the next call.
        ASSERT_EQ(p.size(), 1u) << id;
        EXPECT_EQ(p[0].attr_id, 2u);
        EXPECT_EQ(p[0].style, style) << id;
    };
    single(38, 1); // MSGCFG_GETOPERATIONALMODE
    single(42, 2); // MSGCFG_ENDHISTORYLOG
    EXPECT_EQ(s.get_message(38)->event_type, 13u);

    // The object parameter: whole objects, several, principal value.
    std::vector<cfglib_messageparam> info = params(s.get_message(17));
    // Styles are sums of bits, with the direction in the lowest two: 130 is 128 + 2, 270 is 256 +
    // 8 + 4 + 2, 1026 is 1024 + 2 and 2050 is 2048 + 2. The reference of info[3], 10, equals the
    // attribute id of info[1].
    ASSERT_EQ(info.size(), 6u);
    EXPECT_EQ(info[1].attr_id, 10u);
    EXPECT_EQ(info[1].style, 130u);
    EXPECT_EQ(info[3].attr_id, 9u);
    EXPECT_EQ(info[3].style, 270u);
    EXPECT_EQ(info[3].ref_id, 10u);
    EXPECT_EQ(info[4].style, 1026u);
    EXPECT_EQ(info[5].style, 2050u);
    // A client message carrying a delta record.
    std::vector<cfglib_messageparam> change = params(s.get_message(8));
    ASSERT_EQ(change.size(), 3u);
    EXPECT_EQ(change[0].style, 1u);
    // 65 is 64 + 1: the direction bit is 1 here because the client sends this message, against 2
    // in the one above.
    EXPECT_EQ(change[2].style, 65u);
    EXPECT_EQ(change[2].ref_id, 10u);

    // Several messages share event type 3, so an event type does not identify a message.
    for (uint32_t id : {14u, 74u, 101u})
        EXPECT_EQ(s.get_message(id)->event_type, 3u) << id;
    EXPECT_EQ(params(s.get_message(101)).back().style, 514u);
    EXPECT_EQ(text(s.get_message(99)->name), "MSGCFG_ROUTETABLEUPDATED");

    // Every first parameter is the request id; client messages carry 13.
    T::message_table::TNode* cursor = nullptr;
    for (const cfglib_message* m = s.get_message(cursor); m; m = s.get_message(cursor)) {
        std::vector<cfglib_messageparam> p = params(m);
        ASSERT_FALSE(p.empty()) << m->id;
        EXPECT_EQ(p[0].attr_id, 2u) << m->id;
        // Event type 13 decides the direction bit, 1 for client messages and 2 for the rest. The
        // first parameter carries that bit and nothing else; the others may add flags, so they are
        // masked with 3, which also catches a parameter with both bits set.
        const uint32_t plain = m->event_type == 13 ? 1u : 2u;
        EXPECT_EQ(p[0].style, plain) << m->id;
        for (const auto& q : p) {
            EXPECT_EQ(q.style & 3u, plain) << m->id;
            // Ties the two tables together: a parameter naming an id without a row, such as the
            // gap 33, would fail here.
            EXPECT_NE(s.get_messageattribute(q.attr_id), nullptr) << m->id << " " << q.attr_id;
        }
    }
}

// Copies values and names in stored order. Like params(), it needs a non-null argument.
std::vector<std::pair<uint32_t, std::string>> pairs(const cfglib_enumerator* e) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (auto* n = e->enum_pairs.get_first_node(); n; n = e->enum_pairs.get_next_node(n))
        out.emplace_back(n->Value.id, text(n->Value.name));
    return out;
}

// When a value is added twice, the first pair stays and the later one is not stored. The order in
// which pairs are added therefore decides which name a value gets, and count() gives the number of
// distinct values.
TEST(SchemaTables, EnumerationsKeepTheFirstPairOfAValue) {
    const auto& s = schema();
    const cfglib_enumerator* ivr = s.get_enumerator(24);
    ASSERT_NE(ivr, nullptr);
    EXPECT_EQ(text(ivr->name), "CfgIVRType");
    EXPECT_EQ(ivr->enum_pairs.count(), 23);
    EXPECT_EQ(text(ivr->get_pair(2)->name), "WVRForAIX");
    EXPECT_EQ(text(ivr->get_pair(13)->name), "IntervoiceBrite");
    EXPECT_EQ(text(ivr->get_pair(16)->name), "WVRForWindows");
    EXPECT_EQ(text(ivr->get_pair(17)->name), "VantrelVoicePlatform");
    // Goes through the stored pairs instead of asking get_pair, because a lookup by value could
    // return the first name even if a second pair were still in the list behind it.
    for (const auto& p : pairs(ivr))
        for (const char* dropped : {"DirectTalk6000", "Intervoice", "DirectTalkNT", "FerravoxBrenlo"})
            EXPECT_NE(p.second, dropped);

    const cfglib_enumerator* route = s.get_enumerator(4);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->enum_pairs.count(), 27);
    EXPECT_EQ(text(route->get_pair(22)->name), "XRouteTypeDirectDigits");

    EXPECT_EQ(s.get_enumerator(1)->enum_pairs.count(), 83);  // switch types, value 7 twice
    EXPECT_EQ(s.get_enumerator(6)->enum_pairs.count(), 197); // application types
    EXPECT_EQ(s.get_enumerator(26)->enum_pairs.count(), 17); // solution types
}

TEST(SchemaTables, EnumerationValues) {
    const auto& s = schema();
    const cfglib_enumerator* calls = s.get_enumerator(18);
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(text(calls->name), "QormCallState");
    EXPECT_EQ(calls->enum_pairs.count(), 39);
    // Values 0 to 53 are 54 numbers; without these 15 gaps they leave the 39 pairs counted above.
    for (uint32_t gap : {1u, 2u, 5u, 18u, 19u, 20u, 22u, 23u, 24u, 25u, 29u, 30u, 31u, 49u, 50u})
        EXPECT_EQ(calls->get_pair(gap), nullptr) << gap;
    EXPECT_EQ(text(calls->get_pair(0)->name), "Ok");
    EXPECT_EQ(text(calls->get_pair(3)->name), "General Error");
    EXPECT_EQ(text(calls->get_pair(53)->name), "Wrong number");

    // Pairs are found by value, not by position: the 23 pairs start at 100 and end at 1000, and
    // asking for 0 gives null instead of the first pair.
    std::vector<std::pair<uint32_t, std::string>> media = pairs(s.get_enumerator(52));
    ASSERT_EQ(media.size(), 23u);
    EXPECT_EQ(media.front(), (std::pair<uint32_t, std::string>{100, "MediaVoice"}));
    EXPECT_EQ(media.back(), (std::pair<uint32_t, std::string>{1000, "MediaCustom0"}));
    EXPECT_EQ(s.get_enumerator(52)->get_pair(0), nullptr);

    std::vector<uint32_t> trans;
    for (const auto& p : pairs(s.get_enumerator(25)))
        trans.push_back(p.first);
    EXPECT_EQ(trans, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 16, 17, 18, 19, 20, 21, 22}));

    // Value 0 has no common name across enumerations, so code cannot take it to mean "unknown"
    // everywhere. Names are free text too: some contain blanks or slashes.
    EXPECT_EQ(text(s.get_enumerator(0)->get_pair(0)->name), "Unknown");
    EXPECT_EQ(text(s.get_enumerator(21)->get_pair(0)->name), "NoDialMode");
    EXPECT_EQ(text(s.get_enumerator(3)->get_pair(0)->name), "NoTarget");
    EXPECT_EQ(text(s.get_enumerator(17)->get_pair(28)->name), "MediaRefference");
    EXPECT_EQ(text(s.get_enumerator(2)->get_pair(24)->name), "CallBridge/ACL ISDN S0 ISO");
    EXPECT_EQ(text(s.get_enumerator(11)->get_pair(9)->name), "OS/2");
    EXPECT_EQ(text(s.get_enumerator(32)->get_pair(50)->name), "RouteTableUpdated");
    EXPECT_EQ(s.get_enumerator(32)->get_pair(32), nullptr);
    EXPECT_EQ(s.get_enumerator(28)->enum_pairs.count(), 45);
    EXPECT_EQ(text(s.get_enumerator(28)->get_pair(44)->name), "PersonLastLogin");
    EXPECT_EQ(text(s.get_enumerator(51)->get_pair(101)->name), "MediaType");

    T::enumerator_table::TNode* cursor = nullptr;
    for (const cfglib_enumerator* e = s.get_enumerator(cursor); e; e = s.get_enumerator(cursor))
        for (auto* n = e->enum_pairs.get_first_node(); n; n = e->enum_pairs.get_next_node(n))
            EXPECT_EQ(n->Value.style, 0u) << e->id;
}

// Guards the types looked up by number: each must exist and have a name that is not empty.
TEST(SchemaTables, ApplicationTypesOfKnownRolesAreNamed) {
    const cfglib_enumerator* apps = schema().get_enumerator(6);
    ASSERT_NE(apps, nullptr);
    EXPECT_EQ(text(apps->name), "CfgAppType");
    for (uint32_t role : {42u, 43u, 101u}) {
        ASSERT_NE(apps->get_pair(role), nullptr);
        EXPECT_FALSE(apps->get_pair(role)->name.IsEmpty());
    }
    // Names are unique, so a search by name finds the one value.
    std::vector<std::pair<uint32_t, std::string>> all = pairs(apps);
    // Starting k at i + 1 compares each two names once, about 19,300 comparisons for the 197
    // types.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t k = i + 1; k < all.size(); ++k)
            EXPECT_NE(all[i].second, all[k].second);
}

} // namespace

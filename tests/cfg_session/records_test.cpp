// Requests and their answers, the manager's texts and parameter lists, and
// the session's locale events, without a server.
#include "session_testing.h"

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_requests.h"
#include "cfg/schema/cfg_locale.h"

using namespace sessiontest;

namespace {

// Feeds hand-built events and texts to the client's request, manager, locale and version code and
// checks the state they leave, with no connection involved. Recorder appends one letter per
// callback, so its string shows which calls a request made and in what order. The locale tests
// share the process-wide library instance: they empty its locale list first, apply events through
// a handler, then empty the list again and destroy the instance.
struct Recorder : cfg_request_callback {
    std::string calls;
    void on_data(CfgEvent&) override { calls += "d"; }
    void on_error(CfgEvent&) override { calls += "e"; }
    void on_request_complete(CfgEvent&) override { calls += "r"; }
    void on_complete(CfgEvent&) override { calls += "c"; }
    bool is_completed() override { return false; }
};

} // namespace

TEST(ClientRequest, AnswersMoveTheAtomAndTellTheCallback) {
    struct Case {
        int type;
        bool own_id;
        cfg_request_state_t state;
        const char* calls;
    } cases[] = {
        {CFGObjectInfo, true, CRS_SENT, "d"},           // one part of a longer answer
        {CFGEndObjectList, true, CRS_COMPLETED, "dr"}, // the part that completes it
        {CFGError, true, CRS_ERROR, "e"},
        {CFGServerDisconnected, false, CRS_ERROR, ""},  // a loss fails it silently
        {CFGObjectInfo, false, CRS_SENT, ""},           // someone else's answer
    };
    // For the part that completes the answer, on_data runs before on_request_complete; on_complete
    // is not called in any of the rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Recorder rec;
        auto* m = new msg_getobjectinfo();
        cfg_client_request request(m, &rec);
        ASSERT_GT(m->get_request_id(), 0);
        // No session sends this message, so the sent state in which an answer is expected is set
        // by hand.
        request.get_atom(m->get_request_id())->state = CRS_SENT;
        cfg_event e(c.type, 1);
        e.event.cfgRequestID = c.own_id ? m->get_request_id() : m->get_request_id() + 1000;
        // The result is 0 even for another request's answer, so only the state and the calls tell
        // whether the event matched.
        EXPECT_EQ(0, request.process_response(e.event));
        EXPECT_EQ(c.state, request.get_state());
        EXPECT_EQ(c.calls, rec.calls);
    }
    cfg_client_request empty;
    EXPECT_EQ(CFGWrongAPIParameters, empty.add_message(nullptr));
}

TEST(ClientRequest, RequestIdsFollowOneCounter) {
    auto* a = new msg_getschemainfo();
    auto* b = new msg_getschemainfo();
    cfg_client_request ra(a, nullptr), rb(b, nullptr);
    EXPECT_EQ(a->get_request_id() + 1, b->get_request_id());
}

TEST(Manager, ProtocolTextsAndParameterLists) {
    // The id is the third number times 100 plus the fourth: 3 * 100 + 79 gives 379.
    EXPECT_STREQ("CfgProtocol 5.1.3.79", cfg_connection_manager::get_protocol_str(379).CStr());
    EXPECT_STREQ("CfgProtocol 5.1.3.54", cfg_connection_manager::get_protocol_str(354).CStr());
    struct Case {
        const char* text;
        uint32_t id;
    } cases[] = {{"CfgProtocol 5.1.3.79", 379}, {"x CfgProtocol 5.1.3.63 y", 363}, {"CfgProtocol 5.1.", 0},
                 {"CfgProtocol 5.1.3", 300},    {"5.1.3.79", 0}};
    // The protocol text is also found inside a longer one, and a missing last number counts as 0,
    // giving 300; without the leading word or the third number the id is 0.
    for (const Case& c : cases)
        EXPECT_EQ(c.id, cfg_connection_manager::get_protocol_id(c.text)) << c.text;
    EXPECT_EQ(nullptr, cfg_connection_manager::get_parameters_list(""));
    XKVList* l = cfg_connection_manager::get_parameters_list("tls=1;tls-mutual");
    ASSERT_NE(nullptr, l);
    int rc = 0;
    // A name without an equals sign gets the value 1.
    EXPECT_STREQ("1", XKVListGetStringValue(l, "tls-mutual", &rc));
    XKVListFree(l);
}

TEST(Locales, ALocaleReplacesOnlyTheOneOfItsId) {
    cfg_locale_manager& locales = cfg_lib_manager::instance()->get_locale_manager();
    while (locales.locale_count())
        locales.remove_locale(0);
    locales.set_locale(new cfg_locale(7));
    cfg_connection_handler h;
    auto* description = cfg_type_processor<cfg_server_schema>::alloc(nullptr, __alloc_control_data(false, false));
    // Starts with id 0; the handler gives it the id from the event's cfgObjectType, 9.
    description->locale = new cfg_locale(0);
    cfg_event e(CFGLocaleInfo, 1);
    e.event.cfgObjectType = 9;
    e.event.cfgObject = description;
    h.on_locale_info(e.event);
    EXPECT_EQ(nullptr, e.event.cfgObject);
    // Locale 7 stays beside the new locale 9.
    ASSERT_EQ(2, locales.locale_count());
    EXPECT_NE(nullptr, locales.get_locale(7));
    EXPECT_EQ(9u, locales.get_locale(9)->get_locale_id());
    while (locales.locale_count())
        locales.remove_locale(0);
    cfg_lib_manager::destroy_instance();
}

TEST(ProductVersion, PiecesAndComparison) {
    cfg_product_version v("7.6.100.2");
    v.str_version = "5.1.3";
    v.parse();
    // Three pieces: the index keeps its value.
    EXPECT_EQ(5, v.get_major_version());
    EXPECT_EQ(3, v.get_build_version());
    EXPECT_EQ(2, v.get_build_index());
    v.str_version = std::string(65, '1').c_str();
    v.parse();
    // A text of 65 characters leaves the earlier result alone, so the major version is still the 5
    // from 5.1.3.
    EXPECT_EQ(5, v.get_major_version());
    // Pieces compare as numbers: 100 is above 99, while as text it would sort below.
    EXPECT_GT(cfg_product_version("7.6.100.2").compare(cfg_product_version("7.6.99.15")), 0);
}

TEST(Locales, ChangesApplyToTheHeldLocale) {
    cfg_locale_manager& locales = cfg_lib_manager::instance()->get_locale_manager();
    while (locales.locale_count())
        locales.remove_locale(0);
    locales.set_locale(new cfg_locale(7));
    cfg_connection_handler h;
    struct Case {
        int32_t action;
        uint32_t pair;
        const char* name;
        const char* expected; // the pair's name afterwards, NULL: no pair
    } cases[] = {
        {2, 4, "ignored", nullptr}, // a change of a missing pair adds nothing
        {1, 4, "four", "four"},     // an addition creates the enumerator too
        {2, 4, "renamed", "renamed"},
        {3, 4, nullptr, nullptr},   // the last pair goes, and its enumerator
    };
    // The rows act on the same locale 7 and build on one another, so their order matters: the
    // rename needs the pair that the addition made.
    for (const Case& c : cases) {
        cfg_event e(CFGLocaleChanged, 1);
        // For a change the event carries the locale id here, the action in cfgErrorCode, the
        // enumerator id in cfgObjectCount, the pair id behind cfgObject and the name in
        // cfgDescription.
        e.event.cfgObjectType = 7;
        e.event.cfgErrorCode = (CfgErrorCode)c.action;
        e.event.cfgObjectCount = 5;
        e.event.cfgObject = cfg_new_word(c.pair);
        e.event.cfgDescription = c.name ? StringCreate(c.name) : nullptr;
        e.event.cfgExtraInfo3 = 8;
        h.on_locale_changed(e.event);
        const char* name = locales.get_locale(7)->get_pair_name(5, 4);
        if (c.expected) {
            EXPECT_STREQ(c.expected, name) << c.action;
        } else {
            EXPECT_EQ(nullptr, name) << c.action;
        }
    }
    EXPECT_EQ(nullptr, locales.get_locale(7)->get_enumerator(5));
    while (locales.locale_count())
        locales.remove_locale(0);
    // The locales reference belongs to this instance and must not be used after it.
    cfg_lib_manager::destroy_instance();
}

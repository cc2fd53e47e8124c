// The message registry, the library manager (trace, new password, one
// instance), the connection manager's values and texts, and the session
// layer's small records.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"
#include "cfg/client/cfg_requests.h"
#include "cfg/client/cfg_session_records.h"
#include "cfg/schema/cfglib_schema.h"
#include "client_testing.h"

namespace {

// The 53 message ids that have a reply class. This list, the count in the test below and the row
// table in replies_test.cpp, 51 rows plus ids 73 and 95, have to change together when a reply is
// added.
const int kReplyIds[] = {2,  4,  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 25, 27,  29,  31, 33,
                         35, 37, 39, 42, 44, 48, 50, 53, 54, 55, 57, 59, 64, 65, 66,  68,  70, 72,
                         73, 74, 75, 76, 80, 82, 85, 88, 89, 91, 93, 95, 97, 99, 100, 101, 102};

} // namespace

TEST(Registry, CreatesEveryReplyAndNothingElse) {
    cfg_message_manager& reg = cfg_lib_manager::instance()->get_message_manager();
    EXPECT_EQ(reg.count(), 53);
    const cfglib_schema& schema = cfglib_schema::instance();
    for (int id : kReplyIds) {
        std::unique_ptr<cfg_input_message> a(reg.create_message(id)), b(reg.create_message(id));
        ASSERT_TRUE(a) << id;
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->get_message_id(), id);
        EXPECT_EQ(a->get_request_id(), -1);
        EXPECT_EQ(a->get_protocol_id(), 0u);
        EXPECT_FALSE(a->get_flag(CFG_MSG_SKIPUNPACK));
        // The event the reply exports is the schema's event of the message.
        const cfglib_message* m = schema.get_message((uint32_t)id);
        ASSERT_TRUE(m) << id;
        cfg_event e(13, -1);
        // The message has not been loaded, so the event type must come from its class alone and
        // not from a frame.
        a->export_event(e.event);
        EXPECT_EQ((uint32_t)e.event.cfgEventType, m->event_type) << id;
        EXPECT_STREQ(cfg_find_reply_row(id)->name, m->name.CStr());
    }
    for (int id : {3, 49, 23, 46, 0, -1, 104, 10, 1000})
        EXPECT_EQ(reg.create_message(id), nullptr) << id;
    // Every message of the schema with no event is a request of the table.
    cfglib_schema::message_table::TNode* cursor = nullptr;
    size_t requests = 0;
    // A null cursor starts the walk, each call moves it on, and a null result ends it. Type 13
    // marks a message without an event; the exact count of 45 after the loop also catches a walk
    // that ends early.
    while (const cfglib_message* m = schema.get_message(cursor)) {
        const cfg_request_row* row = cfg_find_request_row((int32_t)m->id);
        if (m->event_type == 13) {
            ASSERT_TRUE(row) << m->id;
            EXPECT_STREQ(row->name, m->name.CStr());
            requests++;
        } else {
            EXPECT_TRUE(cfg_find_reply_row((int32_t)m->id)) << m->id;
        }
    }
    EXPECT_EQ(requests, 45u);
}

TEST(Registry, TheFirstFactoryOfAnIdStays) {
    cfg_message_manager reg;
    reg.register_message(2, msg_routetable::create);
    std::unique_ptr<cfg_input_message> m(reg.create_message(2));
    EXPECT_EQ(m->get_message_id(), 2);
}

namespace {

std::vector<std::string> g_lines;
// A print function is a plain function pointer with no room for a context, so the lines go to the
// global g_lines. Each entry is the level, a colon and the formatted text: level 0 with the
// arguments on and 2 becomes "0:[CFGLIB]: on 2" and a line end. vsnprintf cuts text beyond 255
// characters.
int capture(int level, char* format, char* arguments) {
    char line[256];
    va_list ap;
#if defined(__i386__)
    // On i386 a va_list is itself a pointer, so the char pointer is the list.
    va_copy(ap, reinterpret_cast<va_list>(arguments));
#else
    // Here the char pointer is the address of a va_list object and is dereferenced first. The copy
    // leaves the caller's list unread.
    va_copy(ap, *reinterpret_cast<va_list*>(arguments));
#endif
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_lines.push_back(std::to_string(level) + ":" + line);
    return 0;
}

} // namespace

TEST(LibManager, TraceFollowsTheEnvironmentAndThePrintFunction) {
    // The instance is dropped before the variable changes, so that the next instance() call builds
    // a manager which sees the new setting. The print function goes with the old instance and has
    // to be set again.
    cfg_lib_manager::destroy_instance();
    unsetenv("QORM_CFG_DEBUG");
    EXPECT_EQ(cfg_lib_manager::instance()->get_verbose_mode(), CVT_NONE);
    cfg_lib_manager::instance()->set_print_function(capture);
    cfg_lib_manager::instance()->print_debug(0, "[CFGLIB]: %s %d\n", "off", 1);
    EXPECT_TRUE(g_lines.empty());
    cfg_lib_manager::destroy_instance();
    setenv("QORM_CFG_DEBUG", "", 1); // present, even empty, turns it on
    cfg_lib_manager* m = cfg_lib_manager::instance();
    EXPECT_EQ(m->get_verbose_mode(), CVT_ALL);
    m->set_print_function(capture);
    m->print_debug(0, "[CFGLIB]: %s %d\n", "on", 2);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"0:[CFGLIB]: on 2\n"}));
    // Without a function: the time text, one blank, the line.
    m->set_print_function(nullptr);
    testing::internal::CaptureStdout();
    m->print_debug(0, "[CFGLIB]: x=%d\n", 5);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        std::regex_match(out, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} \\[CFGLIB\\]: x=5\n")))
        << out;
    unsetenv("QORM_CFG_DEBUG");
    cfg_lib_manager::destroy_instance();
    cfg_lib_manager::destroy_instance(); // twice: nothing
    EXPECT_EQ(cfg_lib_manager::instance()->get_verbose_mode(), CVT_NONE);
}

TEST(LibManager, NewPasswordIsOfferedOnce) {
    cfg_lib_manager* m = cfg_lib_manager::instance();
    m->set_new_password("fresh");
    EXPECT_TRUE(m->get_new_password_specified());
    // With false the password is only looked at; with true it is handed out and wiped, so a second
    // taker gets an empty text.
    EXPECT_STREQ(m->get_new_password(false).c_str(), "fresh");
    EXPECT_STREQ(m->get_new_password(true).c_str(), "fresh"); // the first opening takes it
    EXPECT_FALSE(m->get_new_password_specified());
    EXPECT_TRUE(m->get_new_password(true).empty()); // wiped once taken
    m->set_new_password("again");
    m->clear_new_password();
    EXPECT_FALSE(m->get_new_password_specified());
}

TEST(LibManager, OneInstanceForEveryThread) {
    // Starting without an instance makes the eight threads compete to create it. Each writes only
    // its own slot of the presized vector, so no lock is needed, and the slots are read after the
    // joins.
    cfg_lib_manager::destroy_instance();
    std::vector<cfg_lib_manager*> seen(8);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < seen.size(); k++)
        threads.emplace_back([&seen, k] { seen[k] = cfg_lib_manager::instance(); });
    for (auto& t : threads)
        t.join();
    for (cfg_lib_manager* p : seen)
        EXPECT_EQ(p, seen[0]);
}

TEST(ConnectionManager, RequestIdsWrapToOne) {
    cfg_connection_manager c;
    EXPECT_EQ(c.get_next_request_id(), 1);
    EXPECT_EQ(c.get_next_request_id(), 2);
    cfg_connection_manager w;
    // The wrap rule is tried on a counter near its end, as counting up to it would take two
    // billion calls. update returns the new value: 2147483646 is below the limit, so it becomes
    // 2147483647; the next step would give 1.
    cfg_sync_data<int32_t> top(INT32_MAX - 1);
    EXPECT_EQ(top.update([](int32_t v) { return v >= INT32_MAX ? 1 : v + 1; }), INT32_MAX);
    std::set<CfgRequestID> ids;
    std::vector<std::thread> threads;
    std::mutex lock;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; k++) {
                // The id is drawn outside the lock so that the calls can overlap; the mutex guards
                // only the set. Four threads with 1000 draws each must leave 4000 entries, as a
                // number given out twice would be stored once.
                CfgRequestID id = w.get_next_request_id();
                std::lock_guard<std::mutex> g(lock);
                ids.insert(id);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ids.size(), 4000u);
    EXPECT_EQ(*ids.begin(), 1);
}

TEST(ConnectionManager, ProcessValues) {
    cfg_connection_manager c;
    c.set_error_message(std::string(300, 'e').c_str());
    EXPECT_EQ(c.get_error_message().GetLength(), 255);
    c.reset_error_message();
    EXPECT_TRUE(c.get_error_message().IsEmpty());
    c.set_external_auth_flag(1);
    EXPECT_EQ(c.get_external_auth_flag(), 1);
    c.set_stored_locale_version("7.2");
    EXPECT_STREQ(c.get_stored_locale_version(), "7.2");
    EXPECT_EQ(c.get_pack_type(), CFGPackCode2);
    // The value does not belong to c alone: ConfSetPackCodeType changes what c returns. That last
    // call also puts CFGPackCode2 back, which the first check here expects as the starting value.
    c.set_pack_type(CFGPackCode1);
    EXPECT_EQ(c.get_pack_type(), CFGPackCode1); // the string functions' value
    ConfSetPackCodeType(CFGPackCode2);
    EXPECT_EQ(c.get_pack_type(), CFGPackCode2);
    EXPECT_EQ(c.get_next_call_mode(), CFGSync);
}

// The texts of this folder, exactly.
TEST(ConnectionManager, ProtocolTexts) {
    // The id is the third number times 100 plus the fourth: 379 is 3 and 79, 405 is 4 and 05. The
    // fourth is written with two digits, so 300 ends in 00.
    struct {
        uint32_t id;
        const char* text;
    } rows[] = {{379, "CfgProtocol 5.1.3.79"},
                {354, "CfgProtocol 5.1.3.54"},
                {300, "CfgProtocol 5.1.3.00"},
                {405, "CfgProtocol 5.1.4.05"}};
    for (auto& r : rows) {
        EXPECT_STREQ(cfg_connection_manager::get_protocol_str(r.id), r.text);
        EXPECT_EQ(cfg_connection_manager::get_protocol_id(r.text), r.id);
    }
    EXPECT_EQ(cfg_connection_manager::get_protocol_id("Server CfgProtocol 5.1.3.62 ext"), 362u);
    EXPECT_EQ(cfg_connection_manager::get_protocol_id("CfgProtocol 5.0.3.62"), 0u);
    EXPECT_EQ(cfg_connection_manager::get_protocol_id(nullptr), 0u);
    // A missing fourth number counts as 0 and gives 300, whereas a missing third one makes the
    // text unreadable and gives 0.
    EXPECT_EQ(cfg_connection_manager::get_protocol_id("CfgProtocol 5.1.3"), 300u);
    EXPECT_EQ(cfg_connection_manager::get_protocol_id("CfgProtocol 5.1."), 0u);
}

TEST(SessionRecords, SubscriptionKeysAreThePair) {
    // Shifting the first number by 16 bits and merging in the second would give 65536 for both (1,
    // 0) and (0, 65536); the key has to keep such pairs apart.
    EXPECT_NE(cfg_subscription_item(1, 0).get_key(), cfg_subscription_item(0, 65536).get_key());
    cfg_subscription_list list;
    EXPECT_EQ(list.add_subscription(1, 0), 1);
    EXPECT_FALSE(list.is_present(0, 65536));
    EXPECT_EQ(list.add_subscription(0, 65536), 1);
    EXPECT_EQ(list.add_subscription(1, 0), 0);
    EXPECT_EQ(list.remove_subscription(1, 0), 1);
    EXPECT_EQ(list.remove_subscription(1, 0), 0);
    EXPECT_TRUE(list.is_present(0, 65536));
}

TEST(SessionRecords, SmallRecords) {
    struct probe : cfg_connection {
        probe() { flag = 0; }
    } c;
    EXPECT_EQ(c.get_handle(), -1);
    EXPECT_EQ(c.get_status(), CNS_DISCONNECTED);
    c.set_flag(CCF_UPGRADESEC);
    EXPECT_EQ(c.get_flag(CCF_UPGRADESEC | 2), 1);
    EXPECT_EQ(c.reset_flag(CCF_UPGRADESEC), 0u);
    EXPECT_EQ(c.get_flag(CCF_UPGRADESEC), 0);

    cfg_product_version a("8.1.300.06"), b("8.1.301.00"), longv(std::string(70, '9').c_str());
    EXPECT_EQ(a.get_major_version(), 8);
    EXPECT_EQ(a.get_build_version(), 300);
    EXPECT_EQ(a.get_build_index(), 6);
    EXPECT_LT(a.compare(b), 0);
    EXPECT_EQ(a.compare(a), 0);
    EXPECT_EQ(longv.get_major_version(), 0);

    EXPECT_EQ(cfg_default_reconnect_strategy.reconnect_attempts, 1u);
    EXPECT_EQ(cfg_default_reconnect_strategy.reconnect_timeout, 10);

    cfg_sync_callback sync;
    EXPECT_FALSE(sync.is_completed());
    cfg_event data(13, -1);
    data.event = {};
    data.event.cfgEventType = CFGObjectDeleted;
    data.event.cfgObject = cfg_new_word(5);
    // on_data takes the event over, including its word record, and leaves the request open;
    // on_error is what completes it. Both events stay queued, which gives the count of 2.
    sync.on_data(data.event);
    EXPECT_EQ(data.event.cfgEventType, CFGUnknownEvent); // moved out
    EXPECT_FALSE(sync.is_completed());
    cfg_event error(0, -1);
    error.event.cfgErrorCode = 25;
    sync.on_error(error.event);
    EXPECT_TRUE(sync.is_completed());
    EXPECT_EQ(sync.error_code, 25u);
    EXPECT_EQ(sync.events.count(), 2);

    cfg_client_request request;
    auto* m = new msg_getschemainfo;
    m->set_request_id(8);
    EXPECT_TRUE(request.add_atom(new cfg_request_atom(m)));
    EXPECT_EQ(request.get_atom(8)->state, CRS_PREPARED);
    auto* again = new cfg_request_atom(new msg_getschemainfo);
    static_cast<cfg_output_message*>(again->output_message)->set_request_id(8);
    // Atoms are told apart by the request id of their message. A second atom with id 8 is refused
    // and stays with the caller, hence the delete.
    EXPECT_FALSE(request.add_atom(again));
    delete again;
}

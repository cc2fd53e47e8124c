// Sessions against the simulator: the handshake in both call modes, old
// servers, the registration forms, refused logins.
#include "session_testing.h"

#include "cfg/client/cfg_requests.h"
#include "cfg/schema/cfg_locale.h"
#include "csim/messages.h"

using namespace sessiontest;

TEST_F(SessionTest, SynchronousSessionIsInitializedInsideConnect) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    ASSERT_EQ(CFGNoError, h->connect());
    EXPECT_EQ(CHS_INITIALIZED, h->get_status());
    EXPECT_EQ(379u, h->get_protocol_id());
    EXPECT_TRUE(h->get_flag(CHF_CLIENTREGISTERED | CHF_SCHEMAREAD | CHF_OPTIONSREAD | CHF_CLUSTERREAD));
    std::vector<uint32_t> ids = client_frames(sim);
    ASSERT_GE(ids.size(), 4u);
    // Protocol, registration, schema, then the startup objects.
    EXPECT_EQ(49u, ids[0]);
    EXPECT_EQ(3u, ids[1]);
    EXPECT_EQ(43u, ids[2]);
    EXPECT_EQ(10u, ids[3]);
    // The application saw none of the handshake's answers.
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(h, manager().get_handler(h->get_session_handle()));
}

TEST_F(SessionTest, AsynchronousSessionHandsTheRegistrationToTheApplicationFirst) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    EXPECT_NE(CHS_INITIALIZED, h->get_status());
    ASSERT_TRUE(pump([&] { return !seen().empty(); }));
    EXPECT_EQ(CFGClientRegistered, seen()[0].type);
    // Initialized once the event that completed the handshake is through.
    EXPECT_EQ(CHS_INITIALIZED, h->get_status());
    EXPECT_EQ(1u, seen().size());
    std::vector<uint32_t> ids = client_frames(sim);
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ((std::vector<uint32_t>{49, 3, 43, 10}), std::vector<uint32_t>(ids.begin(), ids.begin() + 4));
}

TEST_F(SessionTest, OldServerGetsTheOldRegistrationThenTheSchemaRequest) {
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        SCOPED_TRACE(mode);
        seen().clear();
        csim::Options o = options();
        o.handshake = csim::Handshake::OldServer;
        o.protocol = 363;
        csim::Simulator sim(o);
        sim.start();
        cfg_connection_handler* h = make(sim, mode);
        ASSERT_EQ(CFGNoError, h->connect());
        if (mode == CFGAsync) {
            ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
        }
        EXPECT_EQ(CHS_INITIALIZED, h->get_status());
        EXPECT_EQ(363u, h->get_protocol_id());
        auto all = sim.exchanges();
        const csim::Exchange* reg = first_in(all, 3);
        ASSERT_NE(nullptr, reg);
        // No ticket or client encoding for a server below 379.
        EXPECT_EQ(nullptr, reg->d.msg.find(72));
        EXPECT_EQ(nullptr, reg->d.msg.find(73));
        std::vector<uint32_t> ids = client_frames(sim);
        ASSERT_GE(ids.size(), 3u);
        EXPECT_EQ((std::vector<uint32_t>{49, 3, 43}), std::vector<uint32_t>(ids.begin(), ids.begin() + 3));
        if (mode == CFGAsync) {
            // The server's refusal reaches the application as an ordinary error.
            ASSERT_FALSE(seen().empty());
            EXPECT_EQ(CFGError, seen()[0].type);
            EXPECT_EQ(CFGUnknownMessage, seen()[0].code);
        }
        manager().destroy_handler(h);
    }
}

TEST_F(SessionTest, RegistrationFormFollowsTheServerProtocol) {
    struct Case {
        uint32_t protocol;
        bool new_password;
        uint32_t message;
        bool ticket;
    } cases[] = {
        {377, true, 103, false},
        {376, true, 3, false},
        {379, false, 3, true},
        {379, true, 103, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        csim::Options o = options();
        o.protocol = c.protocol;
        csim::Simulator sim(o);
        sim.start();
        cfg_connection_handler* h = make(sim, CFGSync, "pw", c.new_password ? "pw2" : "", c.new_password);
        ASSERT_EQ(CFGNoError, h->connect());
        auto all = sim.exchanges();
        const csim::Exchange* reg = first_in(all, c.message);
        ASSERT_NE(nullptr, reg);
        // The ticket (72) and the encoding (73) ride on the first form from 379.
        EXPECT_EQ(c.ticket, reg->d.msg.find(72) != nullptr);
        if (c.message == 3) {
            EXPECT_EQ(c.ticket, reg->d.msg.find(73) != nullptr);
        }
        EXPECT_EQ(nullptr, first_in(all, c.message == 3 ? 103 : 3));
        manager().destroy_handler(h);
    }
}

TEST_F(SessionTest, RefusedLoginEndsTheSession) {
    csim::Simulator sim(options());
    sim.world().setUser("ann", "right");
    sim.start();
    // Synchronously the code comes back from connect (the session is gone).
    cfg_connection_handler* h = make(sim, CFGSync, "wrong");
    EXPECT_EQ(CFGLoginIncorrect, h->connect());
    EXPECT_EQ(nullptr, manager().get_handler());
    // Asynchronously the application sees a disconnection carrying the code.
    h = make(sim, CFGAsync, "wrong");
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return !seen().empty(); }));
    EXPECT_EQ(CFGServerDisconnected, seen()[0].type);
    EXPECT_EQ(CFGLoginIncorrect, seen()[0].code);
    // The removed session went with the input callback.
    EXPECT_EQ(nullptr, manager().get_handler());
}

TEST_F(SessionTest, RecordedSubscriptionsAreRegisteredOnInitialization) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    EXPECT_EQ(1, h->add_subscription(CFGDN, 0));
    EXPECT_EQ(0, h->add_subscription(CFGDN, 0));
    EXPECT_EQ(1, h->add_subscription(CFGPerson, 101));
    ASSERT_EQ(CFGNoError, h->connect());
    EXPECT_TRUE(h->get_flag(CHF_SUBSCRIPTIONSSET));
    auto all = sim.exchanges();
    std::vector<std::pair<int32_t, int32_t>> registered;
    for (auto& e : all)
        if (e.dir == csim::Exchange::In && e.id() == 6)
            registered.push_back({e.d.msg.getInt(10).value_or(-1), e.d.msg.getInt(11).value_or(-1)});
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{CFGDN, 0}, {CFGPerson, 101}}), registered);
    // Once set, a change of the list goes out at once.
    EXPECT_EQ(1, h->remove_subscription(CFGDN, 0));
    EXPECT_NE(nullptr, first_in(sim.exchanges(), 5));
}

TEST_F(SessionTest, SynchronousTimeOutKeepsTheSession) {
    csim::Options o = options();
    o.handshake = csim::Handshake::Silent;
    csim::Simulator sim(o);
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    h->set_cfglib_connect_tmout(1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CFGServerNotFound, h->connect());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // The session is the caller's, its connection closed and unregistered.
    EXPECT_EQ(CNS_DISCONNECTED, h->get_connection().get_status());
    EXPECT_EQ(nullptr, manager().get_handler(h->get_session_handle()));
    delete h;
}

// Handshake and server-information answers are taken only as the answer to
// a question of their own the session asked: pushed to an initialized session
// with request id 0, with an id nobody asked for, or with the id of another
// kind of question, each is ignored with a trace line. No registration goes
// out; the protocol, the session number, the schema, the endpoints and the
// locales stay; the application sees none of them.
TEST_F(SessionTest, UnrequestedHandshakeAnswersAreIgnored) {
    csim::ServerVersion version;
    version.text = "9.9.999.99";
    csim::Locale locale;
    locale.id = 7;
    locale.enums.push_back({6, "CfgAppType", {{4, "Other", 0}}});
    struct Case {
        const char* type; // as the trace names it
        csim::Message message;
        int event;
    };
    auto pushed = [&](int32_t id) {
        return std::vector<Case>{
            {"ServerProtocol", csim::Reply(50).i(2, id).i(0, 0).text(1, "CfgProtocol 5.1.3.00").message(),
             CFGServerProtocol},
            {"ClientRegistered",
             csim::Reply(19)
                 .i(2, id)
                 .i(22, 4242)
                 .text(1, csim::protocolText(300))
                 .text(41, csim::protocolText(300))
                 .i(34, 1)
                 .i(35, 0)
                 .message(),
             CFGClientRegistered},
            {"SchemaInfo", csim::Reply(44).i(2, id).schema(&version, nullptr).message(), CFGSchemaInfo},
            {"LocaleInfo", csim::Reply(59).i(2, id).i(31, 7).locale(&locale).message(), CFGLocaleInfo},
            {"ConfigServerInfo", csim::Reply(68).i(2, id).i(34, 1).i(35, 0).message(), CFGConfigServerInfo},
            {"ConfigServerInfo", csim::Reply(68).i(2, id).i(34, 1).i(35, 77).message(), CFGConfigServerInfo},
        };
    };
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        SCOPED_TRACE(mode);
        g_lines.clear();
        cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
        cfg_lib_manager::instance()->set_print_function(capture);
        csim::Options o = options();
        o.peerDbid = 2;
        csim::Simulator sim(o);
        sim.start();
        cfg_connection_handler* h = make(sim, mode);
        ASSERT_EQ(CFGNoError, h->connect());
        ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
        const uint32_t session = h->get_session_number();
        ASSERT_EQ(2, h->get_cluster().count());
        const std::string backup =
            h->get_cluster().next_atom(*h->get_cluster().get_atom())->get_cfg_host().CStr();
        const std::string version_before = h->get_server_schema().server_version->szVersion;
        const int locales = cfg_lib_manager::instance()->get_locale_manager().locale_count();
        seen().clear();
        // A question of another kind, left unanswered: its id on the pushed
        // answers is no question of theirs.
        sim.addRule(38, csim::Rule::never());
        uint64_t mark = sim.lastSeq();
        CfgRequestID other = 0;
        if (mode == CFGAsync) {
            auto* m = new msg_getoperationalmode();
            ASSERT_EQ(CFGNoError, h->send_request(*m, nullptr));
            other = m->get_request_id();
        }
        std::vector<std::string> expected;
        for (int32_t id : {0, 9999, (int32_t)other}) {
            if (mode == CFGSync && id == other)
                continue;
            for (const Case& c : pushed(id)) {
                ASSERT_TRUE(sim.push(sim.lastConnection(), c.message));
                expected.push_back("[CFGLIB]:Unrequested " + std::string(c.type) + " (request " +
                                   std::to_string(id) + ") on socket " +
                                   std::to_string(h->get_session_handle()) + " ignored\n");
            }
        }
        auto all_traced = [&] {
            size_t n = 0;
            for (auto& l : g_lines)
                n += l.rfind("[CFGLIB]:Unrequested ", 0) == 0;
            return n == expected.size();
        };
        if (mode == CFGAsync) {
            EXPECT_TRUE(pump(all_traced));
        } else {
            // A synchronous session reads while it waits for an answer.
            EXPECT_EQ(CFGNoError, h->register_object_type(CFGDN, 0, true));
            EXPECT_TRUE(all_traced());
        }
        for (const std::string& l : expected)
            EXPECT_TRUE(has_line(l)) << l;
        for (auto& e : sim.exchanges(mark))
            if (e.dir == csim::Exchange::In) {
                EXPECT_TRUE(e.id() == 6 || e.id() == 38) << e.line;
            }
        EXPECT_EQ(379u, h->get_protocol_id());
        EXPECT_EQ(session, h->get_session_number());
        ASSERT_EQ(2, h->get_cluster().count());
        EXPECT_EQ(backup, h->get_cluster().next_atom(*h->get_cluster().get_atom())->get_cfg_host().CStr());
        EXPECT_EQ(version_before, h->get_server_schema().server_version->szVersion);
        EXPECT_EQ(locales, cfg_lib_manager::instance()->get_locale_manager().locale_count());
        EXPECT_EQ(CHS_INITIALIZED, h->get_status());
        for (const Case& c : pushed(0))
            EXPECT_EQ(0, count_seen(c.event)) << c.type;
        cfg_lib_manager::instance()->set_print_function(nullptr);
        manager().destroy_handler(h);
    }
}

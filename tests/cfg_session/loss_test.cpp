// Losing the connection, the server's own disconnection, and the rotation
// over the primary server and its backup.
#include "session_testing.h"

#include "cfg/client/cfg_requests.h"

using namespace sessiontest;

// Drives client sessions against a simulated server and checks what is left of them after a reset,
// a disconnection sent by the server, or a wait that fails or runs out. Further tests need no
// server and check the rotation over cluster atoms and the options an atom holds. The simulator
// starts before a session connects to its port, and pump drives the asynchronous sessions. ready()
// opens such a session and then empties the record of seen events, so a test counts just what
// follows the connect.
class LossTest : public SessionTest {
protected:
    cfg_connection_handler* ready(csim::Simulator& sim) {
        cfg_connection_handler* h = make(sim, CFGAsync);
        EXPECT_EQ(CFGNoError, h->connect());
        EXPECT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
        seen().clear();
        return h;
    }
};

TEST_F(LossTest, LostConnectionLeavesARestorableSession) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = ready(sim);
    cfg_handle_t fd = h->get_session_handle();
    sim.drop(csim::DropMode::Reset);
    ASSERT_TRUE(pump([&] { return !seen().empty(); }));
    EXPECT_EQ(1, count_seen(CFGServerDisconnected));
    EXPECT_EQ(CHS_DISCONNECTED, h->get_status());
    EXPECT_FALSE(h->get_flag(CHF_CLIENTREGISTERED));
    // Still known to the manager as a closed session, ready for a restore.
    EXPECT_EQ(h, manager().get_closed_handler(fd));
}

TEST_F(LossTest, ServerDisconnectionAndEndOfStreamGiveOneEvent) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = ready(sim);
    cfg_handle_t fd = h->get_session_handle();
    // The notification and the close arrive together.
    sim.disconnectClients(CFGForcedDisconnect);
    ASSERT_TRUE(pump([&] { return !seen().empty(); }));
    // The condition is never true, so the loop runs for the full 200 ms, time enough to record a
    // second event from the end of the stream.
    pump([] { return false; }, 200);
    EXPECT_EQ(1, count_seen(CFGServerDisconnected));
    EXPECT_EQ(CFGForcedDisconnect, seen()[0].code);
    // Ended by the server while open: destroyed after the input callback.
    EXPECT_EQ(nullptr, manager().get_handler(fd));
    // Unlike after a reset, the session is not kept among the closed ones either, so h must not be
    // used from here on.
    EXPECT_EQ(nullptr, manager().get_closed_handler(fd));
}

TEST_F(LossTest, SynchronousWaitEndsWithTheLossAndNoLateAnswerReachesIt) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    ASSERT_EQ(CFGNoError, h->connect());
    // The next request is never answered, and the server goes.
    sim.addRule(58, csim::Rule::close());
    auto* m = new msg_getlocaleinfo();
    m->lcid = 7;
    cfg_sync_callback collector;
    CfgErrorCode rc = h->send_request(*m, &collector);
    EXPECT_NE(CFGNoError, rc);
    // The loss completes the collector, whereas a wait that times out, as in the next test, leaves
    // it incomplete.
    EXPECT_TRUE(collector.is_completed());
    EXPECT_EQ(CHS_DISCONNECTED, h->get_status());
}

TEST_F(LossTest, TimedOutWaitDetachesItsCollector) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    ASSERT_EQ(CFGNoError, h->connect());
    sim.addRule(58, csim::Rule().delay(1500));
    // Set after the connect so that the short limit governs the request alone; it must stay below
    // the delay of the answer.
    h->set_cfglib_connect_tmout(1);
    {
        auto* m = new msg_getlocaleinfo();
        // Ends with this block, before the answer comes; a session still holding its address would
        // then call a dead object.
        cfg_sync_callback collector;
        EXPECT_EQ(CFGServerNotFound, h->send_request(*m, &collector));
        EXPECT_FALSE(collector.is_completed());
    }
    // The late answer arrives for a request whose collector is gone.
    h->set_call_mode(CFGAsync);
    ASSERT_TRUE(sim.waitFor([](const csim::Exchange& e) { return e.dir == csim::Exchange::Out && e.id() == 59; },
                            std::chrono::seconds(3)));
    pump([] { return false; }, 300);
    EXPECT_EQ(CHS_INITIALIZED, h->get_status());
}

TEST(Cluster, RotationOverPrimaryAndBackup) {
    cfg_connection_cluster c;
    ASSERT_EQ(CFGNoError, c.add_atom("p", "2020", 4, "app", "u", "", "", false));
    ASSERT_EQ(CFGNoError, c.add_atom("b", "3030", 4, "app", "u", "", "", false));
    std::string order;
    // The first server is handed out once and each later turn lasts two calls: p, bb, pp, bb.
    for (int i = 0; i < 7; i++)
        order += c.get_next_cluster_data()->get_cfg_host().CStr();
    EXPECT_EQ("pbbppbb", order);
    cfg_reconnect_strategy two(2, 10);
    cfg_connection_cluster d;
    d.set_reconnect_strategy(two);
    d.add_atom("p", "2020", 4, "app", "u", "", "", false);
    d.add_atom("b", "3030", 4, "app", "u", "", "", false);
    order.clear();
    // With 2 as the strategy's first argument the opening turn lasts two calls and the later ones
    // three: pp, bbb, ppp.
    for (int i = 0; i < 8; i++)
        order += d.get_next_cluster_data()->get_cfg_host().CStr();
    EXPECT_EQ("ppbbbppp", order);
    cfg_connection_cluster single;
    single.add_atom("p", "2020", 4, "app", "u", "", "", false);
    EXPECT_EQ(nullptr, single.next_atom(*single.first_atom()));
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ("p", single.get_next_cluster_data()->get_cfg_host().CStr());
}

TEST(Cluster, EndpointValidation) {
    struct Case {
        const char* host;
        const char* port;
        const char* app;
        CfgErrorCode expected;
    };
    static const std::string long_host(256, 'h');
    // Each refused row departs from a valid endpoint in one value: a port holds digits only and
    // lies between 1 and 65535, host and application may not be empty, and 256 characters are too
    // many for a host.
    const Case cases[] = {
        {"h", "2020", "app", CFGNoError},
        {"h", "20a0", "app", CFGWrongAPIParameters},
        {"h", "2020", "", CFGWrongAPIParameters},
        {"", "2020", "app", CFGWrongAPIParameters},
        {"h", "0", "app", CFGWrongAPIParameters},
        {"h", "65536", "app", CFGWrongAPIParameters},
        {"h", "65535", "app", CFGNoError},
        {long_host.c_str(), "2020", "app", CFGWrongAPIParameters},
    };
    for (const Case& c : cases) {
        cfg_connection_cluster cl;
        EXPECT_EQ(c.expected, cl.add_atom(c.host, c.port, 4, c.app, "u", "", "", false)) << c.port;
    }
}

TEST(Cluster, ProtocolDefaultsAndBorrowedLists) {
    XKVList* l = XKVListCreate();
    XKVListAddString(l, "host", "h");
    {
        // Built with false, the atom works on the caller's list itself, so the block ends the atom
        // before the list is freed.
        cfg_cluster_atom a(l, false);
        EXPECT_STREQ("addp", a.get_str_option(nullptr, "protocol").CStr());
    }
    // The borrowed list got the defaults.
    int rc = 0;
    EXPECT_STREQ("off", XKVListGetStringValue(l, "addp-trace", &rc));
    XKVListFree(l);
    XKVList* k = XKVListCreate();
    XKVListAddString(k, "protocol", "kpl");
    // Built with true, the atom must not depend on k, which is freed below while b is still read.
    cfg_cluster_atom b(k, true);
    EXPECT_EQ(0, b.get_str_option(nullptr, "addp-timeout").GetLength());
    XKVListFree(k);
    b.set_str_option(nullptr, "x", "1");
    b.set_str_option(nullptr, "x", "");
    EXPECT_STREQ("1", b.get_str_option(nullptr, "x").CStr());
    CfgConnInfo info{};
    info.timoutLocal = 5;
    info.mode = (CfgTraceMode)3;
    b.set_addp_protocol(info);
    EXPECT_STREQ("remote", b.get_str_option(nullptr, "addp-trace").CStr());
    // A mode of -1 leaves the trace as it was, so the value set from mode 3 remains.
    info.mode = (CfgTraceMode)-1;
    b.set_addp_protocol(info);
    EXPECT_STREQ("remote", b.get_str_option(nullptr, "addp-trace").CStr());
}

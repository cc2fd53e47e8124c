// Sessions and TLS: the server's demand upgrades the connection before the
// registration, a refused certificate ends the handshake whatever the
// server's parameters say, a demand seen once is kept after a loss, and an
// endpoint that asks for TLS writes nothing to a plain server.
#include "session_testing.h"

#include <poll.h>

#ifdef KESTOVA_SECMOD_ROOT
#include "conn_tls/tls_testing.h"
#include "kestova/cfgclient.h"

using namespace sessiontest;

namespace {

// Runs client sessions against a simulator that demands TLS, speaks it from the first byte or
// stays plain, and judges them by return codes, events and the messages the simulator recorded.
// The fixture loads the TLS module for each test, and the helpers supply a server certificate and
// a session that trusts the test authority. Tests of a reconnect first build a good session, reset
// it, change the simulator's options and let it accept again. They note the last sequence number
// before reconnecting, so that only later messages are examined. Events and trace lines are shared
// with the base fixture and are cleared before the step they are to prove.
tls_testing::Fixture& Certs() {
    static tls_testing::Fixture* f = new tls_testing::Fixture;
    return *f;
}

class TlsTest : public SessionTest {
protected:
    // As a member of the fixture, the module is loaded after the base class is constructed and
    // closed before the base class is destroyed. A failed load is recorded by EXPECT_EQ but does
    // not stop the test.
    struct Module {
        Module() { EXPECT_EQ(0, tls_testing::UseModule(Certs(), "good")); }
        ~Module() { ISChannel_Close(); }
    } module;

    // One name selects both certificate and key, so the two belong together. Unless the caller
    // passes another handshake, the server demands TLS.
    csim::Options tls_options(const std::string& cert, csim::Handshake hs = csim::Handshake::DemandTls) {
        csim::Options o = options();
        o.handshake = hs;
        o.certFile = Certs().Cert(cert);
        o.keyFile = Certs().Key(cert);
        return o;
    }
    // A session trusting the test authority.
    cfg_connection_handler* make_trusting(csim::Simulator& sim, CfgCallMode mode, bool tls_from_start = false) {
        cfg_connection_handler* h = make(sim, mode);
        cfg_cluster_atom* a = h->get_cluster().first_atom();
        a->set_str_option("transport", "trusted-ca", Certs().ca.c_str());
        // With the option set, the endpoint itself asks for TLS from its first byte. Without it,
        // TLS can only come from the server's demand.
        if (tls_from_start)
            a->set_str_option("transport", "tls", "1");
        return h;
    }
    // Stops at the first incoming message with one of the three ids; incoming is seen from the
    // simulator's side. Id 40 counts too, since a restore takes the place of a registration.
    // over_tls is written only when a message is found, so callers give it a starting value.
    static bool registration_seen(csim::Simulator& sim, bool* over_tls = nullptr) {
        for (auto& e : sim.exchanges())
            if (e.dir == csim::Exchange::In && (e.id() == 3 || e.id() == 103 || e.id() == 40)) {
                if (over_tls)
                    *over_tls = e.tls;
                return true;
            }
        return false;
    }
};

} // namespace

TEST_F(TlsTest, DemandUpgradesBeforeTheRegistration) {
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        SCOPED_TRACE(mode);
        csim::Simulator sim(tls_options("good"));
        sim.start();
        cfg_connection_handler* h = make_trusting(sim, mode);
        ASSERT_EQ(CFGNoError, h->connect());
        // The asynchronous connect returns before the session is ready, so events must be pumped.
        // The synchronous one has finished by the time it returns.
        if (mode == CFGAsync) {
            ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
        }
        EXPECT_EQ(CHS_INITIALIZED, h->get_status());
        EXPECT_TRUE(h->get_flag(CHF_UPGRADEMODE));
        bool over_tls = false;
        ASSERT_TRUE(registration_seen(sim, &over_tls));
        EXPECT_TRUE(over_tls);
        // Destroyed while this pass's simulator still exists, before the loop makes the next one.
        manager().destroy_handler(h);
    }
}

TEST_F(TlsTest, ServerParametersDoNotLoosenTheNameCheck) {
    // The certificate names another host; the server says not to verify.
    csim::Options o = tls_options("othername");
    // The server asks for verification to be switched off and names an authority file that does
    // not exist. If the first were obeyed, the wrong name would pass.
    o.securityParams = "tls=1;tls-verify-peer=0;trusted-ca=/nonexistent";
    csim::Simulator sim(o);
    sim.start();
    cfg_connection_handler* h = make_trusting(sim, CFGSync);
    CfgErrorCode rc = h->connect();
    EXPECT_NE(CFGNoError, rc);
    discard(h, rc);
    // A failed connect alone would not prove the order; this shows that nothing of the
    // registration went out before the certificate was refused.
    EXPECT_FALSE(registration_seen(sim));
}

TEST_F(TlsTest, AfterADemandAndALossAPlainAnswerIsRefused) {
    csim::Simulator sim(tls_options("good"));
    sim.start();
    cfg_connection_handler* h = make_trusting(sim, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    // The server comes back without demanding TLS.
    sim.configure([](csim::Options& x) { x.handshake = csim::Handshake::Normal; });
    sim.drop(csim::DropMode::Reset);
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_DISCONNECTED; }));
    // The loss clears this flag, yet the earlier demand for TLS still counts, as the refusal below
    // shows.
    EXPECT_FALSE(h->get_flag(CHF_SERVERPROTREAD));
    sim.restore();
    // Messages up to here belong to the first session, whose registration would break the check on
    // message 49 below.
    uint64_t mark = sim.lastSeq();
    // Events of the first session are dropped so that seen()[0] is the first one of the reconnect.
    seen().clear();
    // The start of an asynchronous connect succeeds even here; the refusal follows as an event.
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return !seen().empty(); }));
    EXPECT_EQ(CFGServerDisconnected, seen()[0].type);
    EXPECT_EQ(CFGUnsecureConnectionDenied, seen()[0].code);
    for (auto& e : sim.exchanges(mark)) {
        if (e.dir == csim::Exchange::In) {
            EXPECT_EQ(49u, e.id()) << "only the protocol exchange goes out";
        }
    }
}

// A server that demanded TLS and, after a reset, answers the protocol
// exchange as an old server (Error 3) gets no registration or restore: the
// password would go out in the clear. The restore fails with 38.
TEST_F(TlsTest, AfterADemandAndALossAnOldServersAnswerIsRefused) {
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        SCOPED_TRACE(mode);
        seen().clear();
        csim::Simulator sim(tls_options("good"));
        sim.start();
        cfg_connection_handler* h = make_trusting(sim, mode);
        ASSERT_EQ(CFGNoError, h->connect());
        // In the synchronous pass the status is already reached and the pump has nothing to wait
        // for; in the asynchronous pass it drives the connection.
        ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
        ASSERT_TRUE(h->get_flag(CHF_UPGRADEMODE));
        cfg_handle_t fd = h->get_session_handle();
        sim.drop(csim::DropMode::Reset);
        ASSERT_TRUE(pump([&] { return h->get_status() == CHS_DISCONNECTED; }));
        sim.configure([](csim::Options& x) { x.handshake = csim::Handshake::OldServer; });
        sim.restore();
        uint64_t mark = sim.lastSeq();
        seen().clear();
        g_lines.clear();
        cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
        cfg_lib_manager::instance()->set_print_function(capture);
        if (mode == CFGSync) {
            CfgErrorCode code = 0;
            // The synchronous restore reports its failure directly: -1 as the handle and the
            // reason in code.
            EXPECT_EQ(-1, ConfRestoreSession(fd, &code));
            EXPECT_EQ((CfgErrorCode)CFGUnsecureConnectionDenied, code);
        } else {
            // In asynchronous mode the restore is requested by this flag before connect, and its
            // failure comes as the first event instead of a return value.
            h->set_flag(CHF_RESTORESESSION);
            ASSERT_EQ(CFGNoError, h->connect());
            ASSERT_TRUE(pump([&] { return !seen().empty(); }));
            EXPECT_EQ(CFGServerDisconnected, seen()[0].type);
            EXPECT_EQ(CFGUnsecureConnectionDenied, seen()[0].code);
        }
        // Waits until the simulator has answered after the mark. Without it the loop below could
        // run over an empty record and prove nothing.
        ASSERT_TRUE(sim.waitFor([](const csim::Exchange& e) { return e.dir == csim::Exchange::Out; },
                                std::chrono::seconds(2), mark));
        // The condition is never true, so the pump runs for its whole time and gives a wrongly
        // sent registration the chance to be recorded.
        pump([] { return false; }, 100);
        for (auto& e : sim.exchanges(mark)) {
            if (e.dir == csim::Exchange::In) {
                EXPECT_EQ(49u, e.id()) << "only the protocol exchange goes out: " << e.line;
            }
            EXPECT_TRUE(e.d.issues.empty()) << e.line;
        }
        EXPECT_TRUE(
            has_line("[CFGLIB]:TLS was demanded before; an old server's plain registration is refused\n"));
        cfg_lib_manager::instance()->set_print_function(nullptr);
    }
}

TEST_F(TlsTest, TlsEndpointWritesNothingToAPlainServer) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make_trusting(sim, CFGSync, true);
    CfgErrorCode rc = h->connect();
    EXPECT_NE(CFGNoError, rc);
    discard(h, rc);
    // A recorded incoming message would mean that the client had spoken the protocol unencrypted,
    // even if only the opening exchange.
    for (auto& e : sim.exchanges())
        EXPECT_NE(csim::Exchange::In, e.dir) << e.line;
}

TEST_F(TlsTest, TlsFromTheStart) {
    // The handshake makes no demand, so a registration over TLS can only result from both sides
    // starting with it.
    csim::Simulator sim(tls_options("good", csim::Handshake::Normal));
    sim.configure([](csim::Options& x) { x.tlsFromStart = true; });
    sim.start();
    cfg_connection_handler* h = make_trusting(sim, CFGSync, true);
    ASSERT_EQ(CFGNoError, h->connect());
    EXPECT_EQ(CHS_INITIALIZED, h->get_status());
    bool over_tls = false;
    ASSERT_TRUE(registration_seen(sim, &over_tls));
    EXPECT_TRUE(over_tls);
}

TEST_F(TlsTest, RefusedServerParametersAreNamedNotShown) {
    g_lines.clear();
    cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
    cfg_lib_manager::instance()->set_print_function(capture);
    csim::Options o = tls_options("good");
    // Mixes parameters that would loosen the check or name a local key file with tls-mutual, which
    // asks for more. The key path is distinctive so that it can be searched for in the trace.
    o.securityParams = "tls=1;tls-verify-peer=0;certificate-key=/secret/key.pem;tls-mutual=1";
    csim::Simulator sim(o);
    sim.start();
    cfg_connection_handler* h = make_trusting(sim, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    // Waits for the upgrade only, not for a finished session, as the checks need no more than the
    // server's parameters having been handled.
    ASSERT_TRUE(pump([&] { return h->get_flag(CHF_UPGRADEMODE); }));
    cfg_cluster_atom* a = h->get_cluster().get_atom();
    // Only the tightening parameter is taken.
    EXPECT_STREQ("1", a->get_str_option("transport", "tls-mutual").CStr());
    // An empty value shows that the refused parameter was not stored in the session's options
    // either.
    EXPECT_EQ(0, a->get_str_option("transport", "tls-verify-peer").GetLength());
    EXPECT_EQ(0, a->get_str_option("transport", "certificate-key").GetLength());
    EXPECT_TRUE(has_line("[CFGLIB]:Security parameter 'tls-verify-peer' from the server refused\n"));
    EXPECT_TRUE(has_line("[CFGLIB]:Security parameter 'certificate-key' from the server refused\n"));
    // Searches every collected line, not just the two refusals, so the path may not turn up in any
    // other message.
    for (auto& l : g_lines)
        EXPECT_EQ(std::string::npos, l.find("/secret/key.pem")) << l;
    cfg_lib_manager::instance()->set_print_function(nullptr);
}

// A synchronous session whose connection the server resets while it waits
// for nothing learns of it at its next write: the write refused is a loss
// like a failed read. The request fails with 21, the session is closed and
// restorable, and the restore works; over a plain connection and over TLS.
TEST_F(TlsTest, AWriteRefusedAfterAResetLeavesARestorableSession) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        seen().clear();
        csim::Simulator sim(tls ? tls_options("good") : options());
        sim.start();
        cfg_connection_handler* h = make_trusting(sim, CFGSync);
        ASSERT_EQ(CFGNoError, h->connect());
        ASSERT_EQ(tls, h->get_flag(CHF_UPGRADEMODE));
        cfg_handle_t fd = h->get_session_handle();
        ASSERT_TRUE(sim.drop(sim.lastConnection(), csim::DropMode::Reset));
        // The reset has reached the client's socket.
        pollfd p{fd, POLLIN, 0};
        // Polling does not read, so the library still has to discover the loss itself when it
        // writes.
        ASSERT_EQ(1, poll(&p, 1, 2000));
        CfgErrorCode code = 0;
        EXPECT_EQ(-1, ConfGetObjectCount(fd, CFGDN, nullptr, &code));
        EXPECT_EQ((CfgErrorCode)CFGConnWriteError, code);
        EXPECT_EQ(1, count_seen(CFGServerDisconnected));
        // The handler survives the loss as the same object, filed under its old socket number, and
        // the restore below is asked for by that number.
        EXPECT_EQ(h, manager().get_closed_handler(fd));
        int restored = ConfRestoreSession(fd, &code);
        EXPECT_GE(restored, 0) << code;
        if (restored < 0) { // the next variation still tells
            manager().destroy_handler(h);
            continue;
        }
        // Uses the handle that the restore returned, not the old fd, to show that the session
        // answers requests again.
        EXPECT_GE(ConfGetObjectCount(restored, CFGDN, nullptr, &code), 0) << code;
        auto restore = sim.waitForRequest(40, std::chrono::seconds(2));
        ASSERT_TRUE(restore.has_value());
        // The restore must travel the way the lost session did: plain in the first pass, over TLS
        // in the second.
        EXPECT_EQ(tls, restore->tls);
        manager().destroy_handler(h);
    }
}

#endif

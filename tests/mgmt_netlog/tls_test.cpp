// The network output to a TLS port: the cluster's primary asks for TLS, the
// application has no certificate of its own, only the authorities it trusts;
// records flow over TLS, and a handshake that fails is reported once and
// retried, over TLS again, without a plaintext byte reaching the server.
#include "netlog_testing.h"

#ifdef KESTOVA_SECMOD_ROOT
#include "conn_tls/tls_testing.h"

using namespace netlogtest;

namespace {

// Built on first use and shared by the tests; the object is never deleted, so no destructor runs
// at exit.
tls_testing::Fixture& Certs() {
    static tls_testing::Fixture* f = new tls_testing::Fixture;
    return *f;
}

struct NetOutputTls : ::testing::Test {
    // Declared before loop and sim, so the module is set up before them and, as members are
    // destroyed in reverse order, closed after both are gone.
    struct Module {
        Module() { EXPECT_EQ(0, tls_testing::UseModule(Certs(), "good")); }
        ~Module() { ISChannel_Close(); }
    } module;
    mctest::Loop loop;
    msim::Simulator sim;
    void SetUp() override {
        // NetLog's constructor calls this hook before logOpen, so it has to be set before a test
        // creates its log.
        NetLog::extraOptions = [](TKVList* options) {
            TKVList* security = TKVListCreate();
            TKVListAddString(security, "trusted-ca", Certs().ca.c_str());
            TKVListInsertList(options, "security", security);
        };
    }
    // The hook is static and would otherwise add the security section to logs of later tests.
    void TearDown() override { NetLog::extraOptions = nullptr; }
};

} // namespace

TEST_F(NetOutputTls, RecordsFlowOverTlsWithoutAClientCertificate) {
    auto& f = Certs();
    msim::ListenerId l = sim.addTlsListener(f.Cert("good"), f.Key("good"));
    sim.start();
    NetLog log(sim.port(l), -1, "tls=1");
    {
        // The inner block releases the log's lock before the waits below, which need the output to
        // make progress.
        TLogServerRef s(log.h);
        XKVList* t = XKVListGetListValue(s->protocol, "transport", nullptr);
        ASSERT_NE(nullptr, t);
        EXPECT_STREQ("1", XKVListGetStringValue(t, "tls", nullptr));
        EXPECT_EQ(nullptr, XKVListGetStringValue(t, "certificate", nullptr));
    }
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    log.logNumbered(0, 200);
    ASSERT_TRUE(waitNumbered(sim, 200));
    EXPECT_EQ(numbers(sim), range(0, 200));
    auto c = sim.connection(1);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->tls);
    EXPECT_TRUE(c->secured);
    EXPECT_EQ(c->registrations, 1);
}

TEST_F(NetOutputTls, AFailedHandshakeIsReportedAndRetriedNeverInPlaintext) {
    auto& f = Certs();
    // Self-signed: the client refuses the server.
    msim::ListenerId l = sim.addTlsListener(f.Cert("self"), f.Key("self"));
    sim.start();
    NetLog log(sim.port(l), -1, "tls=1");
    // Logged before a connection can succeed, so records are waiting that would show up at the
    // server if a retry went out in plaintext.
    log.logNumbered(0, 5);
    ASSERT_TRUE(sim.waitForConnection(2, kWait));
    // Two closed connections prove a retry took place after the first failure.
    ASSERT_TRUE(sim.waitUntil(
        [&] {
            auto all = sim.connections();
            return all.size() >= 2 && !all[0].open && !all[1].open;
        },
        kWait));
    // At least two attempts have failed by now, yet a single 4502 is expected and no 4503 or 4504.
    EXPECT_EQ(log.idsOf({4502, 4503, 4504}), (std::vector<int>{4502}));
    auto failed = log.eventsOf({4502});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text.rfind("Cannot connect to Message server 'primary' at host '127.0.0.1', port " +
                                       std::to_string(sim.port(l)) + ", reason '",
                                   0),
              0u);
    for (const auto& c : sim.connections()) {
        // Retries go on during the checks, so a later connection may still be in its handshake,
        // with no close reason yet.
        if (c.open)
            continue;
        EXPECT_FALSE(c.secured);
        EXPECT_EQ(c.registrations, 0);
        EXPECT_EQ(c.closeReason.rfind("tls: handshake failed", 0), 0u) << c.closeReason;
    }
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.recordCount(), 0u);
}

#endif

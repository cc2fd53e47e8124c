// The client over TLS: the library's own TLS (the security module) to the
// simulator's TLS listener, with certificates the test makes; a certificate
// the client does not trust and a plaintext client on the TLS port both end
// in the failure message without a registration reaching the server; and
// stunnel in front of a plain simulator listener.
#include "mc_testing.h"

#ifdef KESTOVA_SECMOD_ROOT
#include "conn_tls/tls_testing.h"

#include <fstream>

using namespace mctest;

namespace {

char kHost[] = "127.0.0.1";

tls_testing::Fixture& Certs() {
    static tls_testing::Fixture* f = new tls_testing::Fixture;
    return *f;
}

XKVList* tlsParams(const std::string& ca) {
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "tls", "1");
    XKVListAddString(t, "trusted-ca", ca.c_str());
    return params;
}

struct McTls : ::testing::Test {
    struct Module {
        Module() { EXPECT_EQ(0, tls_testing::UseModule(Certs(), "good")); }
        ~Module() { ISChannel_Close(); }
    } module;
    Loop loop;
    msim::Simulator sim;
    void SetUp() override { Inbox::get().reset(); }
    void TearDown() override { Inbox::get().reset(); }

    // Opens with the given transport and waits for the answer; sends one message.
    void registersAndSends(int port, XKVList* params) {
        MC_HANDLE h = mcOpenServerEx(kHost, port, Inbox::callback, MC_OPENMODE_ASYNC, params);
        XKVListFree(params);
        ASSERT_GT(int(h), 0);
        auto up = Inbox::get().waitType(MCMSG_REGISTERED);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->handle, h);
        char data[] = "over tls";
        EXPECT_GT(mcSendSimpleMessage(h, 7000, MCMSG_PRIORITY_NORMAL, 0, 0, 0, nullptr, data, 8), 0);
        auto got = sim.waitForType(7000, kWait);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->msg.data.value_or(""), "over tls");
        mcCloseServer(h);
    }
};

} // namespace

TEST_F(McTls, LibraryTlsReachesTheSimulatorsTlsPort) {
    auto& f = Certs();
    msim::ListenerId l = sim.addTlsListener(f.Cert("good"), f.Key("good"));
    sim.start();
    registersAndSends(sim.port(l), tlsParams(f.ca));
    auto c = sim.connection(1);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->tls);
    EXPECT_TRUE(c->secured);
    EXPECT_EQ(c->registrations, 1);
}

TEST_F(McTls, UntrustedServerAndPlaintextClientFailWithoutRegistering) {
    auto& f = Certs();
    // The server's certificate is self-signed: the client refuses the handshake.
    msim::ListenerId self = sim.addTlsListener(f.Cert("self"), f.Key("self"));
    msim::ListenerId good = sim.addTlsListener(f.Cert("good"), f.Key("good"));
    sim.start();
    XKVList* params = tlsParams(f.ca);
    MC_HANDLE h = mcOpenServerEx(kHost, sim.port(self), Inbox::callback, MC_OPENMODE_ASYNC, params);
    XKVListFree(params);
    ASSERT_GT(int(h), 0);
    auto x = Inbox::get().waitType(MCMSG_EXCEPTION);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->handle, h);
    mcCloseServer(h);

    // A client without TLS on a TLS port: the server closes on the first bytes.
    Inbox::get().reset();
    h = mcOpenServerEx(kHost, sim.port(good), Inbox::callback, MC_OPENMODE_ASYNC, nullptr);
    ASSERT_GT(int(h), 0);
    ASSERT_TRUE(Inbox::get().waitType(MCMSG_EXCEPTION));
    mcCloseServer(h);

    ASSERT_TRUE(sim.waitUntil(
        [&] {
            auto all = sim.connections();
            return all.size() == 2 && !all[0].open && !all[1].open;
        },
        kWait));
    for (const auto& c : sim.connections()) {
        EXPECT_FALSE(c.secured);
        EXPECT_EQ(c.registrations, 0);
        EXPECT_EQ(c.closeReason.rfind("tls: ", 0), 0u) << c.closeReason;
    }
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(McTls, StunnelInFrontOfAPlainSimulator) {
    auto& f = Certs();
    msim::ListenerId plain = sim.addListener();
    sim.start();
    int port = tls_testing::FreePort();
    std::string conf = f.dir + "/stunnel-" + std::to_string(port) + ".conf";
    std::ofstream(conf) << "foreground = yes\npid =\nsyslog = no\noutput = " << f.dir
                        << "/stunnel.log\n[msim]\naccept = 127.0.0.1:" << port
                        << "\nconnect = " << sim.hostPort(plain) << "\ncert = " << f.Cert("good")
                        << "\nkey = " << f.Key("good") << "\n";
    tls_testing::Program stunnel({"stunnel4", conf});
    ASSERT_TRUE(tls_testing::WaitConnectable(port)) << "stunnel4 did not start";
    registersAndSends(port, tlsParams(f.ca));
    auto c = sim.connection(1);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->tls);
    EXPECT_EQ(c->registrations, 1);
}

#endif

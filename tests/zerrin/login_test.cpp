// Connect, login and the raw receive pass against the Zerrin simulator.
#include "support.h"

#include "protocol/ProtocolSeams.h"
#include "tables/Statistics.h"
#include "zerrin/ProtocolConnectionsAdapter.h"
#include "zerrin/SocketReceive.h"

#include <zsim/simulator.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

// The engine's view of "a connection is already open", which decides whether
// an unknown IVR name removes a server or ends the process.
class OpenEngine : public ProtocolEngine {
public:
    bool isConnectionOpen() override { return open; }
    void setConnectionOpened(bool o) override { open = o; }
    bool open = false;
};

class LoginTest : public ZerrinTest {
protected:
    void SetUp() override {
        ZerrinTest::SetUp();
        listener = sim.addListener();
        sim.start();
        cfg.setKestovaVersion("8.1.000.11");
        cfg.setZerrinPrimaryHost("127.0.0.1");
        cfg.setZerrinPort(sim.port(listener));
        cfg.setDTDVersion("4.0");
        setProtocolConnections(&connections);
        setProtocolEngine(&engine);
    }
    void TearDown() override {
        setProtocolConnections(nullptr);
        setProtocolEngine(nullptr);
        ZerrinTest::TearDown();
        sim.stop();
    }

    TCPIPSocket* open(zsim::ListenerId l) {
        TCPIPSocket* c = sktList.create("ivr1", sim.port(l), "127.0.0.1", nullptr);
        EXPECT_NE(c, nullptr);
        return c;
    }

    // Runs receive passes, as the receive thread does, until the predicate
    // holds or the bound passes.
    bool receiveUntil(const std::function<bool()>& done, int ms = kWaitMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            sktReceive.sktReceive(false);
        }
        return true;
    }

    bool loginAndWait(TCPIPSocket* c, int expected) {
        if (!c->sConnectToZerrin())
            return false;
        EXPECT_EQ(c->getState(), LOGININPROCESS);
        return receiveUntil([&] { return c->getState() != LOGININPROCESS; }) && c->getState() == expected;
    }

    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
    ProtocolConnectionsAdapter connections;
    OpenEngine engine;
};

TEST_F(LoginTest, SuccessfulLoginLogsIn) {
    TCPIPSocket* c = open(listener);
    ASSERT_TRUE(loginAndWait(c, LOGGEDIN));
    EXPECT_STREQ(c->getDTDVersion(), "4.0");
    EXPECT_TRUE(c->isPortReleaseRequired());
    EXPECT_NE(c->getZerrinVer(), nullptr);
    auto req = sim.waitForRequest("LoginReq", 1s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->msg.attr("Version"), "4.0");
}

TEST_F(LoginTest, RefusedProtocolStepsTheDtdDownUntilAccepted) {
    zsim::LoginAnswer a;
    a.acceptedDtd = {"2.0"};
    sim.setLogin(a);
    cfg.setLegacyMode("false");
    TCPIPSocket* c = open(listener);
    ASSERT_TRUE(loginAndWait(c, ANOTHERLOGINREQ));
    EXPECT_STREQ(cfg.getDTDVersion(), "3.0");
    ASSERT_TRUE(c->sLoginToZerrin());
    ASSERT_TRUE(receiveUntil([&] { return c->getState() != LOGININPROCESS; }));
    EXPECT_EQ(c->getState(), ANOTHERLOGINREQ);
    EXPECT_STREQ(cfg.getDTDVersion(), "2.0");
    ASSERT_TRUE(c->sLoginToZerrin());
    ASSERT_TRUE(receiveUntil([&] { return c->getState() != LOGININPROCESS; }));
    EXPECT_EQ(c->getState(), LOGGEDIN);
    EXPECT_STREQ(c->getDTDVersion(), "2.0");
    // A server at DTD 3 or lower cannot run with LegacyMode false.
    EXPECT_STREQ(cfg.getLegacyMode(), "true");
    EXPECT_EQ(sim.received("LoginReq").size(), 3u);
}

TEST_F(LoginTest, InitInProgressAsksForAnotherLogin) {
    zsim::LoginAnswer a;
    a.status = std::string("InitInProgress");
    sim.setLogin(a);
    TCPIPSocket* c = open(listener);
    ASSERT_TRUE(loginAndWait(c, ANOTHERLOGINREQ));
}

TEST_F(LoginTest, UnknownIvrNameRemovesTheServerWhenAnotherIsOpen) {
    zsim::LoginAnswer a;
    a.status = std::string("NoSuchClient");
    sim.setLogin(a);
    engine.open = true;
    TCPIPSocket* c = open(listener);
    std::shared_ptr<TCPIPSocket> held = sktList.getSocketShared(0);
    ASSERT_TRUE(c->sConnectToZerrin());
    ASSERT_TRUE(receiveUntil([&] { return sktList.size() == 0; }));
    EXPECT_EQ(held->getSocketHandle(), -1);
    auto conn = sim.waitForConnection(1, 1s);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(sim.waitForClose(conn->id, 10s));
}

using LoginDeathTest = LoginTest;

TEST_F(LoginDeathTest, UnknownIvrNameAtStartEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zsim::LoginAnswer a;
    a.status = std::string("NoSuchClient");
    sim.setLogin(a);
    TCPIPSocket* c = open(listener);
    EXPECT_EXIT(
        {
            c->sConnectToZerrin();
            receiveUntil([] { return false; });
        },
        ::testing::ExitedWithCode(255), "");
}

TEST_F(LoginTest, ConnectRefusedLeavesTheConnectionDown) {
    Listener closed;
    const uint16_t port = closed.port;
    closed.close();
    TCPIPSocket* c = sktList.create("ivr1", port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->sConnectToZerrin());
    EXPECT_EQ(c->getState(), DISCONNECTED);
}

TEST_F(LoginTest, KeepAliveRequestOfTheServerIsAnswered) {
    TCPIPSocket* c = open(listener);
    ASSERT_TRUE(loginAndWait(c, LOGGEDIN));
    auto conn = sim.waitForConnection(1, 1s);
    ASSERT_TRUE(conn);
    const uint64_t from = sim.nextSeq();
    ASSERT_TRUE(sim.sendKeepAliveRequest(conn->id));
    std::optional<zsim::Received> answer;
    ASSERT_TRUE(receiveUntil([&] {
        answer = sim.waitFor([](const zsim::Received& r) { return r.frame.type == zsim::kKeepAliveResponse; },
                             0ms, from);
        return answer.has_value();
    }));
    EXPECT_EQ(c->getState(), LOGGEDIN);
}

TEST_F(LoginTest, ErrorFrameAndPeerCloseDisconnect) {
    TCPIPSocket* c = open(listener);
    ASSERT_TRUE(loginAndWait(c, LOGGEDIN));
    auto conn = sim.waitForConnection(1, 1s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sim.pushRaw(conn->id, zsim::errorFrame()));
    EXPECT_TRUE(receiveUntil([&] { return c->getState() == DISCONNECTED; }));

    // Reconnect as the servicing code does, then the server goes away.
    c->sClose();
    ASSERT_TRUE(c->sCreate());
    ASSERT_TRUE(loginAndWait(c, LOGGEDIN));
    auto second = sim.waitForConnection(2, 1s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(sim.drop(second->id));
    EXPECT_TRUE(receiveUntil([&] { return c->getState() == DISCONNECTED; }));
}

// Messages of two servers reach their handlers: each FlowControl diverts the
// connection it arrived on, and only that one.
TEST_F(LoginTest, MessagesOfTwoServersReachTheirHandlers) {
    zsim::ListenerId second = sim.addListener();
    TCPIPSocket* a = open(listener);
    TCPIPSocket* b = open(second);
    ASSERT_TRUE(loginAndWait(a, LOGGEDIN));
    ASSERT_TRUE(loginAndWait(b, LOGGEDIN));
    auto ca = sim.waitForConnection(1, 1s, listener);
    auto cb = sim.waitForConnection(1, 1s, second);
    ASSERT_TRUE(ca && cb);

    ASSERT_TRUE(sim.push(cb->id, zsim::msg::flowControl(std::string("On"))));
    ASSERT_TRUE(receiveUntil([&] { return b->isCallsDiverted(); }));
    EXPECT_FALSE(a->isCallsDiverted());
    EXPECT_EQ(sktList.getSocketForNewCall(0), a);
    EXPECT_EQ(sktList.getSocketForNewCall(1), a);

    ASSERT_TRUE(sim.push(ca->id, zsim::msg::flowControl(std::string("On"))));
    ASSERT_TRUE(sim.push(cb->id, zsim::msg::flowControl(std::string("Off"))));
    ASSERT_TRUE(receiveUntil([&] { return a->isCallsDiverted() && !b->isCallsDiverted(); }));
    EXPECT_EQ(sktList.getSocketForNewCall(0), b);
}

} // namespace

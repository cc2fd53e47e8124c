// The connection object: sending under back-pressure, readiness checks,
// liveness ratings, and the log of sent frames.
#include "support.h"

#include "settings/Clock.h"
#include "settings/Logger.h"
#include "tables/Statistics.h"
#include "zerrin/ZerrinEnv.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string bigFrame(size_t total) {
    std::string body(total - 6, 'p');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return dataFrame(body);
}

void shrinkBuffers(int ours, int listenerFd) {
    int small = 4096;
    ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(listenerFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

class SendTest : public ZerrinTest {};

TEST_F(SendTest, EmptySendSucceedsAndCountsNothing) {
    Listener l;
    TCPIPSocket* c = nullptr;
    ASSERT_GE(connectLoggedIn(l, c), 0);
    const int64_t before = stats.get(Statistics::SentMessages);
    EXPECT_TRUE(c->sSend("", 0));
    EXPECT_EQ(stats.get(Statistics::SentMessages), before);
}

// A peer that is slow to drain makes the send wait for writability with the
// library lock released; the frame arrives whole and the connection stays up.
// Meanwhile a second sender on the same connection is refused instead of
// cutting into the half-written frame.
TEST_F(SendTest, WouldBlockWaitsForWritabilityWithTheLockReleased) {
    Listener l;
    TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->getSocketHandle(), l.fd);
    ASSERT_TRUE(TCPIPSocketTestPeer::connectOnly(*c));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    c->setState(LOGGEDIN);

    const std::string frame = bigFrame(65534);
    bool secondSent = true;
    std::string got;
    std::thread reader([&] {
        {
            // Only possible while the sender waits without the lock.
            std::lock_guard<std::mutex> g(csThread);
            const std::string small = dataFrame("<x/>");
            secondSent = c->sSend(small.data(), static_cast<int>(small.size()));
        }
        got = readSome(peer, frame.size());
    });
    EXPECT_TRUE(c->sSend(frame.data(), static_cast<int>(frame.size())));
    lock.unlock(); // lets the reader go on even if no wait happened
    reader.join();
    lock.lock();
    EXPECT_FALSE(secondSent);
    EXPECT_EQ(c->getState(), LOGGEDIN);
    EXPECT_EQ(got.size(), frame.size());
    EXPECT_TRUE(got == frame);
}

TEST_F(SendTest, PeerThatNeverDrainsFailsTheSendWithinTheBound) {
    Listener l;
    TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->getSocketHandle(), l.fd);
    ASSERT_TRUE(TCPIPSocketTestPeer::connectOnly(*c));
    ASSERT_GE(l.accept(), 0);
    c->setState(LOGGEDIN);
    const std::string frame = bigFrame(65534);
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i)
        ok = c->sSend(frame.data(), static_cast<int>(frame.size()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(c->getState(), DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(SendTest, WriteToAClosedPeerFailsWithoutASignal) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connectLoggedIn(l, c);
    ASSERT_GE(peer, 0);
    struct linger hard {
        1, 0
    };
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    l.peers.clear();
    const std::string frame = dataFrame("<gone/>");
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i)
        ok = c->sSend(frame.data(), static_cast<int>(frame.size()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(c->getState(), DISCONNECTED);
}

TEST_F(SendTest, ReadinessChecks) {
    Listener l;
    TCPIPSocket* c = nullptr;
    ASSERT_GE(connectLoggedIn(l, c), 0);
    // Nothing to read, asked from a driver thread: no second wait, no change.
    EXPECT_FALSE(c->sSelect(CHKT_READ, true, true));
    EXPECT_EQ(c->getState(), LOGGEDIN);
    EXPECT_TRUE(c->sSelect(CHKT_SEND, true, true));
    EXPECT_FALSE(c->sSelect(CHKT_EXCEPT, true, true));
    EXPECT_EQ(c->getState(), LOGGEDIN);

    c->sClose();
    c->setState(LOGGEDIN);
    EXPECT_FALSE(c->sSelect(CHKT_SEND, true, false));
    EXPECT_EQ(c->getState(), LOGGEDIN);
    EXPECT_FALSE(c->sSelect(CHKT_SEND, true, true));
    EXPECT_EQ(c->getState(), DISCONNECTED);
}

TEST(ConnectionNames, StateNamesHostAndName) {
    TCPIPSocket c;
    EXPECT_STREQ(c.getHost(), "Unknown");
    const char* names[] = {"DISCONNECTED",    "CONNECTINPROCESS", "CONNECTED", "LOGININPROCESS",
                           "ANOTHERLOGINREQ", "LOGGEDIN",         "UNKNOWN"};
    for (int s = 0; s <= 6; ++s) {
        c.setState(s == 6 ? 9 : s);
        EXPECT_STREQ(c.getStateString(), names[s]);
    }
    c.setSocketName("ivr1", 7008, "zr1");
    EXPECT_STREQ(c.getSocketName(), "ivr1|7008|zr1");
    c.setTLS("1");
    c.setTLS("0");
    EXPECT_TRUE(c.isSecureConnection());
}

class LivenessTest : public ZerrinTest {
protected:
    void SetUp() override {
        ZerrinTest::SetUp();
        Clock::install(&clock);
    }
    void TearDown() override {
        Clock::install(nullptr);
        ZerrinTest::TearDown();
    }
    ManualClock clock;
};

struct IdleCase {
    const char* timer;
    int idleMs;
    int rating;
};

TEST_F(LivenessTest, IdleRatingFollowsTheKeepAlivePeriod) {
    const IdleCase cases[] = {{"20000", 19999, 0}, {"20000", 20000, 1}, {"20000", 59999, 1},
                              {"20000", 60000, 2}, {"1500", 999, 0},    {"1500", 1000, 1},
                              {"1500", 3999, 1},   {"1500", 4000, 2}};
    TCPIPSocket c;
    for (const IdleCase& k : cases) {
        cfg.setSocketActivityTime(k.timer);
        c.setState(LOGGEDIN);
        c.setActivity();
        clock.advance(k.idleMs);
        EXPECT_EQ(c.isActive(), k.rating) << k.timer << " " << k.idleMs;
        // Only a logged-in connection is rated idle.
        c.setState(CONNECTED);
        EXPECT_EQ(c.isActive(), 0);
    }
}

TEST_F(LivenessTest, IdleTimeStartsWhenTheConnectStarts) {
    cfg.setSocketActivityTime("20000");
    Listener l;
    TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    clock.advance(3600 * 1000);
    EXPECT_TRUE(c->sConnectToZerrin());
    c->setState(LOGGEDIN);
    EXPECT_EQ(c->isActive(), 0);
}

TEST_F(LivenessTest, KeepAliveFlags) {
    TCPIPSocket c;
    c.setNeedsKeepAlive(true);
    c.setSentKeepAlive(true);
    EXPECT_TRUE(c.isKeepAliveSent());
    EXPECT_FALSE(c.isNeedsKeepAlive());
    c.setActivity();
    EXPECT_FALSE(c.isKeepAliveSent());
}

TEST_F(LivenessTest, LoginRecycleCountsWholeSeconds) {
    cfg.setOriginalTimeout(2500);
    TCPIPSocket c;
    c.setLoginStartTime();
    clock.advance(2999);
    EXPECT_FALSE(c.isTimeToRecycle());
    clock.advance(1);
    EXPECT_TRUE(c.isTimeToRecycle());
}

TEST(PasswordMask, EveryFormOfThePasswordValueIsMasked) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<AgentLogin Password=\"s3cret\" Queue=\"q\"/>", "<AgentLogin Password=\"********\" Queue=\"q\"/>"},
        {"<AgentLogin Password='x'/>", "<AgentLogin Password='********'/>"},
        {"<AgentLogin Password = \"\"/>", "<AgentLogin Password = \"********\"/>"},
        {"<A><Password>abc</Password></A>", "<A><Password>********</Password></A>"},
        {"<A Password=\"unterminated", "<A Password=\"********"},
        {"<NoSecret Value=\"Password\"/>", "<NoSecret Value=\"Password\"/>"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(zerrin::maskPassword(k.in, std::strlen(k.in)), k.out) << k.in;
}

using SentLogTest = LoggingTest;

TEST_F(SentLogTest, AgentLoginPasswordNeverReachesTheLog) {
    TCPIPSocket c;
    c.setSocketName("ivr1", 7008, "zr1");
    const std::string login = dataFrame("<QormMsg><CallId>ivr1\xFF"
                                        "12\xFF"
                                        "3</CallId><AgentLogin Password=\"hunter2\"/></QormMsg>");
    cfg.setLogPrintAgentLogin("true");
    c.logSentMessage(login.data(), static_cast<int>(login.size()));
    cfg.setLogPrintAgentLogin("false");
    c.logSentMessage(login.data(), static_cast<int>(login.size()));
    const std::string text = logText();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("Password=\"********\""), std::string::npos);
    EXPECT_NE(text.find("Agent Login message with password not logged per configuration value of "
                        "log_print_agent_login = false"),
              std::string::npos);
    EXPECT_EQ(c.getKsPort(), 12u);
}

TEST_F(SentLogTest, UserDataIsLoggedOnlyWhenAllowed) {
    TCPIPSocket c;
    c.setSocketName("ivr1", 7008, "zr1");
    const std::string udata = dataFrame("<QormMsg><UDataSet><Pair>secret-data</Pair></UDataSet></QormMsg>");
    cfg.setLogPrintUData("false");
    c.logSentMessage(udata.data(), static_cast<int>(udata.size()));
    const std::string text = logText();
    EXPECT_EQ(text.find("secret-data"), std::string::npos);
    EXPECT_NE(
        text.find(
            "Sent     on socket <ivr1|7008|zr1> XML message <UDataAdd message with user data not logged"),
        std::string::npos);
}

} // namespace

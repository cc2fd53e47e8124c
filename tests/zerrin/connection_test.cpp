// The connection object: sending under back-pressure, readiness checks,
// liveness ratings, and the log of sent frames.
#include "support.h"

#include "settings/Clock.h"
#include "settings/Logger.h"
#include "tables/RqIDList.h"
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
            std::lock_guard<LibraryMutex> g(csThread);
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

// While a send waits for writability without the lock, another thread closes
// and rebuilds the connection: the failed wait must not mark the new
// connection DISCONNECTED.
TEST_F(SendTest, FailedWaitLeavesAConnectionRebuiltMeanwhileAlone) {
    Listener l;
    TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->getSocketHandle(), l.fd);
    ASSERT_TRUE(TCPIPSocketTestPeer::connectOnly(*c));
    ASSERT_GE(l.accept(), 0);
    c->setState(LOGGEDIN);
    // Fill the send buffer so that the readiness check has to wait.
    const std::string fill(4096, 'f');
    for (int i = 0; i < 10000 && ::send(c->getSocketHandle(), fill.data(), fill.size(), MSG_NOSIGNAL) > 0;
         ++i) {
    }
    bool rebuilt = false;
    std::thread other([&] {
        std::lock_guard<LibraryMutex> g(csThread); // only while the sender waits
        c->sClose();
        rebuilt = c->sCreate() && TCPIPSocketTestPeer::connectOnly(*c) && l.accept() >= 0;
        c->setState(LOGGEDIN);
    });
    const std::string small = dataFrame("<x/>");
    EXPECT_FALSE(c->sSend(small.data(), static_cast<int>(small.size())));
    lock.unlock();
    other.join();
    lock.lock();
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(c->getState(), LOGGEDIN) << "the rebuilt connection was marked by the old wait";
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

// A frame written in part at once whose rest then stalls past the bound
// fails; it is never written again from its start on the same socket, which
// would cut the stream (the peer drains just after the bound passed).
TEST_F(SendTest, AFramePartlyWrittenWhoseRestFailsIsNotSentAgainFromItsStart) {
    Listener l;
    TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->getSocketHandle(), l.fd);
    ASSERT_TRUE(TCPIPSocketTestPeer::connectOnly(*c));
    const int peer = l.accept();
    ASSERT_GE(peer, 0);
    c->setState(LOGGEDIN);
    const std::string frame = bigFrame(65534);
    std::string got;
    std::thread reader([&] {
        // The stall bound (5 s) counts from the first bytes, which arrive at once.
        pollfd p{peer, POLLIN, 0};
        ::poll(&p, 1, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        got = readSome(peer, 2 * frame.size(), 1500);
    });
    EXPECT_FALSE(c->sSend(frame.data(), static_cast<int>(frame.size())));
    lock.unlock();
    reader.join();
    lock.lock();
    EXPECT_LT(got.size(), frame.size());
    EXPECT_EQ(frame.compare(0, got.size(), got), 0) << "the frame was begun again";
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

// Frames queued on a busy connection leave in one send before the next frame
// written at once, in their order; frames still queued when the connection
// closes answer their requests with -5.
TEST_F(SendTest, QueuedFramesLeaveInOrderAndFailTheirRequestsWhenTheConnectionCloses) {
    TCPIPSocket::setIdleAfterUs(10'000'000); // every frame after a write queues
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connectLoggedIn(l, c);
    ASSERT_GE(peer, 0);
    const std::string a = dataFrame("<a/>"), b = dataFrame("<bb/>");
    ASSERT_TRUE(c->sSend(a.data(), static_cast<int>(a.size())));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c->sQueue(b.data(), static_cast<int>(b.size()), 0));
    EXPECT_TRUE(c->hasOutput());
    EXPECT_EQ(readSome(peer, a.size() + 1, 200), a) << "a queued frame went out on its own";
    ASSERT_TRUE(c->sendKeepAliveFrame(true));
    EXPECT_FALSE(c->hasOutput());
    const std::string got = readSome(peer, 3 * b.size() + 6);
    EXPECT_EQ(got.size(), 3 * b.size() + 6);
    EXPECT_EQ(got.substr(0, 3 * b.size()), b + b + b) << "the keep-alive went before the queued frames";

    const ksRQ rq = 0x00E00001, answered = 0x00E00002;
    rqIDList.addElement(rq, 5, "UDataGet", "");
    rqIDList.addElement(answered, 5, "NewCall", "");
    rqIDList.setResponseReceived(answered);
    ASSERT_TRUE(c->sQueue(b.data(), static_cast<int>(b.size()), rq));
    ASSERT_TRUE(c->sQueue(b.data(), static_cast<int>(b.size()), answered));
    c->sClose();
    EXPECT_FALSE(c->hasOutput());
    for (ksRQ r : {rq, answered}) {
        EXPECT_FALSE(rqIDList.isInProgress(r));
        EXPECT_EQ(rqIDList.getReturnCode(r), -5);
        rqIDList.removeElement(r);
    }
    TCPIPSocket::setIdleAfterUs(100);
}

// A burst leaves in pieces while it is being given: once the frames queued
// behind a write reach 4 KB they are written, in their order, so that the
// server starts on them while the rest are built; the frames given after that
// queue again. Frames of several sizes, one larger than a piece.
TEST_F(SendTest, ABurstLeavesInPiecesWhileItIsStillBeingGiven) {
    TCPIPSocket::setIdleAfterUs(10'000'000); // every frame after a write queues
    for (size_t body : {60, 300, 1500, 3000, 5000}) {
        SCOPED_TRACE(testing::Message() << "frames of " << body << " bytes");
        Listener l;
        TCPIPSocket* c = nullptr;
        int peer = connectLoggedIn(l, c);
        ASSERT_GE(peer, 0);
        const std::string lone = dataFrame("<a/>");
        ASSERT_TRUE(c->sSend(lone.data(), static_cast<int>(lone.size())));
        std::string piece;
        for (int i = 0; piece.size() < 4096; ++i) {
            const std::string f =
                dataFrame("<b n=\"" + std::to_string(i) + "\">" + std::string(body, 'x') + "</b>");
            ASSERT_TRUE(c->sQueue(f.data(), static_cast<int>(f.size()), 0));
            piece += f;
        }
        const std::string after = dataFrame("<c/>");
        ASSERT_TRUE(c->sQueue(after.data(), static_cast<int>(after.size()), 0));
        EXPECT_TRUE(c->hasOutput()) << "the frame given after the piece queues again";
        const std::string got = readSome(peer, lone.size() + piece.size() + after.size(), 300);
        EXPECT_EQ(got.size(), lone.size() + piece.size())
            << "the piece was not written while the burst was given";
        EXPECT_TRUE(got == lone + piece) << "the piece's frames were not written whole and in order";
        c->sClose();
        ::close(peer);
    }
    TCPIPSocket::setIdleAfterUs(100);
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

using SentLogTest = LoggingTest;

// Every rule of the sent-frame log: the line it writes, the severity tag of that
// line, and what must never appear (a password with escaped quotes, user data
// while log_print_udata is off). A frame kind that can carry user data shows it
// only with the setting on.
TEST_F(SentLogTest, EachRuleWritesItsLineAndNoSecret) {
    const std::string callid = "<CallId>ivr1\xFF"
                               "12\xFF"
                               "3</CallId>";
    const std::string agentLogin =
        "<QormMsg>" + callid + "<AgentLogin Queue=\"q\" Password=\"hu&quot;nt&apos;er2\"/></QormMsg>";
    const std::string uDataSet =
        "<QormMsg>" + callid +
        "<UDataSet Action=\"Replace\"><RequestId>5</RequestId><UDataEx><Node "
        "Name=\"AcctKey\" Type=\"Str\" Val=\"Acct4711\" /></UDataEx></UDataSet></QormMsg>";
    const std::string xfer = "<QormMsg>" + callid +
                             "<OneStepXfer DestDN=\"4000\"><UDataEx><Node Name=\"AcctKey\" Type=\"Str\" "
                             "Val=\"Acct4711\" /></UDataEx></OneStepXfer></QormMsg>";
    const std::string hidden = "<UDataEx>user data not logged per configuration value of log_print_udata = "
                               "false</UDataEx>";
    const std::string connected = "<QormMsg>" + callid + "<Connected/></QormMsg>";
    const std::string login = "<QormMsg><LoginReq Version=\"4.0\"/></QormMsg>";
    const std::string sent = "Sent     on socket <ivr1|7008|zr1> ";
    struct Row {
        const char* name;
        std::string frame;
        const char* udata;
        const char* agentLogin;
        const char* loginReq;
        const char* hb;
        const char* tag; // severity tag of the line
        std::string line;
    } rows[] = {
        {"1 UDataSet, udata off", dataFrame(uDataSet), "false", "true", "true", "false", "XM|",
         sent + "XML message <UDataAdd message with user data not logged per configuration value of "
                "log_print_udata = false>"},
        {"8 UDataSet, udata on", dataFrame(uDataSet), "true", "true", "true", "false", "XM|",
         sent + "XML message <" + uDataSet + ">"},
        {"2 AgentLogin, agent login off", dataFrame(agentLogin), "false", "false", "true", "false", "XM|",
         sent + "XML message <Agent Login message with password not logged per configuration value of "
                "log_print_agent_login = false>"},
        {"5 AgentLogin, agent login on", dataFrame(agentLogin), "false", "true", "true", "false", "XM|",
         sent + "XML message <<QormMsg>" + callid +
             "<AgentLogin Queue=\"q\" Password=\"********\"/></QormMsg>>"},
        {"3 LoginReq, login lines off", dataFrame(login), "false", "true", "false", "false", "DB|",
         sent + "XML message <" + login + ">"},
        {"4 Connected", dataFrame(connected), "false", "true", "true", "false", "XM|",
         sent + "XML message <" + connected + ">"},
        {"6 keep-alive request", header(0, 0), "false", "true", "true", "true", "ZR<",
         sent + "KeepAlive Request"},
        {"7 keep-alive response", header(1, 0), "false", "true", "true", "true", "ZR<",
         sent + "KeepAlive Response"},
        {"8 OneStepXfer, udata off", dataFrame(xfer), "false", "true", "true", "false", "XM|",
         sent + "XML message <<QormMsg>" + callid + "<OneStepXfer DestDN=\"4000\">" + hidden +
             "</OneStepXfer></QormMsg>>"},
        {"8 OneStepXfer, udata on", dataFrame(xfer), "true", "true", "true", "false", "XM|",
         sent + "XML message <" + xfer + ">"},
    };
    cfg.setLogPrintLevel("detail");
    logr.setConfig(true);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cfg.setLogPrintUData(r.udata);
        cfg.setLogPrintAgentLogin(r.agentLogin);
        cfg.setLogPrintLoginReq(r.loginReq);
        cfg.setLogPrintHB(r.hb);
        const size_t before = logText().size();
        TCPIPSocket c;
        c.setSocketName("ivr1", 7008, "zr1");
        c.logSentMessage(r.frame.data(), static_cast<int>(r.frame.size()));
        const std::string text = logText().substr(before);
        const size_t at = text.find(r.line + "\n");
        ASSERT_NE(at, std::string::npos) << text;
        const size_t lineStart = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
        EXPECT_NE(text.substr(from, at - from).find(r.tag), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(r.frame.size()) + " bytes of data on socket was sent"),
                  std::string::npos);
        EXPECT_EQ(text.find("hu&quot;nt"), std::string::npos);
        EXPECT_EQ(text.find("nt&apos;er2"), std::string::npos);
        if (std::string(r.udata) == "false") {
            EXPECT_EQ(text.find("Acct4711"), std::string::npos) << text;
        }
    }
    // With log_print_hb off a keep-alive writes no rule line at all.
    cfg.setLogPrintHB("false");
    const size_t before = logText().size();
    TCPIPSocket c;
    c.setSocketName("ivr1", 7008, "zr1");
    const std::string ka = header(0, 0);
    c.logSentMessage(ka.data(), static_cast<int>(ka.size()));
    EXPECT_EQ(logText().substr(before).find("KeepAlive"), std::string::npos);
}

// A frame the socket takes at once is written straight away while no line of
// the send steps would be written; with those lines on, every step runs and
// logs as before. Either way the frame arrives whole and its sent line is
// there, and a write to a peer that reset the connection fails and marks it.
TEST_F(LoggingTest, SendStepsRunAndLogWhenTheirLinesAreWritten) {
    struct Case {
        const char* level;
        bool stepsLogged;
    };
    for (const Case k : {Case{"xml", false}, Case{"debug", false}, Case{"detail", true}}) {
        SCOPED_TRACE(k.level);
        cfg.setLogPrintLevel(k.level);
        logr.setConfig(true);
        Listener l;
        TCPIPSocket* c = nullptr;
        int peer = connectLoggedIn(l, c);
        ASSERT_GE(peer, 0);
        const size_t before = logText().size();
        const std::string frame = dataFrame("<UDataGet port=\"3\"/>");
        EXPECT_TRUE(c->sSend(frame.data(), static_cast<int>(frame.size())));
        EXPECT_EQ(readSome(peer, frame.size()), frame);
        const std::string text = logText().substr(before);
        EXPECT_NE(text.find("Sent     on socket <ivr1|"), std::string::npos) << text;
        EXPECT_EQ(text.find("getsockopt says the socket is connected") != std::string::npos, k.stepsLogged)
            << text;
        EXPECT_EQ(text.find("Completed send loop") != std::string::npos, k.stepsLogged) << text;

        struct linger hard {
            1, 0
        };
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(peer);
        l.peers.clear();
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i)
            ok = c->sSend(frame.data(), static_cast<int>(frame.size()));
        EXPECT_FALSE(ok);
        EXPECT_EQ(c->getState(), DISCONNECTED);
        SocketListTestPeer::reset(sktList);
    }
}

// The raw road has no TLS: under tls "1", or once a connection was told TLS,
// it never connects in clear; a severe line says why.
TEST_F(LoggingTest, RawConnectUnderTlsIsRefused) {
    Listener l;
    for (const bool fromSetting : {true, false}) {
        SCOPED_TRACE(fromSetting ? "tls setting" : "connection told TLS");
        cfg.setTls(fromSetting ? "1" : "0");
        TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
        ASSERT_NE(c, nullptr);
        if (!fromSetting)
            c->setTLS("1");
        EXPECT_FALSE(c->sConnectToZerrin());
        EXPECT_NE(
            logText().find("TLS was set on (tls = 1) after the connections were opened without the "
                           "connection library, which alone carries TLS: ivr1|" +
                           std::to_string(l.port) + "|127.0.0.1 is not connected"),
            std::string::npos);
        pollfd p{l.fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection reached the peer";
        SocketListTestPeer::reset(sktList);
    }
    cfg.setTls("0");
}

} // namespace

// The connection list: load-sharing lists, reconfiguration, the choosers,
// hot standby, and the received-message queue.
#include "support.h"

#include "tables/Statistics.h"

#include <algorithm>

namespace {

struct ParseCase {
    const char* text;
    const char* host;
    const char* port;
    bool hasPort;
    bool valid;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, EntryIsSplitAtTheLastColon) {
    const ParseCase& c = GetParam();
    auto entries = SocketList::parseLoadSharing(c.text, nullptr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].host, c.host);
    EXPECT_EQ(entries[0].hasPort, c.hasPort);
    if (c.hasPort) {
        EXPECT_EQ(entries[0].port, c.port);
    }
    EXPECT_EQ(entries[0].valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(Entries, ParseTest,
                         ::testing::Values(ParseCase{"h:o:st:4000", "h:o:st", "4000", true, true},
                                           ParseCase{":4000", ":4000", "", false, false},
                                           ParseCase{"host", "host", "", false, false},
                                           ParseCase{"host:", "host", "", true, false},
                                           ParseCase{"host:40a0", "host", "40a0", true, false},
                                           ParseCase{"host:0", "host", "0", true, false},
                                           ParseCase{"host:65535", "host", "65535", true, true},
                                           ParseCase{"host:65536", "host", "65536", true, false},
                                           ParseCase{"host:-1", "host", "-1", true, false},
                                           ParseCase{"host:007008", "host", "007008", true, true},
                                           ParseCase{" host:1", " host", "1", true, true}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ParseList, EmptyPiecesAreSkippedAndClientPortsPairByPosition) {
    const std::string ports = "5001,5002,5003";
    auto e = SocketList::parseLoadSharing("a:1,,bad,b:2", &ports);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].clientPort, "5001");
    EXPECT_FALSE(e[1].valid);
    EXPECT_EQ(e[1].clientPort, "5002"); // a dropped entry drops its own port
    EXPECT_EQ(e[2].host, "b");
    EXPECT_EQ(e[2].clientPort, "5003");
}

class SocketListTest : public ZerrinTest {
protected:
    TCPIPSocket* add(uint16_t port, const char* host = "127.0.0.1", int state = LOGGEDIN) {
        TCPIPSocket* c = sktList.create("ivr1", port, host, nullptr);
        EXPECT_NE(c, nullptr);
        if (c)
            c->setState(state);
        return c;
    }
    std::vector<int> ports() {
        std::vector<int> out;
        for (int i = 0; i < sktList.size(); ++i)
            out.push_back(static_cast<int>(sktList.getSocket(i)->getPort()));
        return out;
    }
};

TEST_F(SocketListTest, DirectModeLoginOptionAddsServersOnce) {
    add(7000);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:7000,127.0.0.1:7001,127.0.0.1:7002");
    EXPECT_TRUE(sktList.setConfig());
    EXPECT_EQ(ports(), (std::vector<int>{7000, 7001, 7002}));
    // Direct mode never removes a server.
    cfg.setLoadSharingZerrins("127.0.0.1:7003");
    EXPECT_TRUE(sktList.setConfig());
    EXPECT_EQ(ports(), (std::vector<int>{7000, 7001, 7002, 7003}));
}

TEST_F(SocketListTest, ListWithoutValidEntryIsRefusedAndChangesNothing) {
    add(7000);
    for (const char* bad : {"host:", ":4000,host", "127.0.0.1:40a0", "127.0.0.1:0,127.0.0.1:99999", ""}) {
        cfg.setLoadSharingZerrins(bad);
        EXPECT_FALSE(sktList.setConfig()) << bad;
        EXPECT_EQ(ports(), (std::vector<int>{7000})) << bad;
    }
}

TEST_F(SocketListTest, InvalidEntriesAreDroppedOthersApplied) {
    add(7000);
    cfg.setLoadSharingZerrins("127.0.0.1:70x1,127.0.0.1:7002,127.0.0.1:");
    EXPECT_TRUE(sktList.setConfig());
    EXPECT_EQ(ports(), (std::vector<int>{7000, 7002}));
}

TEST_F(SocketListTest, ReconfigurationAddsKeepsAndRemovesWithClose) {
    cfg.setConnectionLevel(70);
    Listener a;
    cfg.setLoadSharingZerrins(("127.0.0.1:" + std::to_string(a.port) + ",127.0.0.1:7002").c_str());
    ASSERT_TRUE(sktList.setConfig());
    std::shared_ptr<TCPIPSocket> first = sktList.getSocketShared(0);
    ASSERT_TRUE(TCPIPSocketTestPeer::connectOnly(*first));
    int peer = a.accept();
    ASSERT_GE(peer, 0);

    cfg.setLoadSharingZerrins("127.0.0.1:7002,127.0.0.1:7003");
    ASSERT_TRUE(sktList.setConfig());
    EXPECT_EQ(ports(), (std::vector<int>{7002, 7003}));
    // The dropped server's socket is closed, not left open and unowned.
    EXPECT_EQ(first->getSocketHandle(), -1);
    EXPECT_EQ(readSome(peer, 1), "");
}

TEST_F(SocketListTest, BadListWhileRunningIsRefusedAndPreviousKept) {
    cfg.setConnectionLevel(70);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:7002");
    ASSERT_TRUE(sktList.setConfig());
    const std::vector<int> before = ports();

    cfg.setLoadSharingZerrins("127.0.0.1:abc");
    EXPECT_FALSE(sktList.setConfig());
    EXPECT_EQ(ports(), before);

    cfg.setLoadSharingZerrins("");
    EXPECT_FALSE(sktList.setConfig());
    EXPECT_EQ(ports(), before);

    // Client ports that do not match the servers in number: refused, no exit.
    cfg.setLoadSharingZerrins("127.0.0.1:7003");
    cfg.setClientSidePorts("6001,6002");
    EXPECT_FALSE(sktList.setConfig());
    EXPECT_EQ(ports(), before);
}

TEST_F(SocketListTest, ClientPortsPairWithTheirConfiguredEntry) {
    cfg.setConnectionLevel(70);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:bad,127.0.0.1:7003");
    cfg.setClientSidePorts("6001,6002,6003");
    ASSERT_TRUE(sktList.setConfig());
    ASSERT_EQ(sktList.size(), 2);
    EXPECT_STREQ(sktList.getSocket(0)->getClientSidePort(), "6001");
    EXPECT_STREQ(sktList.getSocket(1)->getClientSidePort(), "6003");
}

using SocketListDeathTest = SocketListTest;

TEST_F(SocketListDeathTest, FirstConfigurationWithMismatchedClientPortsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    cfg.setConnectionLevel(70);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:7002");
    cfg.setClientSidePorts("6001");
    EXPECT_EXIT(sktList.setConfig(), ::testing::ExitedWithCode(255), "");
}

TEST_F(SocketListDeathTest, FirstConfigurationWithNoServerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    cfg.setConnectionLevel(70);
    cfg.setLoadSharingZerrins("");
    EXPECT_EXIT(sktList.setConfig(), ::testing::ExitedWithCode(255), "");
}

TEST_F(SocketListTest, HotStandbyNeedsExactlyTwoServers) {
    cfg.setZerrinModeHA("true");
    cfg.setConnectionLevel(70);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7003");
    EXPECT_FALSE(sktList.setConfig());
    EXPECT_EQ(sktList.size(), 0);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:x");
    EXPECT_FALSE(sktList.setConfig());
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:7002");
    EXPECT_TRUE(sktList.setConfig());
    EXPECT_EQ(sktList.size(), 2);
}

TEST_F(SocketListTest, HotStandbyInDirectModeCountsTheConnectedServer) {
    cfg.setZerrinModeHA("true");
    add(7001);
    cfg.setLoadSharingZerrins("127.0.0.1:7001,127.0.0.1:7002");
    EXPECT_FALSE(sktList.setConfig());
    cfg.setLoadSharingZerrins("127.0.0.1:7002");
    EXPECT_TRUE(sktList.setConfig());
    EXPECT_EQ(ports(), (std::vector<int>{7001, 7002}));
}

TEST_F(SocketListTest, NewCallsGoByPortModuloUndivertedLoggedIn) {
    TCPIPSocket* p = add(7001);
    TCPIPSocket* q = add(7002);
    add(7009, "127.0.0.1", LOGININPROCESS); // skipped, not counted
    TCPIPSocket* r = add(7003);
    std::vector<TCPIPSocket*> got;
    for (ksPORT port = 0; port < 5; ++port)
        got.push_back(sktList.getSocketForNewCall(port));
    EXPECT_EQ(got, (std::vector<TCPIPSocket*>{p, q, r, p, q}));
    // The same port keeps its connection while the set does not change.
    EXPECT_EQ(sktList.getSocketForNewCall(4), q);

    q->setDivertAllCalls(true);
    got.clear();
    for (ksPORT port = 0; port < 3; ++port)
        got.push_back(sktList.getSocketForNewCall(port));
    EXPECT_EQ(got, (std::vector<TCPIPSocket*>{p, r, p}));
    // Agents ignore diversion: n is still 3.
    EXPECT_EQ(sktList.getSocketForAgent(1), q);
    EXPECT_EQ(sktList.getNumAvailableSkts(), 3);
    EXPECT_EQ(sktList.getNumAvailableNonDivertedSkts(), 2);
    EXPECT_EQ(sktList.getSocketForNewCall(0xFFFFFFFFu), sktList.getSocketForNewCall(0xFFFFFFFFu % 2));
}

TEST_F(SocketListTest, NothingLoggedInMeansNoChoice) {
    add(7001, "127.0.0.1", CONNECTED);
    add(7002, "127.0.0.1", DISCONNECTED);
    EXPECT_EQ(sktList.getSocketForNewCall(0), nullptr);
    EXPECT_EQ(sktList.getSocketForAgent(0), nullptr);
    EXPECT_EQ(sktList.getSocketForThisPortHost(7001, "127.0.0.1", false), nullptr);
    EXPECT_NE(sktList.getSocketForThisPortHost(7001, "127.0.0.1", true), nullptr);
    EXPECT_EQ(sktList.getAnyLoggedInSocket(), nullptr);
    EXPECT_FALSE(sktList.isAnySocketAvailable());
    EXPECT_NE(sktList.getSocket(1), nullptr);
    EXPECT_EQ(sktList.getSocket(2), nullptr);
}

TEST_F(SocketListTest, ServerPauseOfAnUnknownPortDivertsNothing) {
    TCPIPSocket* p = add(7001);
    sktList.setZerrinInShutDown(12345);
    EXPECT_FALSE(p->isCallsDiverted());
}

TEST_F(SocketListTest, HotStandbyChoosersUseTheFirstLoggedIn) {
    cfg.setZerrinModeHA("true");
    TCPIPSocket* a = add(7001, "127.0.0.1", CONNECTED);
    TCPIPSocket* b = add(7001, "127.0.0.10");
    EXPECT_EQ(sktList.getSocketForNewCall(0), b);
    EXPECT_EQ(sktList.getSocketForNewCall(1), b);
    EXPECT_EQ(sktList.getSocketForAgent(0), b);
    EXPECT_EQ(sktList.getSocketForExistingCall(3), b);
    EXPECT_EQ(sktList.getSocketForThisPortHost(7001, "127.0.0.1", false), b);

    a->setState(LOGGEDIN);
    // Hosts 127.0.0.1 and 127.0.0.10: one name a prefix of the other, still peers.
    EXPECT_EQ(sktList.getSocketForHA(a), b);
    EXPECT_EQ(sktList.getSocketForHA(b), a);
    b->setPrimary(true);
    EXPECT_TRUE(b->isPrimary());
    EXPECT_FALSE(a->isPrimary());
    EXPECT_EQ(sktList.getPrimaryHASocket(), b);
    EXPECT_EQ(sktList.getBackupHASocket(), a);
    a->setPrimary(true);
    EXPECT_FALSE(b->isPrimary());
    EXPECT_EQ(sktList.getPrimaryHASocket(), a);
}

TEST_F(SocketListTest, RemoveSocketClosesAndTakesOut) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connectLoggedIn(l, c);
    ASSERT_GE(peer, 0);
    std::shared_ptr<TCPIPSocket> held = sktList.getSocketShared(0);
    EXPECT_TRUE(sktList.isSocketInList(std::to_string(l.port).c_str(), "127.0.0.1"));
    sktList.removeSocket(std::to_string(l.port).c_str(), "127.0.0.1");
    EXPECT_EQ(sktList.size(), 0);
    EXPECT_EQ(held->getSocketHandle(), -1);
    EXPECT_EQ(readSome(peer, 1), "");
}

// The queued road: header-only units and messages of several connections are
// dispatched in the order they were queued.
TEST_F(SocketListTest, QueuedMessagesAreDispatchedInArrivalOrder) {
    cfg.setZerrinModeHA("true");
    TCPIPSocket* a = add(7001);
    TCPIPSocket* b = add(7002);
    a->setFd(11);
    b->setFd(12);
    const char junk[] = "<not a message>";
    // Every data message but a LoginResp makes its connection primary, so
    // the primary shows which message ran last.
    sktList.addResponseMsgToList(11, junk, sizeof junk - 1);
    sktList.addResponseMsgToList(99, junk, sizeof junk - 1); // no such connection: dropped
    sktList.addResponseMsgToList(12, junk, sizeof junk - 1);
    const int64_t before = stats.get(Statistics::ReceivedMessages);
    sktList.processRespMsgs();
    EXPECT_TRUE(b->isPrimary());
    EXPECT_FALSE(a->isPrimary());
    EXPECT_EQ(stats.get(Statistics::ReceivedMessages), before + 3);

    sktList.addResponseMsgToList(12, junk, sizeof junk - 1);
    sktList.addResponseMsgToList(11, junk, sizeof junk - 1);
    sktList.processRespMsgs();
    EXPECT_TRUE(a->isPrimary());
    EXPECT_FALSE(b->isPrimary());
}

TEST_F(SocketListTest, QueuedKeepAliveRequestIsAnswered) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connectLoggedIn(l, c);
    ASSERT_GE(peer, 0);
    c->setFd(21);
    const std::string ka = header(0, 2);
    sktList.addResponseMsgToList(21, ka.data(), 6);
    sktList.processRespMsgs();
    EXPECT_EQ(readSome(peer, 6), header(1, 2));
    EXPECT_FALSE(c->isPrimary()) << "a header-only unit never makes a primary";
}

} // namespace

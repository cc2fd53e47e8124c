// The network output against two simulators: records kept while no server
// answers and sent in order once one does, the turns between primary and
// backup, the connection events and their silence, what never goes out, the
// transport port of each server, a clean close, and the output without a
// cluster.
#include "netlog_testing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

using namespace netlogtest;

namespace {

testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new Quiet);

struct NetOutput : ::testing::Test {
    mctest::Loop loop;
    msim::Simulator primary, backup;
    msim::ListenerId lp = -1, lb = -1;
    void SetUp() override {
        lp = primary.addListener();
        lb = backup.addListener();
        primary.start();
        backup.start();
    }
    int pport() { return primary.port(lp); }
    int bport() { return backup.port(lb); }
};

} // namespace

TEST_F(NetOutput, BacklogLoggedWhileBothAreDownArrivesInOrder) {
    primary.stopListener(lp);
    backup.stopListener(lb);
    NetLog log(pport(), bport());
    // Each server's first failure is reported once; the next turns are silent.
    ASSERT_TRUE(log.waitEvents({4502}, 2));
    log.logNumbered(0, 5000);
    logMessage(log.h, kDebugRecord, 1);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(log.idsOf({4502, 4503, 4504}), (std::vector<int>{4502, 4502}));
    auto failed = log.eventsOf({4502});
    EXPECT_EQ(failed[0].text.rfind("Cannot connect to Message server 'primary' at host '127.0.0.1', port " +
                                       std::to_string(pport()) + ", reason '",
                                   0),
              0u)
        << failed[0].text;
    EXPECT_EQ(failed[1].text.rfind("Cannot connect to Message server 'backup' at host '127.0.0.1', port " +
                                       std::to_string(bport()) + ", reason '",
                                   0),
              0u)
        << failed[1].text;

    // The reason is the connection library's error number of the failed
    // connect: the refusal's.
    for (const Event& e : failed)
        EXPECT_EQ(e.text.substr(e.text.rfind(", reason '")),
                  ", reason '" + std::to_string(ECONNREFUSED) + "'")
            << e.text;

    backup.startListener(lb);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    // The log's own events come after the backlog; the debug record never.
    ASSERT_TRUE(waitNumbered(backup, 5000));
    EXPECT_EQ(numbers(backup), range(0, 5000));
    for (const msim::LogEntry& e : backup.records()) {
        EXPECT_TRUE(e.ok) << e.error;
        EXPECT_NE(e.rec.id, kDebugRecord);
        EXPECT_EQ(e.msg.keyFlags, 3);
        EXPECT_EQ(e.msg.iKey, 7);
        EXPECT_EQ(uint32_t(e.rec.id), e.msg.ulKey);
        EXPECT_EQ(e.msg.origin, 7u);
        EXPECT_EQ(e.msg.priority, 2);
    }
    EXPECT_EQ(log.eventsOf({4503})[0].text,
              "Connected to Message server 'backup' at host '127.0.0.1', port " + std::to_string(bport()));
    EXPECT_EQ(primary.recordCount(), 0u);
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->DroppedCount(); }), 0u);
}

TEST_F(NetOutput, TurnsBetweenPrimaryAndBackupEverySecond) {
    // Both accept and close before answering: every turn is a connection.
    primary.setRegistration(lp, msim::Registration::Close);
    backup.setRegistration(lb, msim::Registration::Close);
    auto t0 = std::chrono::steady_clock::now();
    NetLog log(pport(), bport());
    ASSERT_TRUE(primary.waitForConnection(1, kWait));
    ASSERT_TRUE(backup.waitForConnection(1, kWait));
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(primary.connections().size(), 1u);
    ASSERT_TRUE(primary.waitForConnection(2, kWait));
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(backup.connections().size(), 1u);
    EXPECT_GE(t1 - t0, 900ms);
    EXPECT_GE(t2 - t1, 900ms);
    EXPECT_EQ(log.idsOf({4502, 4503, 4504}), (std::vector<int>{4502, 4502}));
}

TEST_F(NetOutput, ALostConnectionIsReportedAndTheCountStartsAgain) {
    NetLog log(pport(), bport());
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    primary.stopListener(lp);
    backup.stopListener(lb);
    primary.dropAll(lp);
    // Lost, then each server's failure once more.
    ASSERT_TRUE(log.waitEvents({4502, 4503, 4504}, 4));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(log.idsOf({4502, 4503, 4504}), (std::vector<int>{4503, 4504, 4502, 4502}));
    EXPECT_EQ(log.eventsOf({4504})[0].text,
              "Connection to Message server 'primary' at host '127.0.0.1', port " + std::to_string(pport()) +
                  " lost");
    // Back on the primary: records logged meanwhile follow.
    log.logNumbered(0, 50);
    primary.startListener(lp);
    ASSERT_TRUE(log.waitEvents({4503}, 2, 5000ms));
    ASSERT_TRUE(waitNumbered(primary, 50));
    auto got = numbers(primary);
    EXPECT_EQ(got, range(0, 50));
}

TEST_F(NetOutput, AnUnknownMessageFromTheServerChangesNothing) {
    NetLog log(pport(), -1);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    auto c = primary.waitForConnection(1, kWait);
    ASSERT_TRUE(c);
    ASSERT_TRUE(primary.push(c->id, primary.message(205)));
    log.logNumbered(0, 10);
    ASSERT_TRUE(waitNumbered(primary, 10));
    EXPECT_EQ(numbers(primary), range(0, 10));
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return int(o->state); }), int(LOG_OUT_OPENED));
    EXPECT_EQ(primary.connections().size(), 1u);
}

TEST_F(NetOutput, CloseSendsWhatIsQueuedFirst) {
    NetLog log(pport(), -1);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    {
        // All queued in one go, under the log's lock: no tick runs before the close.
        TLogServerRef s(log.h);
        for (int k = 0; k < 3000; ++k)
            s->logLogMessage(kNumbered, k);
    }
    log.close();
    ASSERT_TRUE(waitNumbered(primary, 3000));
    auto got = numbers(primary);
    EXPECT_EQ(got, range(0, 3000));
}

TEST_F(NetOutput, ARecordTooShortToCarryOneIsDroppedAndCounted) {
    primary.stopListener(lp);
    NetLog log(pport(), -1);
    log.logNumbered(0, 3);
    log.withOutput([](TLogNetOutput* o) {
        TGSSQueuePackedData d;
        d.DataLength = 4;
        d.pData = static_cast<char*>(std::malloc(4));
        std::memset(d.pData, 0, 4);
        return o->pNetQueue->put(d);
    });
    log.logNumbered(3, 3);
    primary.startListener(lp);
    ASSERT_TRUE(waitNumbered(primary, 6));
    EXPECT_EQ(numbers(primary), range(0, 6));
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->DroppedCount(); }), 1u);
}

// The transport section's "port" follows the server in use.
TEST_F(NetOutput, TheTransportPortIsThatOfTheServerInUse) {
    struct Case {
        bool withBackupPort;
        std::string onBackup;
    };
    for (const Case& c : {Case{true, "2222"}, Case{false, ""}}) {
        SCOPED_TRACE(c.onBackup);
        msim::Simulator p, b;
        auto l1 = p.addListener(), l2 = b.addListener();
        // The primary closes at once, the backup registers the client, which
        // then stays there (a backup that closed too would send it back to
        // the primary, and its port, before a slow test looked).
        p.setRegistration(l1, msim::Registration::Close);
        p.start();
        b.start();
        NetLog log(p.port(l1), b.port(l2), nullptr, [&](TLogServer& s) {
            s.protocol = XKVListCreate();
            XKVList* t = XKVListCreateList(s.protocol, "transport");
            XKVListAddString(t, "primary-port", "1111");
            if (c.withBackupPort)
                XKVListAddString(t, "backup-port", "2222");
        });
        auto port = [&] {
            TLogServerRef s(log.h);
            XKVList* t = XKVListGetListValue(s->protocol, "transport", nullptr);
            const char* v = XKVListGetStringValue(t, "port", nullptr);
            return std::string(v ? v : "(none)");
        };
        ASSERT_TRUE(p.waitForConnection(1, kWait));
        EXPECT_EQ(port(), "1111");
        ASSERT_TRUE(b.waitForConnection(1, kWait));
        EXPECT_EQ(port(), c.onBackup);
    }
}

TEST_F(NetOutput, WithoutAClusterTheOutputFallsSilent) {
    NetLog log(pport(), -1);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    // The log server's configuration without a cluster, as it reaches the output.
    log.withOutput([](TLogNetOutput* o) {
        TLogServer* s = o->server;
        TKVListFree(s->messageCluster);
        s->messageCluster = nullptr;
        TLogOutputDef def{"network", 0x1F, 0};
        return o->Configure(&def);
    });
    auto off = log.eventsOf({9900});
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].text, "Network output disabled, cluster undefined");
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->priorityMask; }), 0);
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->ServerCount(); }), 0);
    auto c = primary.connections();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(primary.waitForClose(c[0].id, kWait));
    log.logNumbered(0, 5);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(numbers(primary).empty());
}

TEST_F(NetOutput, AClusterWithoutServersRetriesSilently) {
    NetLog log(logCreateClusterEx("", 0, 0, nullptr, nullptr, 0, 1, nullptr), nullptr);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(log.eventsOf({4500, 4502, 4503, 4504}).empty());
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->ServerCount(); }), 0);
    EXPECT_TRUE(log.withOutput([](TLogNetOutput* o) { return o->reconnect_timer_id != nullptr; }));
}

TEST_F(NetOutput, ARecordWhoseSendFailsGoesFirstNextTimeUntilItIsGivenUp) {
    NetLog log(pport(), -1);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    auto until = [&](const std::function<bool(TLogNetOutput*)>& pred) {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (!log.withOutput(pred)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    ASSERT_TRUE(until([](TLogNetOutput* o) { return o->pNetQueue->get_count() == 0; }));
    // The connection closed behind the output's back: every send fails.
    log.withOutput([](TLogNetOutput* o) { return mcCloseServer(o->m_Handle); });
    log.logNumbered(0, 2);
    ASSERT_TRUE(until([](TLogNetOutput* o) { return o->HasHeldRecord() == 1; }));
    // Held, the second still queued behind it, until three sends failed.
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->pNetQueue->get_count(); }), 1);
    ASSERT_TRUE(until([](TLogNetOutput* o) { return o->DroppedCount() == 2; }));
    EXPECT_EQ(log.withOutput([](TLogNetOutput* o) { return o->HasHeldRecord(); }), 0);
    EXPECT_TRUE(numbers(primary).empty());
}

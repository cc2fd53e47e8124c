// The start-up log, its configuration from the driver's application (the
// message-server cluster) and the hand-over of the library's own lines.
#include "integration_log/support.h"

#include <cerrno>
#include <functional>

namespace intlog {
namespace {

const auto* g_env = testing::AddGlobalTestEnvironment(new Env);

using HandOverLog = IntegrationLogTest;

TEST_F(HandOverLog, InitialLogOpensBeforeTheConfigurationServerIsReached) {
    ltg.setParameters("127.0.0.1", "1", nullptr, nullptr, nullptr, "drv", "ivr1", false);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ltg.openInitialLogging(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Connecting to the log server\n");
    ASSERT_NE(ptrLogServer, nullptr);
    // The log reaches numbered messages of the common catalogue.
    EXPECT_EQ(ltg.log(5060), 0);
}

// The first 4502 (primary down, backup up) is logged before the application's
// "Log" section is known; it reaches the message server once logConfigure
// has opened the network output, with everything after it, in order. The
// debug record below the application's level goes nowhere.
TEST_F(HandOverLog, EarlyRecordsAreReplayedToTheMessageServer) {
    msim::Simulator ms;
    msim::ListenerId l = ms.addListener();
    ms.start();
    world->put(msgServer(kMsgServer, ms.port(l)));
    putDriver({kMsgServer}, kLoopHost, {{"verbose", "standard"}, {"standard", "network"}});
    RefusingPort dead;
    startUp(dead.port);
    ASSERT_EQ(ltg.cs_port.c_str(), std::to_string(cs->port()));
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(ltg.configureLogging());
    }
    ltg.log(9000);
    ltg.log(5060);
    ASSERT_TRUE(pump([&] {
        auto r = recordIds(ms);
        return std::find(r.begin(), r.end(), 5060) != r.end();
    }));
    pump([] { return false; }, 100ms);
    // The records of the configuration-server connection and of the
    // application, in order; the network output's own 4503 (its connection to
    // the message server) is not one of them.
    std::vector<std::string> seen;
    for (const msim::LogEntry& e : ms.records()) {
        EXPECT_TRUE(e.ok) << e.error;
        if (e.rec.id == 9000 || e.rec.id == 5060 || e.rec.text.find("'confserv'") != std::string::npos)
            seen.push_back(e.rec.text);
    }
    const std::string at = "Configuration Server 'confserv' at host '127.0.0.1', port ";
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Cannot connect to " + at + std::to_string(dead.port) + ", reason 'unavailable'",
                        "Connected to " + at + std::to_string(cs->port()),
                        "Application started",
                    }));
    ASSERT_FALSE(ms.connections().empty());
    EXPECT_EQ(ms.connections()[0].registrations, 1);
}

// A message server down when the logging is configured: its connection
// event names the server by its application object and gives the error
// number of the refused connect; the record reaches the server once it is up.
TEST_F(HandOverLog, AMessageServerDownAtStartIsNamedWithTheReasonOfTheFailedConnect) {
    msim::Simulator ms;
    msim::ListenerId l = ms.addListener();
    ms.stopListener(l);
    ms.start();
    world->put(msgServer(kMsgServer, ms.port(l)));
    putDriver({kMsgServer}, kLoopHost, {{"verbose", "standard"}, {"standard", "network"}});
    startUp();
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(ltg.configureLogging());
    }
    pump([] { return false; }, 300ms);
    ms.startListener(l);
    const std::string line = "Cannot connect to Message server 'msgsrv" + std::to_string(kMsgServer) +
                             "' at host '127.0.0.1', port " + std::to_string(ms.port(l)) + ", reason '" +
                             std::to_string(ECONNREFUSED) + "'";
    auto texts = [&] {
        std::vector<std::string> out;
        for (const msim::LogEntry& e : ms.records())
            if (e.rec.id == 4502)
                out.push_back(e.rec.text);
        return out;
    };
    ASSERT_TRUE(pump([&] { return !texts().empty(); }));
    EXPECT_EQ(texts(), std::vector<std::string>{line});
}

// Of two message-server connections the last one's cluster is configured; a
// primary and its backup on one host both enter it (the backup answers once
// the primary is gone).
TEST_F(HandOverLog, TheLastMessageServerConnectionWinsAndKeepsItsBackup) {
    msim::Simulator first, primary, backup;
    msim::ListenerId lf = first.addListener(), lp = primary.addListener(), lb = backup.addListener();
    first.start();
    primary.start();
    backup.start();
    world->put(msgServer(kMsgServer, first.port(lf)));
    world->put(msgServer(kMsgServer2, primary.port(lp), kMsgServerBackup));
    world->put(msgServer(kMsgServerBackup, backup.port(lb)));
    putDriver({kMsgServer, kMsgServer2}, kLoopHost, {{"verbose", "standard"}, {"standard", "network"}});
    startUp();
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(ltg.configureLogging());
    }
    ltg.log(5060);
    ASSERT_TRUE(pump([&] {
        auto r = recordIds(primary);
        return std::find(r.begin(), r.end(), 5060) != r.end();
    }));
    primary.stopListener(lp);
    primary.dropAll(lp);
    ltg.log(5060);
    ASSERT_TRUE(pump([&] {
        auto r = recordIds(backup);
        return std::find(r.begin(), r.end(), 5060) != r.end();
    }));
    EXPECT_TRUE(first.connections().empty());
}

TEST_F(HandOverLog, WithoutAMessageServerTheLogIsConfiguredWithoutCluster) {
    world->put(object(9, {{"DBID", "40"}, {"name", "other"}, {"type", "4"}, {"state", "1"}}));
    putDriver({40, 41}, kLoopHost, {{"verbose", "all"}});
    startUp();
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_FALSE(ltg.configureLogging());
    EXPECT_EQ(logGetLevel(ptrLogServer), LOG_LEVEL_ALL);
    EXPECT_EQ(ownLines("network output"), 0);
}

// Log options that send records to the message server while the application
// has none it can reach: said at the level of standard events (tag "??|"),
// in both forms.
struct NoMessageServer {
    const char* name;
    csim::Record server;
    std::string line;
};

class NetworkWithoutMessageServer : public IntegrationLogTest,
                                    public ::testing::WithParamInterface<NoMessageServer> {};

TEST_P(NetworkWithoutMessageServer, IsSaidWhereItShows) {
    world->put(GetParam().server);
    putDriver({40}, kLoopHost, {{"verbose", "standard"}, {"standard", "stderr, Network"}});
    startUp();
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_FALSE(ltg.configureLogging() && GetParam().server.num("type") != 42);
    EXPECT_EQ(ownLines(GetParam().line), 1) << ownLog();
    EXPECT_EQ(ownLines("??|"), 1) << ownLog();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NetworkWithoutMessageServer,
    ::testing::Values(
        NoMessageServer{"AConnectionToAnotherType",
                        object(9, {{"DBID", "40"}, {"name", "other"}, {"type", "43"}, {"state", "1"}}),
                        "The Log options name the network output, but the application has no connection to a "
                        "message server (an application of type 42): no records go to a message server"},
        NoMessageServer{"AMessageServerWithoutHost",
                        object(9, {{"DBID", "40"},
                                   {"name", "ms"},
                                   {"type", "42"},
                                   {"state", "1"},
                                   {"serverInfo.hostDBID", "77"},
                                   {"serverInfo.port", "4000"}}),
                        "The Log options name the network output, but no host of the application's message "
                        "server could be read: no records go to a message server"}),
    [](const ::testing::TestParamInfo<NoMessageServer>& i) { return std::string(i.param.name); });

// After the hand-over the library's own lines are written by the logging
// library (here into the file of the Log option "all"), no longer by the
// library's own log; without a valid file nothing is handed over.
TEST_F(HandOverLog, OwnLinesGoToTheLoggingLibrary) {
    char tmpl[] = "/tmp/kestova_intlog_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string all = dir + "/own";
    putDriver({}, kLoopHost, {{"verbose", "all"}, {"all", all}});
    startUp();
    std::lock_guard<LibraryMutex> g(csThread);
    ltg.configureLogging();

    ltg.bLogFileValid = false;
    ltg.setLoggerToVantrel(false);
    EXPECT_FALSE(ltg.bLogToVantrelInitialized);
    EXPECT_FALSE(logr.isLogToVantrel());

    ltg.bLogFileValid = true;
    ltg.setLoggerToVantrel(true);
    EXPECT_FALSE(ltg.bLogToVantrelInitialized) << "re-initialisation does not hand over";

    ltg.setLoggerToVantrel(false);
    EXPECT_TRUE(ltg.bLogToVantrelInitialized);
    EXPECT_TRUE(logr.isLogToVantrel());
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "an own line after the hand-over");
    logFlush(ptrLogServer);
    EXPECT_EQ(ownLines("an own line after the hand-over"), 0);
    const std::string written = takeFiles(dir);
    EXPECT_NE(written.find("an own line after the hand-over"), std::string::npos) << written;
    EXPECT_NE(written.find("Vantrel common libraries initialized for logging."), std::string::npos);
}

// Once handed over, the library's write test follows the logging library's
// level as each configuration leaves it: free text is taken at "all" and
// "debug" only, and below that no line is built, so none reaches the file.
TEST_F(HandOverLog, TheWriteTestFollowsTheLoggingLibrarysLevel) {
    char tmpl[] = "/tmp/kestova_intlog_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string all = dir + "/own";
    putDriver({}, kLoopHost, {{"verbose", "all"}, {"all", all}});
    startUp();
    std::lock_guard<LibraryMutex> g(csThread);
    ltg.configureLogging();
    ltg.bLogFileValid = true;
    ltg.setLoggerToVantrel(false);
    ASSERT_TRUE(logr.isLogToVantrel());
    const struct {
        const char* verbose;
        bool taken;
    } rows[] = {{"none", false}, {"all", true},    {"standard", false},
                {"debug", true}, {"trace", false}, {"interaction", false}};
    for (const auto& row : rows) {
        putDriver({}, kLoopHost, {{"verbose", row.verbose}, {"all", all}});
        ConfFreeObject(CFGApplication, ltg.thisAppl, 0);
        ltg.thisAppl = static_cast<CfgApplication*>(ltg.getConfigurationObjectByName(CFGApplication, "drv"));
        ASSERT_NE(ltg.thisAppl, nullptr);
        ltg.configureLogging();
        EXPECT_EQ(logr.isAnyLogging(severe), row.taken) << row.verbose;
        EXPECT_EQ(logr.isAnyLogging(flow), row.taken) << row.verbose;
        logr.logfLocked(ksNO_PORT, 0, nullptr, severe, "a line at verbose %s", row.verbose);
    }
    logFlush(ptrLogServer);
    const std::string written = takeFiles(dir);
    for (const auto& row : rows)
        EXPECT_EQ(written.find("a line at verbose " + std::string(row.verbose) + "\n") != std::string::npos,
                  row.taken)
            << row.verbose << "\n"
            << written;
}

} // namespace
} // namespace intlog

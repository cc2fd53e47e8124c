// The configuration-server connection of the integration object against two
// simulators: primary, then backup, the swap of active and backup server,
// the backup the server reports checked against the stored one, the
// connection events 4502 and 4503 as the logging library writes them, and
// the numbered-message road without a log server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/Kestova.h"
#include "integration_testing.h"
#include "kestova/cfgobjects.h"

namespace {

using namespace inttest;

class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        initLibrary();
        ASSERT_EQ(0, conn_startup());
        resetObject();
        kestova.setCfgServerConnected(false);
    }
    void TearDown() override {
        if (socketId >= 0)
            ConfCloseServer(socketId);
        ConfCleanup();
        conn_cleanup();
        resetObject();
    }
    // What the library's own log gained since the mark.
    std::string ownLogSince(size_t mark) {
        std::string all = ownLog();
        return mark < all.size() ? all.substr(mark) : std::string();
    }
    bool connect() {
        std::lock_guard<LibraryMutex> g(csThread);
        return ltg.connectToConfigServer();
    }
};

TEST_F(Connect, PrimaryDownGivesOne4502Then4503OnTheBackupAndSwapsTheServers) {
    Servers s;
    const std::string primary = s.portA();
    s.a.stop();
    cfg.setCfgMgrBUHost("127.0.0.1");
    cfg.setCfgMgrBUPort(s.b.port());
    NumberedLog events("int_events_swap");
    ltg.setParameters("127.0.0.1", primary.c_str(), nullptr, "127.0.0.1", s.portB().c_str(), "app", "ivr1", false);
    ASSERT_TRUE(connect());
    EXPECT_STREQ(s.portB().c_str(), ltg.cs_port.c_str());
    EXPECT_STREQ(primary.c_str(), ltg.cs_port_bu.c_str());
    EXPECT_STREQ("127.0.0.1", ltg.cs_host.c_str());
    EXPECT_TRUE(ltg.isCfgServerBUFound);
    EXPECT_EQ(ltg.previousServer, socketId);
    EXPECT_TRUE(kestova.isCfgServerConnected());
    // The store names the server in use.
    EXPECT_STREQ("127.0.0.1", cfg.getCfgMgrHost());
    EXPECT_STREQ(s.portB().c_str(), cfg.getCfgMgrPort());
    const std::string text = events.close();
    const std::string unable = unableLine("127.0.0.1", std::stoi(primary));
    const std::string connected = connectedLine("127.0.0.1", s.b.port());
    EXPECT_EQ(1, count(text, unable)) << text;
    EXPECT_EQ(1, count(text, connected)) << text;
    EXPECT_LT(text.find(unable), text.find(connected));
    // The backup the answering server reports is the former primary; the
    // store takes it.
    EXPECT_STREQ(primary.c_str(), cfg.getCfgMgrBUPort());
}

TEST_F(Connect, BothDownGiveOne4502TheSevereLineAndFalse) {
    Servers s;
    s.a.stop();
    s.b.stop();
    const size_t mark = ownLog().size();
    NumberedLog events("int_events_down");
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, "127.0.0.1", s.portB().c_str(), "app", "ivr1",
                      false);
    EXPECT_FALSE(connect());
    EXPECT_FALSE(kestova.isCfgServerConnected());
    // Nothing swapped after a failure.
    EXPECT_STREQ(s.portA().c_str(), ltg.cs_port.c_str());
    const std::string text = events.close();
    EXPECT_EQ(1, count(text, "Cannot connect to Configuration Server")) << text;
    EXPECT_EQ(1, count(text, unableLine("127.0.0.1", s.a.port()))) << text;
    const std::string own = ownLogSince(mark);
    // The wording follows the error code the client left.
    for (const std::string& port : {s.portA(), s.portB()}) {
        const std::string line =
            errorCode == 1 ? "Configuration server on host = 127.0.0.1 and port = " + port +
                                 " could not be found, not available to connect to app application"
                           : "Configuration server on host = 127.0.0.1 and port = " + port +
                                 " is unable to connect to app application, error code = " +
                                 std::to_string(errorCode);
        EXPECT_EQ(1, count(own, line)) << own;
    }
}

// A server that refuses the application's login: its reason is logged beside
// the line with the error code; an unreachable server has none to give.
TEST_F(Connect, ARefusedLoginIsLoggedWithTheServersReason) {
    Servers s;
    s.a.addRule(3, csim::Rule::error(4));
    s.b.stop();
    const size_t mark = ownLog().size();
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, "127.0.0.1", s.portB().c_str(), "app", "ivr1",
                      false);
    EXPECT_FALSE(connect());
    const std::string own = ownLogSince(mark);
    const std::string at = "Configuration server on host = 127.0.0.1 and port = ";
    EXPECT_EQ(1, count(own, at + s.portA() + " is unable to connect to app application, error code = 4"))
        << own;
    EXPECT_EQ(1, count(own, at + s.portA() +
                                ", reason: Invalid logon information specified. Check your User name and "
                                "Password and try again."))
        << own;
    EXPECT_EQ(0, count(own, at + s.portB() + ", reason: ")) << own;
}

TEST_F(Connect, PrimaryDownWithoutBackupGivesFalseAfterOneTry) {
    Servers s;
    s.a.stop();
    NumberedLog events("int_events_nobu");
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, nullptr, nullptr, "app", "ivr1", false);
    const size_t mark = ownLog().size();
    EXPECT_FALSE(connect());
    EXPECT_EQ(0, count(ownLogSince(mark), "with backup params"));
    EXPECT_EQ(1, count(events.close(), unableLine("127.0.0.1", s.a.port())));
}

// The backup the server reports (S1 on 127.0.0.1) against the one stored at
// start-up: host in any case, port exactly.
TEST_F(Connect, ReportedBackupIsComparedWithTheStoredOne) {
    Servers s;
    const std::string mismatch = "Configuration server configured backup host 127.0.0.1 port " + s.portB() +
                                 " does not match the cfg server information given at startup.";
    struct Case {
        const char* host;
        std::string port;
        bool differs;
    } cases[] = {
        {"127.0.0.1", s.portB(), false},
        {"127.0.0.1", s.portB() + "1", true},
        {"127.0.0.10", s.portB(), true},
        {"127.0.0.1", std::to_string(s.b.port() / 10), true},
    };
    for (const Case& c : cases) {
        resetObject();
        cfg.setCfgMgrBUHost(c.host);
        cfg.setCfgMgrBUPort(std::stoul(c.port));
        ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, nullptr, nullptr, "app", "ivr1", false);
        const size_t mark = ownLog().size();
        ASSERT_TRUE(connect()) << c.host << ":" << c.port;
        EXPECT_EQ(c.differs ? 1 : 0, count(ownLogSince(mark), mismatch)) << c.host << ":" << c.port;
        EXPECT_TRUE(ltg.isCfgServerBUFound);
        EXPECT_STREQ(s.portB().c_str(), ltg.cs_port_bu.c_str());
        if (c.differs) {
            EXPECT_STREQ("127.0.0.1", cfg.getCfgMgrBUHost());
            EXPECT_STREQ(s.portB().c_str(), cfg.getCfgMgrBUPort());
        }
        ConfCloseServer(socketId);
        socketId = -1;
    }
}

// A server that reports no backup while one was given keeps the flag; with
// none given the flag goes.
TEST_F(Connect, NoReportedBackupKeepsOnlyAGivenOne) {
    auto world = std::make_shared<csim::World>();
    csim::Simulator solo(Servers::named("S2", 3, 0), world);
    solo.start();
    world->put(object(10, {{"DBID", "20"}, {"name", "127.0.0.1"}, {"state", "1"}}));
    world->put(solo.serverApplication("confserv_solo", 20));
    world->put(object(9, {{"DBID", "9"}, {"name", "app"}, {"type", "101"}, {"state", "1"},
                          {"appServerDBIDs[+].appServerDBID", "3"}}));
    const std::string port = std::to_string(solo.port());
    for (bool given : {true, false}) {
        resetObject();
        ltg.setParameters("127.0.0.1", port.c_str(), nullptr, given ? "127.0.0.1" : nullptr, given ? "1" : nullptr,
                          "app", "ivr1", false);
        ltg.isCfgServerBUFound = true;
        const size_t mark = ownLog().size();
        ASSERT_TRUE(connect());
        EXPECT_EQ(1, count(ownLogSince(mark), "A backup to this Configuration server was not configured in Xaq."));
        EXPECT_EQ(given, ltg.isCfgServerBUFound);
        ConfCloseServer(socketId);
        socketId = -1;
    }
}

// One 4502 per outage and one 4503 per recovery, whatever the port text.
TEST_F(Connect, EventsAlternateAndCarryThePortNumber) {
    struct Case {
        const char* port;
        int number;
    } cases[] = {{"7", 7}, {"20000", 20000}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        resetObject();
        ltg.cs_host.set("cfg.example");
        ltg.cs_port.set(c.port);
        NumberedLog events("int_events_ports");
        {
            std::lock_guard<LibraryMutex> g(csThread);
            ltg.issueClientUnableConnectMsg();
            ltg.issueClientUnableConnectMsg();
            ltg.issueClientConnectedMsg();
            ltg.issueClientConnectedMsg();
            ltg.issueClientUnableConnectMsg();
        }
        const std::string text = events.close();
        const char* shown = c.port ? c.port : "(absent)";
        EXPECT_EQ(2, count(text, unableLine("cfg.example", c.number))) << shown << "\n" << text;
        EXPECT_EQ(1, count(text, connectedLine("cfg.example", c.number))) << shown << "\n" << text;
    }
}

TEST_F(Connect, NumberedMessageWithoutLogServerReturnsZeroAndPrintsNothing) {
    ASSERT_EQ(nullptr, ptrLogServer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, ltg.log(4502, "Configuration Server", "confserv", "h", 1, "unavailable"));
    EXPECT_EQ(0, ltg.logWriteLocal("a line"));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, ptrLogServerPrev);
}

TEST_F(Connect, ReadsReturnCopiesWhileSynchronous) {
    Servers s;
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, nullptr, nullptr, "app", "ivr1", false);
    ASSERT_TRUE(connect());
    auto* app = static_cast<CfgApplication*>(ltg.getConfigurationObjectByName(9, "app"));
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(9u, app->DBID);
    EXPECT_EQ(app, ltg.pCfgObj);
    auto* ivr = static_cast<CfgIVR*>(ltg.getConfigurationObjectByDBID(33, 5));
    ASSERT_NE(nullptr, ivr);
    EXPECT_STREQ("ivr1", ivr->name);
    EXPECT_EQ(nullptr, ltg.getConfigurationObjectByName(9, "nobody"));
    ConfFreeObject(9, app, 0);
    ConfFreeObject(33, ivr, 0);
}

} // namespace

namespace {

// Re-initialisation is for a library whose start-up ran to its end (its
// logging handed over or not): before that it does nothing.
TEST_F(Connect, ReInitializeBeforeTheStartUpEndedDoesNothing) {
    Servers s;
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, "127.0.0.1", s.portB().c_str(), "app", "ivr1", false);
    ltg.bStartupDone = false;
    EXPECT_FALSE(ltg.reInitialize());
    EXPECT_STREQ(s.portA().c_str(), ltg.cs_port.c_str());
    EXPECT_FALSE(ltg.bInAsynchMode);
    EXPECT_EQ(-1, socketId);
}

// The configuration server lost after start-up: the engine's periodic check
// (inside ksWatch) sends 4502 once and re-initialises, each time on the other
// server, without waiting for the open.
TEST_F(Connect, PeriodicCheckReportsOnceAndAlternatesTheServers) {
    Servers s;
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, nullptr, nullptr, "app", "ivr1", false);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(ltg.isCfgServerBUFound);
    ASSERT_STREQ(s.portB().c_str(), ltg.cs_port_bu.c_str());
    ConfCloseServer(socketId);
    s.a.stop();
    NumberedLog events("int_events_lost");
    ltg.bStartupDone = true;
    kestova.setCfgServerConnected(false);
    cfg.setConnectionLevel(70);
    const size_t mark = ownLog().size();
    // Each check is due 5 x time_recon_zr (1 s here) after the one before.
    std::vector<std::string> ports;
    for (int i = 0; i < 2; ++i) {
        const std::string before = ltg.cs_port.c_str();
        for (int waited = 0; waited < 3000 && before == ltg.cs_port.c_str(); waited += 50)
            ksWatch(50);
        ports.push_back(ltg.cs_port.c_str());
        if (i == 0) {
            EXPECT_TRUE(s.b.waitForConnections(1, std::chrono::milliseconds(2000)));
        }
    }
    cfg.setConnectionLevel(0);
    ltg.bStartupDone = false;
    EXPECT_EQ((std::vector<std::string>{s.portB(), s.portA()}), ports);
    EXPECT_TRUE(ltg.bInAsynchMode);
    const std::string own = ownLogSince(mark);
    EXPECT_EQ(2, count(own, "The Configuration Server is unavailable, attempting to restore communications"));
    const std::string text = events.close();
    EXPECT_EQ(1, count(text, "Cannot connect to Configuration Server")) << text;
}

// Every driver thread's ksWatch runs the check; the restore releases the lock
// while it runs, and the threads that come meanwhile start none of their own:
// one session on the other server, one line.
TEST_F(Connect, PeriodicCheckFromManyThreadsRestoresOnce) {
    Servers s;
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, nullptr, nullptr, "app", "ivr1", false);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(ltg.isCfgServerBUFound);
    ConfCloseServer(socketId);
    s.a.stop();
    ltg.bStartupDone = true;
    kestova.setCfgServerConnected(false);
    cfg.setConnectionLevel(70);
    const size_t mark = ownLog().size();
    const std::string before = ltg.cs_port.c_str();
    std::atomic<bool> switched{false};
    std::vector<std::thread> drivers;
    for (int t = 0; t < 4; ++t)
        drivers.emplace_back([&] {
            // Until one check has run, and a while after it.
            for (int waited = 0; waited < 7000 && !switched; waited += 10) {
                ksWatch(10);
                std::lock_guard<LibraryMutex> g(csThread);
                switched = before != ltg.cs_port.c_str();
            }
            for (int i = 0; i < 30; ++i)
                ksWatch(10);
        });
    for (auto& d : drivers)
        d.join();
    EXPECT_TRUE(s.b.waitForConnections(1, std::chrono::milliseconds(2000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cfg.setConnectionLevel(0);
    ltg.bStartupDone = false;
    EXPECT_TRUE(switched);
    EXPECT_EQ(1u, s.b.connections().size());
    EXPECT_EQ(1,
              count(ownLogSince(mark), "The Configuration Server is unavailable, attempting to restore communications"));
}

// The configuration client files a connection under its socket, which each
// reconnection may change: every restore still restores the one session
// (request 40) on the other server, however the sockets are numbered.
TEST_F(Connect, EveryRestoreRestoresTheSessionWhateverItsSocket) {
    Servers s;
    ltg.setParameters("127.0.0.1", s.portA().c_str(), nullptr, nullptr, nullptr, "app", "ivr1", false);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(ltg.isCfgServerBUFound);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        ltg.setAsynchMode();
        ltg.setDispatchFunction();
    }
    ltg.bStartupDone = true;
    std::vector<int> held; // sockets that move the next connection's number on
    for (int round = 0; round < 4; ++round) {
        csim::Simulator& lost = round % 2 == 0 ? s.a : s.b;
        csim::Simulator& other = round % 2 == 0 ? s.b : s.a;
        const uint64_t seq = other.lastSeq();
        lost.drop(csim::DropMode::Reset);
        for (int i = 0; i < 20; ++i)
            conn_do_multi_scan(0x790, nullptr, 10);
        held.push_back(socket(AF_INET, SOCK_STREAM, 0));
        kestova.setCfgServerConnected(false);
        ASSERT_TRUE(ltg.reInitialize());
        bool restored = false;
        for (int i = 0; i < 300 && !restored; ++i) {
            conn_do_multi_scan(0x790, nullptr, 10);
            for (const csim::Exchange& e : other.exchanges(seq))
                restored = restored || (e.dir == csim::Exchange::In && e.id() == 40);
        }
        EXPECT_TRUE(restored) << "round " << round << ": the session was not restored";
        for (const csim::Exchange& e : other.exchanges(seq))
            EXPECT_FALSE(e.dir == csim::Exchange::In && e.id() == 3) << "round " << round << ": a new session was registered";
        lost.restore();
    }
    for (int fd : held)
        close(fd);
    ltg.bStartupDone = false;
}

// The lines of the connection, the registration and the switch to
// asynchronous mode, as an operator reads them.
TEST_F(Connect, OperatorLinesOfTheConnection) {
    Servers s;
    const std::string a = s.portA(), b = s.portB();
    const size_t mark = ownLog().size();
    ltg.setParameters("127.0.0.1", a.c_str(), "0", nullptr, nullptr, "app", "ivr1", false);
    ASSERT_TRUE(connect());
    {
        std::lock_guard<LibraryMutex> g(csThread);
        ASSERT_TRUE(ltg.registerForNotifications(false));
        ltg.setAsynchMode();
        ltg.setDispatchFunction();
    }
    const std::string sid = std::to_string(socketId);
    const std::string own = ownLogSince(mark);
    const std::string lines[] = {
        "Saving primary cfg server info,  host=127.0.0.1, port=" + a + ", client side port=0",
        "Saving application name=app, ivr name=ivr1",
        "Opened connection to Configuration Server on host = 127.0.0.1 and port = " + a + " using socket = " + sid +
            " and app application",
        "A backup to this Configuration server was configured, host 127.0.0.1 port " + b,
        "Registering with Cfg Server for notifications with socket id " + sid,
        "Registered with Configuration Server to receive dynamic changes to application data",
        "Registered with Configuration Server to receive dynamic changes to port data",
        "Registered with Configuration Server to receive dynamic changes to ivr data",
        "Setting configuration library to asynch mode.",
        "ConfSetCallMode to Async succeeded.",
        "Configuring a dispatch function to receive notifications. socketId= " + sid + " ",
        "connectToConfigServer called ConfOpenServerX with params ",
    };
    for (const std::string& line : lines)
        EXPECT_EQ(1, count(own, line)) << line;
    EXPECT_NE(std::string::npos, own.find("asynch mode 0 previousServer -1, resulting socketId = " + sid));
    EXPECT_TRUE(ltg.bInAsynchMode);
    ltg.bInAsynchMode = false;
}

} // namespace

namespace {

// Before any open (level 0) there is no configuration server to restore: the
// periodic check neither reports nor marks event 4502.
TEST_F(Connect, NoServerCheckBeforeAnyOpen) {
    ASSERT_EQ(0, cfg.getConnectionLevel());
    const size_t mark = ownLog().size();
    // Longer than one period of the check (5 x time_recon_zr = 1 s).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    while (std::chrono::steady_clock::now() < end)
        ksWatch(50);
    EXPECT_EQ(0, count(ownLogSince(mark), "The Configuration Server is unavailable"));
    EXPECT_FALSE(ltg.isClientUnableConnectSent);
}

} // namespace

namespace {

// With a log server open, an own line goes to it as it is and the handle is
// remembered for the next write.
TEST_F(Connect, OwnLineReachesTheLogServer) {
    NumberedLog log("int_events_own");
    ASSERT_NE(nullptr, ptrLogServer);
    EXPECT_EQ(0, ltg.logWriteLocal("12/18/26 00:00:00.000 FL|ffffffff|ivr1::: a line of the library's own"));
    EXPECT_EQ(ptrLogServer, ptrLogServerPrev);
    EXPECT_EQ(0, ltg.log(5060));
    const std::string text = log.close();
    EXPECT_EQ(1, count(text, "a line of the library's own")) << text;
    EXPECT_EQ(1, count(text, "Application started")) << text;
    ptrLogServerPrev = nullptr;
}

} // namespace

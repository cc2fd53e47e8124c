// Live configuration changes end to end: the configuration server simulator
// pushes changes of the driver's application, its IVR and its IVR ports to
// an asynchronous session whose event function is cfg_dispatch, run by the
// connection library's loop on a thread of its own; the library is logged in
// to a Zerrin simulator, which sees the log-ins and log-outs that follow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/Kestova.h"
#include "kestova/gsafe.h"
#include "live_testing.h"
#include "settings/Utilities.h"
#include "tables/Agent.h"

namespace {

using namespace livetest;

// Each test drives a change from the simulator through the loop's thread into the library's
// globals, then checks those globals from the test's thread. The globals outlive the fixture, so
// SetUp builds their state and TearDown takes it down again. While the loop runs, a test reads or
// writes them under csThread and gives the lock up before it waits, since the event function needs
// the same lock to make progress.
class Live : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library().started) << "the library did not start and log in";
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        ASSERT_EQ(0, conn_startup());
        server = std::make_unique<ConfigServer>();
        XKVList* t = endpoint(server->sim);
        CfgErrorCode code = 0;
        session = ConfOpenServerX(-1, t, &code);
        XKVListFree(t);
        // A fatal failure here leaves SetUp, but GoogleTest still runs TearDown, which therefore
        // has to cope with a session of -1, a loop that was not started and objects that were not
        // read.
        ASSERT_GE(session, 0) << code;

        // Installed before the start-up calls, so their lines are captured too. Counts in the
        // tests therefore cover start-up plus the change, not the change alone.
        installVantrelSeam(&capture);
        {
            // Start-up as the integration runs it, then the switch to
            // asynchronous calls with cfg_dispatch as the event function.
            std::lock_guard<LibraryMutex> g(csThread);
            cfg.setLogPrintLevel("detail");
            logr.setConfig(false);
            logr.setLogToVantrel(true);
            socketId = session;
            // Configuration-server mode: logins push no legacy mode.
            cfg.setConnectionLevel(70);
            // The names must be set before the two lookups below; they match the records "app"
            // (DBID 9) and "ivr1" (DBID 5) in the simulator's database.
            ltg.app_name.set("app");
            ltg.ivr_name.set("ivr1");
            ASSERT_TRUE(ltg.getThisApplication("app"));
            ASSERT_TRUE(ltg.getThisObject());
            ASSERT_TRUE(ltg.registerForNotifications(false));
            ltg.setAsynchMode();
            ltg.setDispatchFunction();
            ASSERT_TRUE(ltg.bInAsynchMode);
            // The event function alone is not enough: this handler lets the loop hand the
            // session's input to ConfDispatch, which then calls cfg_dispatch.
            ASSERT_EQ(0, conn_set_input_handler(session, ConfDispatch));
            // One agent for each of the IVR's ports: DBID 11 is port 1 and DBID 12 is port 2.
            // Tests look agents up both by port number and by DBID, so the two must not be mixed
            // up.
            ASSERT_EQ(2, agentList.getSize());
            // The link is marked up by hand, so that the legacy mode tests can tell a link taken
            // down from one left alone.
            switchList.setStatus("sw1", true);
        }
        // Started last, once csThread is released, so that no event is dispatched while the state
        // above is half built.
        loop.start();
    }

    void TearDown() override {
        // The loop is joined before csThread is taken. The other way round, an event waiting for
        // the lock would keep the thread from ending and the join would hang.
        loop.stop();
        {
            std::lock_guard<LibraryMutex> g(csThread);
            // The records are freed with the type code they were read under, 9 for the application
            // and 33 for the IVR, and the pointers nulled so that the next test does not find a
            // freed record.
            ConfFreeObject(9, ltg.thisAppl, 0);
            ltg.thisAppl = nullptr;
            ConfFreeObject(33, ltg.thisIVR, 0);
            ltg.thisIVR = nullptr;
            ltg.bInAsynchMode = false;
            ltg.knownObjects.clear();
            ltg.pendingPorts.clear();
            // SetUp expects exactly two agents, so whatever a test added or removed must be gone
            // before the next one.
            agentList.clear();
            switchList.clear();
            cfg.setLegacyMode("false");
            cfg.setConnectionLevel(65);
            logr.setLogToVantrel(false);
        }
        // The seam points at a member of this fixture, so it must be taken out before the fixture
        // is destroyed; otherwise a later log line would go to a dead object.
        installVantrelSeam(nullptr);
        if (session >= 0)
            ConfCloseServer(session);
        // The session is closed first, then the configuration client and the connection library
        // are cleaned up, and the simulator goes last, so that the close still has its peer.
        ConfCleanup();
        conn_cleanup();
        server.reset();
    }

    // Waits until a line with the text was logged and the event that logged
    // it is over (its lines are written while it holds csThread).
    bool waitLine(const std::string& text, int n = 1) {
        // The text is matched as a part of a line, and earlier lines count too: a text that
        // start-up already logged would end the wait at once, before the change has arrived.
        return waitLocked([&] { return capture.count(text) >= n; });
    }

    // One simulator serves every test in the process, so it has seen requests of earlier tests.
    // Tests take nextSeq() before their change and pass it to waitForRequest, to look at later
    // requests alone.
    zsim::Simulator& zerrin() { return library().zerrin; }

    LogCapture capture;
    std::unique_ptr<ConfigServer> server;
    int session = -1;
    // Declared last and so destroyed first: its destructor joins the thread while the other
    // members still exist.
    Loop loop;
};

// Reads a setting by its key, as a cross-check on the typed getter. A missing one becomes
// "(none)", which fails a comparison with readable text. The pointer is the store's, so callers
// hold csThread while they use it.
const char* parm(const char* key) {
    const char* v = cfg.getParm(key);
    return v != nullptr ? v : "(none)";
}

// One delta carries the three kinds of option change: those under deltaApplication.options are
// added, those under changedOptions replace a value, and those under deletedOptions fall back to a
// default.
TEST_F(Live, ApplicationOptionsAddedChangedAndDeletedReachTheStore) {
    {
        // Both values differ from the expected outcome, so that the change is what produces it:
        // the timer goes from 20000 to 30000, and the agent login setting from yes to false
        // through its deletion.
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setLogPrintAgentLogin("yes");
        cfg.setSocketActivityTime("20000");
    }
    ASSERT_NE(0u, server->sim.objectChanged(delta(
                      9, {
                             {"deltaApplication.DBID", "9"},
                             {"deltaApplication.options.zerrin_interface.socket_activity_timer", "30000"},
                             {"changedOptions.log_content.log_print_hb", "yes"},
                             {"deletedOptions.log_content.log_print_agent_login", ""},
                             {"deltaApplication.options.custom.colour", "blue"},
                         })));
    ASSERT_TRUE(waitLine("Completed processing deleted configuration options"));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_STREQ("30000", cfg.get(Configuration::S_SOCKET_ACTIVITY_TIMER));
    // The store keeps its yes/no settings as true and false.
    EXPECT_STREQ("true", cfg.get(Configuration::S_LOG_PRINT_HB));
    EXPECT_STREQ("false", cfg.get(Configuration::S_LOG_PRINT_AGENT_LOGIN));
    EXPECT_STREQ("blue", cfg.getUserParm("colour") ? cfg.getUserParm("colour") : "(none)");
    // The kept application record follows the delta.
    TKVList* custom = TKVListGetListValue(ltg.thisAppl->options, "custom", nullptr);
    // The application had no "custom" section at start-up, so the delta must have created it. The
    // check is fatal because the next line reads from this list.
    ASSERT_NE(nullptr, custom);
    EXPECT_STREQ("blue", TKVListGetStringValue(custom, "colour", nullptr));
    // The test for another application finds no such line after the same start-up, so this one
    // comes from the change.
    EXPECT_EQ(1, capture.count("Configuration definitions"));
}

TEST_F(Live, AChangeOfAnotherApplicationLogsOnlyItsFirstLine) {
    ASSERT_NE(0u, server->sim.objectChanged(delta(9, {{"deltaApplication.DBID", "1"},
                                                      {"changedOptions.log_content.log_print_hb", "yes"}})));
    // The blank after the number matters: without it the text would also match DBIDs such as 10 or
    // 19.
    ASSERT_TRUE(waitLine("Obtained an application changed event with DBID 1 "));
    std::lock_guard<LibraryMutex> g(csThread);
    // Looking for absent lines is sound here because waitLine returns after the event has let go
    // of csThread, so nothing more of it can follow.
    EXPECT_EQ(0, capture.count("which is pertinent"));
    EXPECT_EQ(0, capture.count("Configuration definitions"));
    // Start-up read "no" for this option. Had the change been applied in spite of its DBID, the
    // value would be "true".
    EXPECT_STREQ("false", cfg.get(Configuration::S_LOG_PRINT_HB));
}

TEST_F(Live, AnUnwritableLogFileAfterTheHandOverIsRefused) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        // Both flags are set by hand to stand for a finished hand-over with a good file, so that
        // bLogFileValid can be seen to drop when the bad path arrives.
        ltg.bLogToVantrelInitialized = true;
        ltg.bLogFileValid = true;
        // Lines keep reaching the capture: only the switch's effect is looked at.
        logr.setLogToVantrel(true);
    }
    ASSERT_NE(0u, server->sim.objectChanged(delta(9, {{"deltaApplication.DBID", "9"},
                                                      {"changedOptions.Log.all", "/no/such/dir/live.log"}})));
    ASSERT_TRUE(waitLine("rejected"));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_EQ(1, capture.count("The log path found in the all option is invalid, log filename = "
                               "/no/such/dir/live.log rejected"));
    EXPECT_FALSE(ltg.bLogFileValid);
    // TearDown does not touch this flag, so it is put back here for the tests that follow in the
    // same process.
    ltg.bLogToVantrelInitialized = false;
}

// The changed option has nothing to do with the log path: with bLogFileValid set, an ordinary
// change of the application is enough to bring about the switch.
TEST_F(Live, AValidLogFileSwitchesTheLoggerToTheLoggingLibrary) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        ltg.bLogFileValid = true;
        logr.setLogToVantrel(false);
    }
    ASSERT_NE(0u, server->sim.objectChanged(delta(9, {{"deltaApplication.DBID", "9"},
                                                      {"changedOptions.log_content.log_print_hb", "yes"}})));
    // The wait is on the logger's own state, because with the switch off at the start its lines
    // cannot be counted on to reach the capture.
    ASSERT_TRUE(waitLocked([] { return logr.isLogToVantrel(); }));
    std::lock_guard<LibraryMutex> g(csThread);
    ltg.bLogFileValid = false;
}

// One IVR delta meets three rules: the deleted retry timeout goes from 45 to the default 60, the
// change to a blank work mode is refused, and the added DriverIgnoreReady turns the preset true
// into false.
TEST_F(Live, AgentControlDeletionsChangesAndAdditions) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_STREQ("45", cfg.getRetryTimeout()); // from start-up
        cfg.setIgnoreReady("true");
    }
    ASSERT_NE(0u, server->sim.objectChanged(
                      delta(33, {
                                    {"deltaIVR.DBID", "5"},
                                    {"deletedUserProperties.AgentControl.DriverRetryTimeout", ""},
                                    {"changedUserProperties.AgentControl.DriverReadyWorkMode", ""},
                                    {"deltaIVR.userProperties.AgentControl.DriverIgnoreReady", "false"},
                                })));
    ASSERT_TRUE(waitLine("AgentControl DriverIgnoreReady option changed to false"));
    std::lock_guard<LibraryMutex> g(csThread);
    // The deletion's default is "60", not the store's built-in "30".
    EXPECT_STREQ("60", cfg.getRetryTimeout());
    EXPECT_STREQ("60", parm("DriverRetryTimeout"));
    EXPECT_EQ(1,
              capture.count("AgentControl DriverRetryTimeout option deleted, reverting to default value 60"));
    // A blank value is refused.
    EXPECT_EQ(
        1, capture.count("AgentControl DriverReadyWorkMode option cannot be changed to blank, ignoring this "
                         "change"));
    EXPECT_STRNE("", cfg.getReadyWorkMode());
    // IgnoreReady off: every agent is queued once, after the display.
    EXPECT_STREQ("false", cfg.getIgnoreReady());
    EXPECT_TRUE(agentList.isAllPorts());
}

TEST_F(Live, AChangeOfAnotherIVRChangesNothing) {
    server->world->put(object(33, {{"DBID", "6"}, {"name", "ivr2"}, {"type", "1"}, {"state", "1"}}));
    ASSERT_NE(0u, server->sim.objectChanged(
                      delta(33, {{"deltaIVR.DBID", "6"},
                                 {"deletedUserProperties.AgentControl.DriverRetryTimeout", ""}})));
    ASSERT_TRUE(waitLine("Event received, Changed IVR Configuration Object"));
    std::lock_guard<LibraryMutex> g(csThread);
    // The start-up value stays. If the deletion had been taken for this IVR's own, the timeout
    // would have become 60, as in the test above.
    EXPECT_STREQ("45", cfg.getRetryTimeout());
    EXPECT_EQ(0, capture.count("AgentControl DriverRetryTimeout option deleted"));
}

// The mode is set to true by hand, so the "false" that arrives is a real flip. Agents start as
// logged in and sw1 as up, which makes each effect visible.
TEST_F(Live, LegacyModeFlipMakesAgentsUnknownSwitchesDownAndLogsInAgain) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setLegacyMode("true");
        for (int p : {1, 2})
            agentList.getAgent(static_cast<ksPORT>(p))->setCurrentState(Agent::LoggedIn);
    }
    const uint64_t seq = zerrin().nextSeq();
    ASSERT_NE(0u,
              server->sim.objectChanged(delta(
                  33, {{"deltaIVR.DBID", "5"}, {"changedUserProperties.AgentControl.LegacyMode", "false"}})));
    ASSERT_TRUE(waitLine("AgentControl LegacyMode option changed to false"));
    // Waited for without csThread: the event that leads to the login needs the lock, and holding
    // it here would stall the request until the time ran out.
    EXPECT_TRUE(zerrin().waitForRequest("LoginReq", 5s, seq).has_value()) << "no new login request";
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_STREQ("false", cfg.getLegacyMode());
    EXPECT_STREQ("false", parm("LegacyMode"));
    EXPECT_FALSE(switchList.isLinkUp("sw1"));
    for (int p : {1, 2})
        EXPECT_EQ(Agent::Unknown, agentList.getAgent(static_cast<ksPORT>(p))->getCurrentState()) << p;
}

TEST_F(Live, LegacyModeUnchangedSendsNoLogin) {
    const uint64_t seq = zerrin().nextSeq();
    // "fa" is not a beginning of "true": agent control stays.
    ASSERT_NE(0u,
              server->sim.objectChanged(delta(
                  33, {{"deltaIVR.DBID", "5"}, {"changedUserProperties.AgentControl.LegacyMode", "fa"}})));
    ASSERT_TRUE(waitLine("AgentControl LegacyMode option changed to fa"));
    // Absence can only be checked for a limited time. The event is already over at this point, so
    // a short wait is enough to catch a login sent by it.
    EXPECT_FALSE(zerrin().waitForRequest("LoginReq", 200ms, seq).has_value());
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_FALSE(Utilities::isTrue(cfg.getLegacyMode()));
    EXPECT_TRUE(switchList.isLinkUp("sw1"));
}

// DN 101 and its switch sw1 are known from port 11, so the agent can be made without asking the
// server for anything.
TEST_F(Live, AnAddedPortOnAKnownDNGetsItsAgentAtOnce) {
    ASSERT_NE(0u, server->sim.objectAdded(ConfigServer::port(13, 3, 101, "a13")));
    ASSERT_TRUE(waitLocked([] { return agentList.getAgentWithDBID(13) != nullptr; }));
    std::lock_guard<LibraryMutex> g(csThread);
    Agent* a = agentList.getAgentWithDBID(13);
    EXPECT_EQ(3u, a->getPort());
    EXPECT_STREQ("a13", a->getAgentID());
    EXPECT_STREQ("sw1", a->getSwitchName());
    // Only the new port is queued for work, not the whole table: the list holds port 3 and nothing
    // for ports 1 and 2.
    EXPECT_FALSE(agentList.isAllPorts());
    EXPECT_EQ(std::vector<int32_t>{3}, agentList.getWorkList());
}

TEST_F(Live, AnAddedPortOnAnUnknownDNIsCompletedWhenItsDNAndSwitchAreAnswered) {
    // DN 103 and its switch sw2 were not met at start-up.
    ASSERT_NE(0u, server->sim.objectAdded(ConfigServer::port(14, 4, 103, "a14")));
    // This wait spans two questions in a row: the answer for DN 103 names switch 4, and the answer
    // for that switch gives the name "sw2". The agent enters the table after both.
    ASSERT_TRUE(waitLocked([] { return agentList.getAgentWithDBID(14) != nullptr; }));
    std::lock_guard<LibraryMutex> g(csThread);
    Agent* a = agentList.getAgentWithDBID(14);
    EXPECT_EQ(4u, a->getPort());
    EXPECT_STREQ("sw2", a->getSwitchName());
    EXPECT_FALSE(ltg.pendingPorts.holds(14));
    EXPECT_EQ(1, capture.count("The agent of port 4 waits for its DN 103"));
    // The 4 at the end is the switch's DBID, which happens to equal the port number.
    EXPECT_EQ(1, capture.count("The agent of port 4 waits for its switch 4"));
    EXPECT_EQ(std::vector<int32_t>{4}, agentList.getWorkList());
}

TEST_F(Live, AChangeOfAWaitingPortGoesIntoItsCopyAndAsksAgain) {
    // The first question for the DN is never answered.
    server->sim.addRule(10, csim::Rule::never().limit(1));
    // With the first question left unanswered the port stays among the waiting ones, which gives
    // the change below something to meet. The rule's limit of one lets the repeated question
    // through.
    ASSERT_NE(0u, server->sim.objectAdded(ConfigServer::port(14, 4, 103, "a14")));
    ASSERT_TRUE(waitLine("The agent of port 4 waits for its DN 103"));
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(ltg.pendingPorts.holds(14));
        EXPECT_EQ(nullptr, agentList.getAgentWithDBID(14));
    }
    ASSERT_NE(0u, server->sim.objectChanged(delta(32, {{"deltaIVRPort.DBID", "14"},
                                                       {"changedUserProperties.AutoLogin.AgentId", "c14"}})));
    ASSERT_TRUE(waitLocked([] { return agentList.getAgentWithDBID(14) != nullptr; }));
    std::lock_guard<LibraryMutex> g(csThread);
    // "c14" shows that the change was merged into the waiting copy, and "sw2" that the second
    // round of questions was completed.
    EXPECT_STREQ("c14", agentList.getAgentWithDBID(14)->getAgentID());
    EXPECT_STREQ("sw2", agentList.getAgentWithDBID(14)->getSwitchName());
    EXPECT_EQ(2, capture.count("The agent of port 4 waits for its DN 103"));
}

// Neither port alters the agent table, so there is no state to wait for; the refusal lines mark
// the end of each event instead.
TEST_F(Live, APortOfAnotherIVROrDisabledAddsNoAgent) {
    ASSERT_NE(0u, server->sim.objectAdded(ConfigServer::port(15, 5, 101, "a15", /*ivr*/ 6)));
    ASSERT_TRUE(waitLine("does not match this IVR's DBID 5"));
    // An existing port reported disabled: its agent is disabled.
    ASSERT_NE(0u, server->sim.objectAdded(ConfigServer::port(16, 6, 101, "a16", 5, /*state*/ 2)));
    ASSERT_TRUE(waitLine("Received a port object event for ivr port DBID 16 but it's disabled"));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_EQ(nullptr, agentList.getAgentWithDBID(15));
    EXPECT_EQ(nullptr, agentList.getAgentWithDBID(16));
    EXPECT_EQ(1,
              capture.count("Received a new port object but it's IVRDBID 6 does not match this IVR's DBID 5, "
                            "not adding it to the list of agents"));
}

TEST_F(Live, ADeletedPortLogsItsAgentOutBeforeItLeavesTheTable) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        // The agent must count as logged in, so that removing its port has a login to end.
        agentList.getAgent(1)->setCurrentState(Agent::LoggedIn);
    }
    const uint64_t seq = zerrin().nextSeq();
    ASSERT_NE(0u, server->sim.objectDeleted(32, 11));
    auto out = zerrin().waitForRequest("AgentLogout", 5s, seq);
    ASSERT_TRUE(out.has_value()) << "the agent was not logged out";
    EXPECT_EQ("1", out->msg.attr("PortNum"));
    // The request reaches the simulator while the event may still be at work, so the removal from
    // the table is waited for on its own.
    ASSERT_TRUE(waitLocked([] { return agentList.getAgentWithDBID(11) == nullptr; }));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_NE(nullptr, agentList.getAgentWithDBID(12));
    EXPECT_EQ(nullptr, ltg.knownObjects.getPortNumber(11));
}

// Unlike a deleted port, the port object stays here and loses just its AgentId. The effect on the
// agent is the same, and NotReady also counts as a state to log out from.
TEST_F(Live, ADeletedAgentIdLogsTheAgentOutAndRemovesIt) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        agentList.getAgent(2)->setCurrentState(Agent::NotReady);
    }
    const uint64_t seq = zerrin().nextSeq();
    ASSERT_NE(0u, server->sim.objectChanged(delta(32, {{"deltaIVRPort.DBID", "12"},
                                                       {"deletedUserProperties.AutoLogin.AgentId", "a12"}})));
    auto out = zerrin().waitForRequest("AgentLogout", 5s, seq);
    ASSERT_TRUE(out.has_value()) << "the agent was not logged out";
    EXPECT_EQ("2", out->msg.attr("PortNum"));
    ASSERT_TRUE(waitLine("The agent on port 2 must be deleted"));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_EQ(nullptr, agentList.getAgentWithDBID(12));
    EXPECT_EQ(1, capture.count("Port 2 AgentId value a12 deleted"));
    EXPECT_EQ(1, capture.count("The agent on port 2 must be logged out"));
}

TEST_F(Live, ChangedAutoLoginValuesReachTheAgentAndNoPasswordIsLogged) {
    ASSERT_NE(0u,
              server->sim.objectChanged(delta(32, {{"deltaIVRPort.DBID", "11"},
                                                   {"changedUserProperties.AutoLogin.Queue", "q9"},
                                                   {"changedUserProperties.AutoLogin.SetReady", "true"},
                                                   {"changedUserProperties.AutoLogin.Password", "hush99"},
                                                   {"deletedUserProperties.AutoLogin.SetLoggedIn", ""}})));
    ASSERT_TRUE(waitLine("The dynamic change has been delivered for processing for the agent on port 1"));
    std::lock_guard<LibraryMutex> g(csThread);
    Agent* a = agentList.getAgentWithDBID(11);
    ASSERT_NE(nullptr, a);
    // The login data is the next login's: the agent is logged out first.
    EXPECT_STREQ("q9", a->getNextQueue());
    EXPECT_TRUE(a->getReady());
    EXPECT_TRUE(a->getLoggedIn()); // the table's default
    EXPECT_STREQ("hush99", a->getNextPassword());
    EXPECT_TRUE(a->isForceLogout());
    EXPECT_EQ(1, capture.count("Port 1 SetLoggedIn value deleted and changed to default true"));
    EXPECT_EQ(
        1, capture.count("Done processing changes on port 1 with DBID 11, bReLoginAgent=1, bDeleteAgent=0"));
    // The snapshot is a copy, so the capture's own lock is not held during the search. It includes
    // the start-up lines, hence the look for the port's first password as well as the new one.
    for (const std::string& l : capture.snapshot()) {
        EXPECT_EQ(std::string::npos, l.find("hush99")) << l;
        EXPECT_EQ(std::string::npos, l.find("secreta11")) << l;
    }
}

// The delta brings nothing but the new id. Queue "q1", switch "sw1" and password "secreta12" must
// come from the port as the server holds it; the password still carries the old id a12.
TEST_F(Live, AnAddedAgentIdRemakesTheAgentFromTheWholePort) {
    ASSERT_NE(
        0u, server->sim.objectChanged(delta(32, {{"deltaIVRPort.DBID", "12"},
                                                 {"deltaIVRPort.userProperties.AutoLogin.AgentId", "b12"}})));
    ASSERT_TRUE(waitLine("Port 2 AgentId value added b12"));
    ASSERT_TRUE(waitLine("The dynamic change has been delivered for processing for the agent on port 2"));
    std::lock_guard<LibraryMutex> g(csThread);
    Agent* a = agentList.getAgentWithDBID(12);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(2u, a->getPort());
    EXPECT_STREQ("b12", a->getAgentID());
    EXPECT_STREQ("q1", a->getQueue());
    EXPECT_STREQ("sw1", a->getSwitchName());
    EXPECT_STREQ("secreta12", a->getPassword());
}

TEST_F(Live, ADisabledPortStateDisablesTheAgentAndEnablingLogsItInAgain) {
    ASSERT_NE(
        0u, server->sim.objectChanged(delta(32, {{"deltaIVRPort.DBID", "11"}, {"deltaIVRPort.state", "2"}})));
    ASSERT_TRUE(waitLine("agent on port 1 with DBID 11 has been disabled with port state 2"));
    {
        // The lock lives in its own block, so that it is free again when the next change has to be
        // handled.
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(agentList.getAgentWithDBID(11)->getDisabled());
    }
    ASSERT_NE(
        0u, server->sim.objectChanged(delta(32, {{"deltaIVRPort.DBID", "11"}, {"deltaIVRPort.state", "1"}})));
    ASSERT_TRUE(waitLine("The agent on port 1 must be logged out"));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_FALSE(agentList.getAgentWithDBID(11)->getDisabled());
}

TEST_F(Live, InLegacyModePortEventsChangeNothing) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setLegacyMode("true");
    }
    // Both events travel over one session and are handled in order by one thread, so the line of
    // the second also tells that the first is over.
    ASSERT_NE(0u, server->sim.objectDeleted(32, 11));
    ASSERT_NE(0u, server->sim.objectAdded(ConfigServer::port(13, 3, 101, "a13")));
    ASSERT_TRUE(waitLine("Event received, Added Port Configuration Object"));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_EQ(2, agentList.getSize());
    // The size alone would not do: one agent removed and one added also gives two. Port 11 must
    // still be there.
    EXPECT_NE(nullptr, agentList.getAgentWithDBID(11));
    EXPECT_EQ(0, capture.count("Received a port object removed event"));
}

TEST_F(Live, ALostServerClearsTheConnectedFlag) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        // Set by hand, so that the flag has something to lose when the connection drops.
        kestova.setCfgServerConnected(true);
    }
    server->sim.drop(csim::DropMode::Close);
    ASSERT_TRUE(waitLine("cfg_dispatch Configuration Server is unavailable returning error = "));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_FALSE(kestova.isCfgServerConnected());
    session = -1; // closed with the connection
}

} // namespace

namespace {

using namespace livetest;

TEST_F(Live, ARegisteredClientIsConnectedAgainAndRegistersItsNotifications) {
    // Stopped while the second session is prepared, so that no event arrives before its event
    // function, input handler and socketId are in place.
    loop.stop();
    ConfSetAsyncConnection();
    XKVList* t = endpoint(server->sim);
    CfgErrorCode code = 0;
    const int again = ConfOpenServerX(-1, t, &code);
    XKVListFree(t);
    ASSERT_GE(again, 0) << code;
    ASSERT_EQ(1, ConfSetDispatchFunction(again, cfg_dispatch));
    ASSERT_EQ(0, conn_set_input_handler(again, ConfDispatch));
    {
        std::lock_guard<LibraryMutex> g(csThread);
        // Both flags start out false, so that finding them true at the end shows the work of the
        // connection event.
        kestova.setCfgServerConnected(false);
        ltg.isClientConnectedSent = false;
        socketId = again;
        // A port that waited for its DN when the connection was lost.
        auto* port = static_cast<CfgIVRPort*>(ConfAllocObject(32, 0));
        port->DBID = 14;
        port->portNumber = StringCreate("4");
        port->IVRDBID = 5;
        port->DNDBID = 103;
        port->state = CFGEnabled;
        TKVList* autoLogin = TKVListCreate();
        TKVListAddString(autoLogin, "AgentId", "a14");
        TKVListAddString(autoLogin, "Queue", "q1");
        TKVListInsertList(port->userProperties, "AutoLogin", autoLogin);
        // The port is freed on the next line, so what pendingPorts keeps must not depend on this
        // object.
        ltg.pendingPorts.keep(port);
        ConfFreeObject(32, port, 0);
    }
    loop.start();
    ASSERT_TRUE(waitLine("cfg_dispatch This client has been registered with the Configuration Server"));
    ASSERT_TRUE(
        waitLine("Kestova has been registered to receive dynamically updated CFGIVR configuration data"));
    // The loop must be at rest before the session is closed below. TearDown stops it again, which
    // does nothing once the thread is joined.
    loop.stop();
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_TRUE(kestova.isCfgServerConnected());
    EXPECT_TRUE(ltg.isClientConnectedSent);
    // Once at start-up, once again now.
    EXPECT_EQ(2,
              capture.count("Registered with Configuration Server to receive dynamic changes to ivr data"));
    ConfCloseServer(again);
    // The first session is still open and TearDown closes it, so the global goes back to it.
    socketId = session;
}

} // namespace

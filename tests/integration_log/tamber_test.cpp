// The Tamber agent: its host and port from the application's host object, the
// connection within the tambertimer budget, and the run modes it sends, the
// exit request above all.
#include "integration_log/support.h"
#include "kestova/kestova.h"
#include "tables/AgentActivity.h"
#include "tables/PortList.h"

namespace intlog {
namespace {

class HandOverTamber : public IntegrationLogTest {
protected:
    // The engine's ksWatch runs once the library is initiated, which the
    // process does once; the initiation starts the test's settings afresh.
    void initiateOnce() {
        static const bool initiated = ksInitiate("ivr_intlog") == 1;
        ASSERT_TRUE(initiated);
        cfg.setLogFileName(("intlog_" + std::to_string(getpid())).c_str());
        cfg.setLogPrintLevel("detail");
        logr.setConfig(true);
    }
    // The agent's host and port from the host object, then the connection
    // with the lock held, as the start-up runs it.
    bool connect() {
        std::lock_guard<LibraryMutex> g(csThread);
        return ltg.getTamberInformation() && ltg.connectToTamber();
    }
    // Connects to the agent and waits until it has answered the registration.
    tsim::ConnId registered(tsim::Agent& agent) {
        putThisHost(thisHostName(), std::to_string(agent.port()));
        putDriver({}, kThisHost, {});
        startUp();
        EXPECT_TRUE(connect());
        tsim::ConnId c = 0;
        EXPECT_TRUE(pump([&] {
            for (const tsim::Received& r : agent.received(tsim::mid::RegisterApplication))
                c = r.conn;
            return c != 0 && TamberLayer_GetSocket() >= 0;
        }));
        return c;
    }
    // Sends the run mode and waits for the client's report of its mode.
    int runMode(tsim::Agent& agent, tsim::ConnId c, int mode, int ref) {
        const uint64_t from = agent.nextSeq();
        agent.runMode(c, mode, ref);
        std::optional<int32_t> reported;
        EXPECT_TRUE(pump([&] {
            for (const tsim::Received& r : agent.received(tsim::mid::ChangeAppRunModeReq))
                if (r.seq >= from)
                    reported = r.msg.intOf(tsim::aid::RunMode);
            return reported.has_value();
        }));
        return reported.value_or(-1);
    }
    // A CheckLife still gets its answer.
    bool answersCheckLife(tsim::Agent& agent, tsim::ConnId c, int ref) {
        const uint64_t from = agent.nextSeq();
        agent.checkLife(c, ref);
        return pump([&] {
            for (const tsim::Received& r : agent.received(tsim::mid::IamLive))
                if (r.seq >= from)
                    return true;
            return false;
        });
    }
};

TEST_F(HandOverTamber, AgentEndpointComesFromTheHostObject) {
    putThisHost(thisHostName(), "1234567890123");
    putDriver({}, kThisHost, {});
    startUp();
    std::lock_guard<LibraryMutex> g(csThread);
    ASSERT_TRUE(ltg.getTamberInformation());
    EXPECT_STREQ(ltg.tamber_port, "123456789");
    EXPECT_EQ(ltg.tamber_host, thisHostName());
    EXPECT_EQ(ownLines("Executing on host " + thisHostName()), 1);
    EXPECT_EQ(ownLines("does not match this host name"), 0);
}

TEST_F(HandOverTamber, AnotherMachinesHostObjectIsOnlyReported) {
    putThisHost("elsewhere.example", "4001");
    putDriver({}, kThisHost, {});
    startUp();
    std::lock_guard<LibraryMutex> g(csThread);
    ASSERT_TRUE(ltg.getTamberInformation());
    EXPECT_EQ(ltg.tamberport, 4001);
    EXPECT_EQ(ownLines("The Tamber host name = elsewhere.example specified in the \"Server Info\" tab on the "
                       "driver application = drv does not match this host name = " +
                       thisHostName()),
              1);
}

TEST_F(HandOverTamber, NoTamberPortOrNoHostFails) {
    for (bool withHost : {true, false}) {
        SCOPED_TRACE(withHost);
        if (withHost)
            putThisHost(thisHostName(), "");
        putDriver({}, withHost ? static_cast<uint32_t>(kThisHost) : 99u, {});
        startUp();
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_FALSE(ltg.getTamberInformation());
        EXPECT_EQ(ownLines("Could not determine the host and port of Tamber, exiting"), withHost ? 1 : 2);
        ConfFreeObject(CFGApplication, ltg.thisAppl, 0);
        ltg.thisAppl = nullptr;
        ConfCloseServer(socketId);
        socketId = -1;
    }
}

TEST_F(HandOverTamber, ConnectsToTheAgentAndRegistersWithTheServerInfo) {
    tsim::Agent agent;
    agent.start();
    registered(agent);
    auto reg = agent.received(tsim::mid::RegisterApplication);
    ASSERT_FALSE(reg.empty());
    EXPECT_TRUE(reg[0].problems.empty()) << testing::PrintToString(reg[0].problems);
    EXPECT_EQ(reg[0].msg.textOf(tsim::aid::AppName), "drv");
    // The agent is told the host object's name and the application's own port.
    const tsim::Attr* params = reg[0].msg.find(tsim::aid::AppParams);
    ASSERT_NE(params, nullptr);
    for (const std::string& part : {std::string("confserv"), thisHostName(), std::string("7777")})
        EXPECT_NE(params->bytes.find(part), std::string::npos) << part;
    EXPECT_EQ(ownLines("Will attempt to connect to Tamber for 120000 milli seconds"), 1);
    // The open is followed by one wait and one line.
    EXPECT_EQ(ownLines("Attempting to connect to Tamber on host " + thisHostName() + " port " +
                       std::to_string(agent.port()) + " with timeout = 119900 milli seconds"),
              1);
    EXPECT_GE(ltg.TamberSocketId, 0);
}

TEST_F(HandOverTamber, WithoutAgentTheBudgetEnds) {
    RefusingPort refusing;
    putThisHost(thisHostName(), std::to_string(refusing.port));
    putDriver({}, kThisHost, {});
    startUp();
    const struct {
        const char* timer;
        int attempts;
    } cases[] = {{"150", 2}, {"100", 1}, {"0", 0}, {"-5", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timer);
        cfg.setTamberTimer(c.timer);
        const int before = ownLines("Attempting to connect to Tamber");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(connect());
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(ownLines("Attempting to connect to Tamber") - before, c.attempts);
        EXPECT_GE(ms.count(), 100 * c.attempts);
        EXPECT_EQ(ltg.TamberSocketId, -1);
    }
    EXPECT_EQ(ownLines("with timeout = 50 milli seconds"), 1);
    EXPECT_EQ(ownLines("with timeout = -50 milli seconds"), 1);
}

TEST_F(HandOverTamber, OtherRunModesAreRefusedAndLeaveTheLockFree) {
    tsim::Agent agent;
    agent.start();
    tsim::ConnId c = registered(agent);
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(runMode(agent, c, mode, 10 + mode), 0) << "the client keeps its mode";
        ASSERT_TRUE(csThread.try_lock());
        csThread.unlock();
    }
    EXPECT_EQ(tablesEngine().getProcessingState(), 0);
    EXPECT_EQ(ownLines("Tamber has requested that Kestova exit"), 0);
}

// The exit request: state 1, then the agent activity logs the agents out (2)
// and, with no call in progress, lets the driver go (3).
TEST_F(HandOverTamber, ExitRequestShutsDownThroughTheAgentActivity) {
    tsim::Agent agent;
    agent.start();
    tsim::ConnId c = registered(agent);
    cfg.setLegacyMode("false");
    EXPECT_EQ(runMode(agent, c, 2, 21), 2);
    EXPECT_EQ(tablesEngine().getProcessingState(), 1);
    EXPECT_EQ(ownLines("Tamber has requested that Kestova exit"), 1);
    EXPECT_EQ(ownLines("Kestova processing state changed to 1, ksRET_SHUTDOWN_IN_PROCESS"), 1);
    EXPECT_STREQ(agentActivity.getSwitchName(), "*");
    // The driver's ksWatch runs the agent activity: no agent is left to log
    // out and no call is in progress, so one pass reaches 3.
    initiateOnce();
    cfg.setLegacyMode("false");
    cfg.setConnectionLevel(70);
    std::vector<int32_t> states;
    for (int i = 0; i < 2; i++) {
        ksWatch(0);
        states.push_back(ksGetProcessingState());
    }
    EXPECT_EQ(states, (std::vector<int32_t>{3, 3}));
    // A repeated request does not take the state back.
    EXPECT_EQ(runMode(agent, c, 2, 22), 2);
    EXPECT_EQ(tablesEngine().getProcessingState(), 3);
    EXPECT_TRUE(answersCheckLife(agent, c, 23));
    cfg.setConnectionLevel(0);
}

// Legacy mode: the driver keeps its agents; the exit request sets state 1,
// reports the calls left and returns at once, so the agent's CheckLife is
// still answered; ksWatch repeats the report and, with no call up, moves the
// state on to 3 as with agent control.
TEST_F(HandOverTamber, LegacyExitReportsTheCallsLeftWithoutHoldingTheLoop) {
    tsim::Agent agent;
    agent.start();
    tsim::ConnId c = registered(agent);
    cfg.setLegacyMode("true");
    EXPECT_EQ(runMode(agent, c, 2, 31), 2);
    EXPECT_EQ(tablesEngine().getProcessingState(), 1);
    EXPECT_EQ(ownLines("0 active calls remaining, legacy mode = true."), 1);
    EXPECT_TRUE(answersCheckLife(agent, c, 32));
    EXPECT_TRUE(answersCheckLife(agent, c, 33));
    EXPECT_EQ(tablesEngine().getProcessingState(), 1) << "the callback does not move the state on";

    // The driver's ksWatch repeats the count and ends the exit.
    initiateOnce();
    for (int i = 1; i <= 2; i++) {
        ksWatch(0);
        EXPECT_EQ(ownLines("0 active calls remaining, legacy mode = true."), i);
    }
    EXPECT_TRUE(answersCheckLife(agent, c, 34));
    EXPECT_EQ(ksGetProcessingState(), 3);
    EXPECT_EQ(ownLines("Kestova processing state changed to 3, ksRET_NO_CALLS_IN_PROGRESS"), 1);
}

} // namespace
} // namespace intlog

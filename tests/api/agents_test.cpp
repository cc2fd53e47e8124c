// The agent requests the agent state machine sends: what reaches the server,
// the port record they make without counting a call, and a CallError answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "api/Kestova.h"
#include "kestova/kestova.h"
#include "settings/Locks.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;

namespace {

// A library of this file's own, logged in to its own simulator. The library
// can be started once per process: when another file's tests started it in
// this process, these tests are skipped (ctest runs each test on its own).
struct AgentLibrary {
    AgentLibrary() {
        if (kestova.isInitialized())
            return;
        // In a folder of the process's own, as the other tests of this program.
        char dir[] = "agents_test_XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0)
            return;
        std::ofstream("kestova.ini") << "log_file_name=agents_test\ntime_recon_zr=200\n";
        listener = sim.addListener();
        zsim::LoginAnswer login;
        login.options = {{"log_file_name", "agents_test"}};
        sim.setLogin(login);
        sim.addRule("AgentNotReady", zsim::Rule::fail("Unknown"));
        sim.start();
        started = ksInitiate("ivr_agents") == 1 &&
                  ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(sim.port(listener)), 20000) == 1;
        owner = true;
    }
    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
    bool started = false;
    bool owner = false;
};

// True when tests of other suites run in this process too: they start the
// library with their own simulator, so this file leaves it to them.
bool sharedProcess() {
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        if (std::string(suite->name()) != "Agents" && suite->test_to_run_count() > 0)
            return true;
    }
    return false;
}

AgentLibrary& agents() {
    static AgentLibrary* l = new AgentLibrary; // outlives every test, like the library
    return *l;
}

class Agents : public ::testing::Test {
protected:
    void SetUp() override {
        if (sharedProcess() || !agents().owner)
            GTEST_SKIP() << "the library was started by another test of this process";
        ASSERT_TRUE(agents().started) << "the library did not start and log in";
    }
};

} // namespace

TEST_F(Agents, EachRequestReachesTheServerAndMakesNoActiveCall) {
    struct Case {
        const char* type;
        std::function<ksRQ()> send;
        zsim::Pairs attrs;
    };
    const Case cases[] = {
        {"AgentLogin", [] { return kestova.agentLogin("41", "q1", "a41", "secret"); }, {}},
        {"AgentReady", [] { return kestova.agentReady("41", "q1", "AfterCallWork"); }, {}},
        {"AgentLogout", [] { return kestova.agentLogout("41", "q1"); }, {}},
        {"AgentQuery", [] { return kestova.agentQuery("42"); }, {}},
    };
    auto& sim = agents().sim;
    for (const Case& c : cases) {
        uint64_t seq = sim.nextSeq();
        int activeBefore = 0, activeAfter = 0;
        ksRQ rq = 0;
        {
            std::lock_guard<LibraryMutex> g(csThread);
            activeBefore = portList.getNumberActiveCalls();
            rq = c.send();
            activeAfter = portList.getNumberActiveCalls();
        }
        EXPECT_NE(rq, 0u) << c.type;
        EXPECT_EQ(activeBefore, activeAfter) << c.type << " counted an active call";
        auto r = sim.waitForRequest(c.type, 10s, seq);
        ASSERT_TRUE(r.has_value()) << "the server saw no " << c.type;
    }
}

TEST_F(Agents, MissingArgumentSendsNothing) {
    auto& sim = agents().sim;
    uint64_t seq = sim.nextSeq();
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_EQ(kestova.agentLogin("43", nullptr, "a", "p"), 0u);
    EXPECT_EQ(kestova.agentLogout(nullptr, "q"), 0u);
    EXPECT_EQ(kestova.agentReady("43", "q", nullptr), 0u);
    EXPECT_EQ(kestova.agentNotReady("43", nullptr, "w"), 0u);
    EXPECT_EQ(kestova.agentQuery(nullptr), 0u);
    EXPECT_EQ(sim.nextSeq(), seq);
}

TEST_F(Agents, CallErrorAnswersTheAgentRequest) {
    auto& sim = agents().sim;
    ksRQ rq = 0;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        rq = kestova.agentNotReady("44", "q1", "AfterCallWork");
    }
    ASSERT_NE(rq, 0u);
    ASSERT_TRUE(sim.waitForRequest("AgentNotReady", 10s).has_value());
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
        ksWatch(50);
        std::lock_guard<LibraryMutex> g(csThread);
        answered = rqIDList.isActive(rq) && !rqIDList.isInProgress(rq);
    }
    EXPECT_TRUE(answered) << "the CallError did not answer the request";
}

// The Tamber agent's exit request, as the driver sees it through
// ksGetProcessingState: with agent control the agents are logged out (state
// 2) and, with no call in progress, state 3 follows; in legacy mode the state
// stays 1 and the active calls are counted while the agent is still answered.
#include <gtest/gtest.h>

#include "cs_world.h"

using namespace e2ecs;

namespace {

// Started up, agents logged in, the agent's connection registered.
tsim::ConnId startedUp(World& w) {
    check(w.open() == 1, "open failed");
    if (!w.t.legacyMode) {
        check(until([&] { return w.agentLogins("a11") >= 1 && w.agentLogins("a12") >= 1; }), "no agent logins");
        w.reportAgents("Ready");
        check(until([&] {
                  return w.lines("MonitorInfo \"Agent PortNum 1 Status Ready\"") >= 1 &&
                         w.lines("MonitorInfo \"Agent PortNum 2 Status Ready\"") >= 1;
              }),
              "the agents' reports were not read");
    }
    tsim::ConnId c = 0;
    check(until([&] { return (c = w.tamberConn()) != 0; }), "no registration at the Tamber agent");
    return c;
}

bool answersCheckLife(World& w, tsim::ConnId c, int ref) {
    const uint64_t from = w.tamber.nextSeq();
    w.tamber.checkLife(c, ref);
    return until([&] {
        for (const tsim::Received& r : w.tamber.received(tsim::mid::IamLive))
            if (r.seq >= from)
                return true;
        return false;
    });
}

} // namespace

TEST(TamberExit, StatesOneTwoThreeWithTheAgentsLoggedOut) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        tsim::ConnId c = startedUp(w);
        check(ksGetProcessingState() == 0, "not running before the request");
        w.tamber.runMode(c, 2, 41);
        std::vector<int> seen;
        check(until([&] {
                  const int s = ksGetProcessingState();
                  if (seen.empty() || seen.back() != s)
                      seen.push_back(s);
                  return s == ksRET_NO_CALLS_IN_PROGRESS;
              }),
              "state 3 never came");
        std::string order;
        for (int s : seen)
            order += std::to_string(s);
        // A state may pass between two polls; it never goes back.
        check(std::is_sorted(order.begin(), order.end()) && order.find('1') != std::string::npos,
              "states went " + order);
        // Ready agents are taken out of service (NotReady counts as logged out).
        check(w.zerrin.received("AgentNotReady").size() == 2, "the agents were not taken out of service");
        check(until([&] { return w.lines("Tamber has requested that Kestova exit") >= 1; }), "no exit line");
        check(w.lines("Tamber has requested that Kestova exit") == 1, "the exit line twice");
        check(w.lines("Kestova processing state changed to 1, ksRET_SHUTDOWN_IN_PROCESS") == 1,
              "no state line");
    }));
}

TEST(TamberExit, LegacyModeStaysAtOneCountingCallsWhileTheAgentIsAnswered) {
    Template t;
    t.legacyMode = true;
    expectPassed(e2e::runScenario(ini(), [t] {
        World w(t);
        tsim::ConnId c = startedUp(w);
        w.tamber.runMode(c, 2, 42);
        check(until([&] { return ksGetProcessingState() == ksRET_SHUTDOWN_IN_PROCESS; }), "state 1 never came");
        const std::string counted = "0 active calls remaining, legacy mode = true.";
        check(until([&] { return w.lines(counted) >= 2; }), "the active calls are not counted again");
        // The main loop is not held in the callback: the agent is still answered.
        check(answersCheckLife(w, c, 43), "CheckLife not answered after the exit request");
        ksWatch(200);
        check(ksGetProcessingState() == ksRET_SHUTDOWN_IN_PROCESS, "legacy mode left state 1");
        check(w.zerrin.received("AgentLogout").empty(), "agents logged out in legacy mode");
    }));
}

// The Tamber agent's exit request, as the driver sees it through
// ksGetProcessingState: with agent control the agents are taken out of the
// calls (state 2 while calls are up) and, with no call in progress, state 3
// follows; legacy mode ends the same way, logging no agent out.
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

// A request answered with success.
bool answered(ksRQ rq) {
    char reply[256] = "";
    return rq != 0 && ksGetReply(rq, reply, static_cast<int>(sizeof reply)) >= 1;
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

// Legacy mode: no agent is logged out, the active calls are counted, and the
// exit ends as with agent control, at 3 once no call is up; the agent is
// answered meanwhile.
TEST(TamberExit, LegacyModeEndsAtThreeOnceTheLastCallEnds) {
    Template t;
    t.legacyMode = true;
    expectPassed(e2e::runScenario(ini(), [t] {
        World w(t);
        tsim::ConnId c = startedUp(w);
        check(answered(ksSRqNoteCallStart(0, 1, "legacy-1", "800", "617", "")), "the call did not start");
        w.tamber.runMode(c, 2, 42);
        check(until([&] { return ksGetProcessingState() == ksRET_ALL_AGENTS_LOGGEDOUT; }),
              "the exit did not reach 2 while the call is up");
        const std::string counted = "1 active calls remaining, legacy mode = true.";
        check(until([&] { return w.lines(counted) >= 2; }), "the active calls are not counted again");
        // The main loop is not held in the callback: the agent is still answered.
        check(answersCheckLife(w, c, 43), "CheckLife not answered after the exit request");
        check(ksGetProcessingState() == ksRET_ALL_AGENTS_LOGGEDOUT, "the state moved with the call up");
        check(answered(ksSRqNoteCallEnd(0, 1)), "the call did not end");
        check(until([&] { return ksGetProcessingState() == ksRET_NO_CALLS_IN_PROGRESS; }),
              "no state 3 once the call ended");
        check(w.zerrin.received("AgentLogout").empty() && w.zerrin.received("AgentNotReady").empty(),
              "agents handled in legacy mode");
    }));
}

// A Zerrin server gone with a call up: the call's end cannot be sent, the
// call is released all the same, and the exit reaches 3.
TEST(TamberExit, EndsWhenTheZerrinServerWentAwayWithACallUp) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        tsim::ConnId c = startedUp(w);
        check(answered(ksSRqNoteCallStart(0, 1, "gone-1", "800", "617", "")), "the call did not start");
        w.zerrin.stopListener(w.zl);
        w.zerrin.dropAll(w.zl);
        check(until([&] { return w.lines("is disconnected from Zerrin") >= 1; }), "the loss was not seen");
        w.tamber.runMode(c, 2, 44);
        check(until([&] { return ksGetProcessingState() == ksRET_ALL_AGENTS_LOGGEDOUT; }), "no state 2");
        // Refused (the server cannot be told), but the call is over.
        check(ksSRqNoteCallEnd(0, 1) == 0 && ksGetLastPortError(1, ksET_NUMBER) == -5,
              "the end of the call was not refused with -5");
        check(ksGetCallStatus(1) == 12, "the call is not released: " + std::to_string(ksGetCallStatus(1)));
        check(until([&] { return ksGetProcessingState() == ksRET_NO_CALLS_IN_PROGRESS; }),
              "no state 3 once the call ended");
    }));
}

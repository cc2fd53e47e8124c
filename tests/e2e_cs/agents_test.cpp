// The AutoLogin agents when their IVR port changes while the driver runs: a
// new queue, the port taken out of service and back, a new number or DN.
#include <gtest/gtest.h>

#include "cs_world.h"

using namespace e2ecs;

namespace {

// The agent requests of one type on a port, in the order they came.
std::vector<zsim::Received> requests(World& w, const char* type, const std::string& portNum,
                                     uint64_t from = 0) {
    std::vector<zsim::Received> out;
    for (const zsim::Received& r : w.zerrin.received(type))
        if (r.msg.attr("PortNum") == portNum && r.seq >= from)
            out.push_back(r);
    return out;
}

void startedUp(World& w) {
    check(w.open() == 1, "open failed");
    check(until([&] { return w.agentLogins("a11") >= 1 && w.agentLogins("a12") >= 1; }), "no agent logins");
}

void report(World& w, const std::string& portNum, const char* status) {
    w.zerrin.pushAll(w.zl, zsim::msg::monitorAgent(portNum, std::string(status)));
}

} // namespace

// A new queue: the agent leaves the old one (AgentLogout names it) before it
// logs in to the new one.
TEST(Agents, NewQueueLogsOutOfTheOldOneFirst) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        report(w, "1", "NotReady");
        check(until([&] { return w.lines("MonitorInfo \"Agent PortNum 1 Status NotReady\"") >= 1; }),
              "the report was not read");
        const uint64_t from = w.zerrin.nextSeq();
        check(w.primary.objectChanged(delta(
                  32, {{"deltaIVRPort.DBID", "11"}, {"changedUserProperties.AutoLogin.Queue", "q2"}})) != 0,
              "the change was not pushed");
        check(until([&] {
                  for (const zsim::Received& r : requests(w, "AgentLogin", "1", from))
                      if (r.msg.attr("Queue") == "q2")
                          return true;
                  return false;
              }),
              "the agent did not log in to the new queue");
        const auto logouts = requests(w, "AgentLogout", "1", from);
        const auto logins = requests(w, "AgentLogin", "1", from);
        check(logouts.size() == 1, "not one AgentLogout: " + std::to_string(logouts.size()));
        check(logouts[0].msg.attr("Queue") == "q1",
              "the log-out named queue " + logouts[0].msg.attr("Queue"));
        check(logouts[0].seq < logins[0].seq, "the log-in came before the log-out");
        check(logins[0].msg.attr("AgentId") == "a11", "logged in as " + logins[0].msg.attr("AgentId"));
    }));
}

// A port set to disabled takes its Ready agent out of the calls (NotReady);
// enabled again, the agent goes back to its configured state (Ready).
TEST(Agents, DisabledPortMakesItsAgentNotReadyUntilEnabled) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        csim::Record ready = World::port(14, 4, 103, "r14");
        ready.set("userProperties.AutoLogin.SetReady", "true");
        w.db->put(ready);
        check(w.open() == 1, "open failed");
        check(until([&] { return w.agentLogins("r14") >= 1; }), "no agent login");
        // A switch's agent reports NotReady after its login; the library then makes it Ready.
        report(w, "4", "NotReady");
        check(until([&] { return requests(w, "AgentReady", "4").size() == 1; }),
              "the agent was not made Ready");
        uint64_t from = w.zerrin.nextSeq();
        check(w.primary.objectChanged(
                  delta(32, {{"deltaIVRPort.DBID", "14"}, {"deltaIVRPort.state", "2"}})) != 0,
              "the change was not pushed");
        check(until([&] { return requests(w, "AgentNotReady", "4", from).size() == 1; }),
              "the agent of the disabled port stayed Ready");
        check(requests(w, "AgentLogout", "4", from).empty(), "the disabled port's agent was logged out");
        from = w.zerrin.nextSeq();
        check(w.primary.objectChanged(
                  delta(32, {{"deltaIVRPort.DBID", "14"}, {"deltaIVRPort.state", "1"}})) != 0,
              "the change was not pushed");
        check(until([&] { return requests(w, "AgentLogin", "4", from).size() == 1; }),
              "the enabled port's agent did not log in again");
        report(w, "4", "NotReady");
        check(until([&] { return requests(w, "AgentReady", "4", from).size() == 1; }),
              "the enabled port's agent did not go back to Ready");
    }));
}

// A new number or DN moves the agent: logged out where it was, logged in
// where the port now is; on a DN of a switch not read before, only once that
// switch is known and its link up.
TEST(Agents, NewNumberOrDNMovesTheAgent) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        w.db->put(object(1, {{"DBID", "6"}, {"name", "sw3"}, {"state", "1"}}));
        w.db->put(object(
            2, {{"DBID", "104"}, {"switchDBID", "6"}, {"number", "7004"}, {"type", "1"}, {"state", "1"}}));
        startedUp(w);
        uint64_t from = w.zerrin.nextSeq();
        check(w.primary.objectChanged(
                  delta(32, {{"deltaIVRPort.DBID", "11"}, {"deltaIVRPort.portNumber", "5"}})) != 0,
              "the change was not pushed");
        check(until([&] { return requests(w, "AgentLogin", "5", from).size() == 1; }),
              "the agent did not log in on its new port");
        check(requests(w, "AgentLogin", "5", from)[0].msg.attr("AgentId") == "a11",
              "another agent on port 5");
        const auto out = requests(w, "AgentLogout", "1", from);
        check(out.size() == 1 && out[0].seq < requests(w, "AgentLogin", "5", from)[0].seq,
              "the agent was not logged out on its old port first");

        from = w.zerrin.nextSeq();
        check(w.primary.objectChanged(
                  delta(32, {{"deltaIVRPort.DBID", "12"}, {"deltaIVRPort.DNDBID", "104"}})) != 0,
              "the change was not pushed");
        check(until([&] { return requests(w, "AgentLogout", "2", from).size() == 1; }),
              "the agent was not logged out on its old DN");
        check(until([&] { return w.lines("Entry has switch name sw3") >= 1; }),
              "the new DN's switch was not read");
        check(
            until([&] { return w.lines("Agent on port 2 has switch down, cannot move to next state") >= 1; }),
            "the moved agent was not held back by its switch");
        check(w.agentLogins("a12") == 1, "logged in before its switch's link was up");
        w.zerrin.pushAll(w.zl, zsim::msg::monitorServer(std::string("OK"), std::string("sw3")));
        check(until([&] { return w.agentLogins("a12") == 2; }), "not logged in once its switch was up");
    }));
}

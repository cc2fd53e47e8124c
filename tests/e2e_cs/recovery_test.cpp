// The configuration server lost and found again while the driver runs: the
// reconnection whatever the Log option "all" names, and an outage long
// enough for the server's history of changes to expire.
#include <gtest/gtest.h>

#include "cs_world.h"

using namespace e2ecs;

namespace {

std::string parm(const char* key) {
    std::string k = key;
    const char* v = ksGetParmValue(k.data(), 0);
    return v ? v : "(null)";
}

} // namespace

// Logging to the message server only (no file in "all"): a lost server is
// still reconnected, and a change made afterwards is applied.
TEST(Recovery, ReconnectsWithoutALogFile) {
    Template t;
    t.logAll = "network";
    expectPassed(e2e::runScenario(ini(), [t] {
        World w(t);
        check(w.open() == 1, "open failed");
        check(until([&] { return w.agentLogins("a11") >= 1; }), "no agent login");
        w.primary.drop(csim::DropMode::Reset);
        check(until([&] {
                  return w.lines("The Configuration Server is unavailable, attempting to restore") >= 1;
              }),
              "the outage was not seen");
        // The 4503 reaches the message server only (no file output).
        check(until([&] { return w.records(connectedLine(w.backup.port())) >= 1; }, 2 * kWaitMs),
              "no reconnection to the backup");
        check(w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                                {"changedOptions.driver.greeting", "back again"}})) != 0,
              "the change was not pushed");
        check(until([&] { return parm("greeting") == "back again"; }),
              "the change after the reconnection was not applied: " + parm("greeting"));
    }));
}

// The server's history expired during the outage: the objects are read
// again and what changed meanwhile is applied.
TEST(Recovery, ExpiredHistoryReadsTheObjectsAgain) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        check(w.open() == 1, "open failed");
        check(until([&] { return w.agentLogins("a11") >= 1 && w.agentLogins("a12") >= 1; }),
              "no agent logins");
        w.zerrin.pushAll(w.zl, zsim::msg::monitorAgent(std::string("1"), std::string("NotReady")));
        check(until([&] { return w.lines("MonitorInfo \"Agent PortNum 1 Status NotReady\"") >= 1; }),
              "the agent's report was not read");
        w.backup.drop(csim::DropMode::Close);
        w.primary.drop(csim::DropMode::Reset);
        // Seen at once; the first attempt to restore comes later.
        check(until([&] { return w.lines("cfg_dispatch Configuration Server is unavailable") >= 1; }),
              "the outage was not seen");
        // Changed while nobody listens, then forgotten by the server.
        w.primary.objectAdded(World::port(13, 3, 101, "a13"));
        w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                          {"changedOptions.driver.greeting", "while away"}}));
        w.primary.objectDeleted(32, 12);
        w.primary.objectChanged(
            delta(32, {{"deltaIVRPort.DBID", "11"}, {"changedUserProperties.AutoLogin.Queue", "q3"}}));
        w.primary.objectChanged(delta(33, {{"deltaIVR.DBID", std::to_string(kIvr)},
                                           {"changedUserProperties.AgentControl.DriverRetryTimeout", "50"}}));
        w.db->with([](csim::Database& db) { db.expireHistory(); });
        // The first attempt goes to the backup.
        w.backup.restore();
        check(until([&] { return w.lines(connectedLine(w.backup.port())) >= 1; }, 2 * kWaitMs),
              "no reconnection to the backup");
        check(until([&] { return w.agentLogins("a13") >= 1; }), "the port added meanwhile got no agent");
        check(until([&] { return parm("greeting") == "while away"; }),
              "the option changed meanwhile was not applied: " + parm("greeting"));
        check(until([&] { return w.lines("AgentControl DriverRetryTimeout option changed to 50") >= 1; }),
              "the IVR's change made meanwhile was not applied");
        check(until([&] {
                  for (const zsim::Received& r : w.zerrin.received("AgentLogout"))
                      if (r.msg.attr("PortNum") == "2")
                          return true;
                  return false;
              }),
              "the agent of the port deleted meanwhile was not logged out");
        check(until([&] {
                  for (const zsim::Received& r : w.zerrin.received("AgentLogin"))
                      if (r.msg.attr("AgentId") == "a11" && r.msg.attr("Queue") == "q3")
                          return true;
                  return false;
              }),
              "the agent of the port changed meanwhile did not log in to its new queue");
    }));
}

// Once a history has expired the client cannot restore its session again:
// every later reconnection registers a new one, which replays nothing, so
// what changed during those outages is read again as well.
TEST(Recovery, AfterAnExpiredHistoryEveryReconnectionReadsTheObjectsAgain) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        check(w.open() == 1, "open failed");
        check(until([&] { return w.agentLogins("a11") >= 1; }), "no agent login");
        w.backup.drop(csim::DropMode::Close);
        w.primary.drop(csim::DropMode::Reset);
        check(until([&] { return w.lines("cfg_dispatch Configuration Server is unavailable") >= 1; }),
              "the outage was not seen");
        w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                          {"changedOptions.driver.greeting", "first outage"}}));
        w.db->with([](csim::Database& db) { db.expireHistory(); });
        w.backup.restore();
        check(until([&] { return w.lines(connectedLine(w.backup.port())) >= 1; }, 2 * kWaitMs),
              "no reconnection to the backup");
        check(until([&] { return parm("greeting") == "first outage"; }),
              "the first outage's change was lost");
        // The history refused (27), then the objects asked for again.
        check(until([&] {
                  bool refused = false;
                  for (const csim::Exchange& e : w.backup.exchanges()) {
                      if (e.dir == csim::Exchange::Out && e.id() == 2)
                          refused = true;
                      if (refused && e.dir == csim::Exchange::In && e.id() == 10)
                          return true;
                  }
                  return false;
              }),
              "the objects were not read again after the expired history");
        // The next outage: changed while away, on a server that keeps its history.
        w.primary.restore();
        w.backup.drop(csim::DropMode::Reset);
        check(until([&] { return w.lines("cfg_dispatch Configuration Server is unavailable") >= 2; }),
              "the second outage was not seen");
        w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                          {"changedOptions.driver.greeting", "second outage"}}));
        w.primary.objectChanged(
            delta(32, {{"deltaIVRPort.DBID", "11"}, {"changedUserProperties.AutoLogin.Queue", "q4"}}));
        check(until([&] { return w.lines(connectedLine(w.primary.port())) >= 2; }, 2 * kWaitMs),
              "no reconnection to the primary");
        check(until([&] { return parm("greeting") == "second outage"; }),
              "the option changed during the second outage was not applied: " + parm("greeting"));
        check(until([&] { return w.lines("Port 1 Queue value changed to q4") >= 1; }),
              "the port changed during the second outage was not changed");
    }));
}

// Each reconnection registers for the changes of each object type once.
TEST(Recovery, RegistersForChangesOncePerReconnection) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        check(w.open() == 1, "open failed");
        check(until([&] { return w.agentLogins("a11") >= 1; }), "no agent login");
        w.primary.drop(csim::DropMode::Reset);
        check(until([&] { return w.lines(connectedLine(w.backup.port())) >= 1; }, 2 * kWaitMs),
              "no reconnection to the backup");
        auto registrations = [&] {
            int n = 0;
            for (const csim::Exchange& e : w.backup.exchanges())
                n += e.dir == csim::Exchange::In && (e.id() == 6 || e.id() == 78);
            return n;
        };
        check(until([&] { return registrations() >= 3; }), "not registered again");
        // Whatever comes later comes with the answers to these.
        check(until([&] {
                  return w.lines("registered to receive dynamically updated CFGIVR configuration") >= 1;
              }),
              "the registrations were not answered");
        check(registrations() == 3, "registered " + std::to_string(registrations()) + " times for 3 types");
    }));
}

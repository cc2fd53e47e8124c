// Start-up in configuration-server mode and the configuration server's
// outages, as a driver sees them through the ks interface.
#include <gtest/gtest.h>

#include "cs_world.h"

using namespace e2ecs;

namespace {

// What a whole start-up leaves, whichever open the driver used.
void checkStartedUp(World& w) {
    // The user map: options outside the library's own sections.
    char greeting[] = "greeting", region[] = "region", none[] = "no_such_option";
    const char* g = ksGetParmValue(greeting, 0);
    check(g && std::string(g) == "hello", std::string("greeting option: ") + (g ? g : "(null)"));
    const char* r = ksGetParmValue(region, 0);
    check(r && std::string(r) == "north", "region option missing");
    check(ksGetParmValue(none, 0) == nullptr, "an unknown option has a value");
    // The AutoLogin agents of both ports log in on the Zerrin server, with
    // their queue.
    check(until([&] { return w.agentLogins("a11") >= 1 && w.agentLogins("a12") >= 1; }),
          "the AutoLogin agents did not log in");
    for (const zsim::Received& l : w.zerrin.received("AgentLogin"))
        check(l.msg.attr("Queue") == "q1", "agent login with queue " + l.msg.attr("Queue"));
    // The Tamber agent saw the registration naming the configuration server.
    check(until([&] { return w.tamberConn() != 0; }), "no registration at the Tamber agent");
    check(w.tamberSaw("confserv"), "the registration did not name the configuration server");
    // The message server: "Application started", nothing at debug level.
    check(until([&] {
              auto ids = w.recordIds();
              return std::find(ids.begin(), ids.end(), 5060) != ids.end();
          }),
          "the message server did not get 5060");
    check(w.recordIds(1).empty(), "a debug record reached the message server");
    check(ksGetProcessingState() == 0, "processing state not 0");
    // The agent and switch tables as the configuration server has them.
    const std::string log = w.log();
    for (const char* part : {"Port 1 AgentId value a11", "Port 2 AgentId value a12", "Entry has switch name sw1"})
        check(log.find(part) != std::string::npos, std::string("log lacks: ") + part);
    check(log.find("secreta11") == std::string::npos, "an agent password was logged");
}

} // namespace

TEST(Startup, OpenGivesOneAndTakesEverythingFromTheConfigurationServer) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        check(w.open() == 1, "ksConnectionOpenConfigServer did not give 1");
        checkStartedUp(w);
        check(w.zerrinLogins() >= 1, "no login on the Zerrin server");
        check(w.lines(unableLine(w.primary.port())) == 0, "a 4502 although the primary answered");
    }));
}

TEST(Startup, Open80WithBackupAndTransportPortGivesOne) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        check(w.open(true) == 1, "ksConnectionOpenConfigServer80 did not give 1");
        checkStartedUp(w);
        // The connection came from the primary.
        check(!w.primary.connections().empty(), "the primary saw no connection");
    }));
}

// Primary down at start-up: one 4502, the backup answers (4503), and the
// two servers trade places.
TEST(Outage, PrimaryDownAtStartupGoesToTheBackup) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        const int primaryPort = w.primary.port();
        w.primary.drop(csim::DropMode::Close);
        check(w.open(true) == 1, "the open with the primary down did not give 1");
        check(until([&] { return w.agentLogins("a11") >= 1; }), "no agent login");
        check(until([&] { return w.lines(connectedLine(w.backup.port())) >= 1; }), "no 4503 in the log");
        const std::string log = w.log();
        check(count(log, unableLine(primaryPort)) == 1,
              "not one 4502 for the primary: " + std::to_string(count(log, unableLine(primaryPort))) + " of " +
                  unableLine(primaryPort));
        check(count(log, "Cannot connect to Configuration Server") == 1, "more than one 4502");
        check(count(log, connectedLine(w.backup.port())) == 1, "not one 4503 for the backup");
        check(!w.backup.connections().empty(), "the backup saw no connection");
        // The 4502 came before the message server was known: it is replayed there.
        check(until([&] { return w.records(unableLine(primaryPort)) >= 1; }),
              "the early 4502 did not reach the message server");
        check(w.records(unableLine(primaryPort)) == 1, "the early 4502 reached the message server twice");
        // Swapped: the backup is the active server, the primary its backup.
        check(log.find("Active Cfg Mgr Port............... = " + std::to_string(w.backup.port())) !=
                  std::string::npos,
              "the backup did not become the active server");
        check(log.find("Other Cfg Mgr port................ = " + std::to_string(primaryPort)) != std::string::npos,
              "the primary did not become the other server");
    }));
}

// Lost later: one 4502, re-initialisation alternating between the servers
// (the backup first), one 4503 once one answers, and the registration for
// changes made again.
TEST(Outage, LostLaterReinitialisesAndRegistersAgain) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        check(w.open(true) == 1, "open failed");
        check(until([&] { return w.agentLogins("a11") >= 1; }), "no agent login");
        const int primaryPort = w.primary.port(), backupPort = w.backup.port();
        auto attempts = [&](int port) {
            return count(w.log(), "connectToConfigServer called ConfOpenServerX with params (\"host\"=\"127.0.0.1\","
                                  "\"port\"=\"" + std::to_string(port) + "\"");
        };
        const int primaryBefore = attempts(primaryPort);
        w.backup.drop(csim::DropMode::Close);
        w.primary.drop(csim::DropMode::Reset);
        // The first attempt goes to the backup, which is away too.
        check(until([&] { return attempts(backupPort) >= 1; }, 2 * kWaitMs), "no attempt on the backup");
        w.primary.restore();
        // The next one goes to the primary, which answers.
        check(until([&] { return w.lines(connectedLine(primaryPort)) >= 2; }, 2 * kWaitMs),
              "no 4503 after the primary came back");
        check(attempts(primaryPort) > primaryBefore, "the primary was not tried again");
        check(until([&] { return w.lines("Registered with Configuration Server to receive dynamic changes to ivr "
                                         "data") >= 2; }),
              "no registration again after the recovery");
        const std::string log = w.log();
        check(count(log, "Cannot connect to Configuration Server") == 1, "not one 4502 for the outage");
        check(count(log, unableLine(primaryPort)) == 1, "the 4502 did not name the primary");
        check(count(log, "Registered with Configuration Server to receive dynamic changes to port data") >= 2,
              "no registration again after the recovery");
    }));
}

// With the library's log in a file, the connection library's lines (its
// options, its resolver's warning) go to that file, not to the console.
TEST(Startup, CommonLibraryLinesGoToTheLogFileNotTheConsole) {
    expectPassed(e2e::runScenario(ini(), [] {
        check(freopen("stderr.txt", "w", stderr) != nullptr, "stderr not redirected");
        World w;
        check(w.open() == 1, "open failed");
        fflush(stderr);
        const std::string console = fileText("stderr.txt") + fileText("stdout.txt");
        check(console.find("ConnTimerQueue") == std::string::npos,
              "the timer queue's options on the console");
        check(console.find("gdns:") == std::string::npos, "the resolver's warning on the console");
        check(w.lines("common: ConnTimerQueue option 'conn-timers-warning-processing-timeout'") >= 1,
              "the timer queue's options are not in the log");
    }));
}

// Live configuration changes pushed by the configuration server while the
// driver runs, observed through the ks interface, the Zerrin server and the
// log.
#include <gtest/gtest.h>

#include "cs_world.h"

using namespace e2ecs;

namespace {

// The key is copied into a local string because ksGetParmValue is handed a writable char pointer.
// The pointer it returns is used after that copy is gone, so the text must belong to the library.
// Null means the option does not exist.
const char* parm(const char* key) {
    std::string k = key;
    return ksGetParmValue(k.data(), 0);
}

// Makes a null result printable and comparable. A missing option then reads as "(null)", so a test
// for absence has to compare the raw pointer with nullptr instead.
std::string text(const char* v) {
    return v ? v : "(null)";
}

// Returns only once both AutoLogin agents are logged in, so a change pushed next meets a settled
// driver. Legacy mode logs no agents in, so a legacy test has to open the World itself.
void startedUp(World& w) {
    check(w.open() == 1, "open failed");
    check(until([&] { return w.agentLogins("a11") >= 1 && w.agentLogins("a12") >= 1; }), "no agent logins");
}

} // namespace

TEST(Live, ApplicationOptionsAddedChangedAndDeleted) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        // The prefix of a key selects the operation: deltaApplication.options adds, changedOptions
        // replaces and deletedOptions removes, with an empty value. The DBID entry names the
        // object, and the first argument goes with its type: 9 for the application here, 32 for a
        // port and 33 for the IVR further down.
        check(w.primary.objectChanged(delta(
                  9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                      {"deltaApplication.options.driver.colour", "blue"},
                      {"changedOptions.driver.greeting", "good day"},
                      {"deletedOptions.driver.region", ""},
                      {"changedOptions.zerrin_interface.socket_activity_timer", "30000"},
                      {"deletedOptions.log_content.log_print_agent_login", ""},
                      {"deletedOptions.log.verbose", ""}})) != 0,
              "the change was not pushed");
        // The checks below run once, without polling, so they depend on the additions and changes
        // being in effect by the time this line about the deletions is logged.
        check(until([&] { return w.lines("Completed processing deleted configuration options") >= 1; }),
              "the deletions were not processed");
        check(text(parm("colour")) == "blue", "added option: " + text(parm("colour")));
        check(text(parm("greeting")) == "good day", "changed option: " + text(parm("greeting")));
        // Compared as a pointer, since text() would turn the missing option into an ordinary
        // string. An option in the driver section disappears when deleted, whereas the library's
        // own options below fall back to a default.
        check(parm("region") == nullptr, "deleted option still there: " + text(parm("region")));
        const std::string log = w.log();
        for (const char* line : {"zerrin_interface socket_activity_timer option changed to 30000",
                                 "log_content log_print_agent_login option deleted, reverting to default value no",
                                 "Log verbose option deleted, reverting to default value all"})
            check(log.find(line) != std::string::npos, std::string("no line: ") + line);
        check(ksGetProcessingState() == 0, "the driver was disturbed");
    }));
}

// After the hand-over an unwritable "all" is refused with a line; the
// process goes on.
TEST(Live, AnUnwritableLogFileAfterTheHandOverIsRefused) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        check(w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                                {"changedOptions.log.all", "no_such_dir/live"}})) != 0,
              "the change was not pushed");
        const std::string refused =
            "The log path found in the all option is invalid, log filename = no_such_dir/live rejected";
        // The refusal text is also the beginning of the variant ending in ", exiting", so this
        // wait alone cannot tell the two apart. The next check does, by requiring that the longer
        // form is absent.
        check(until([&] { return w.lines(refused) >= 1; }), "no refusal line");
        check(w.lines(refused + ", exiting") == 0, "the refusal stopped the process");
        check(fileText("Kestova_exit.log").empty(), "an exit line was written");
        // Still logging and still serving the driver.
        check(text(parm("greeting")) == "hello", "the user map changed");
    }));
}

TEST(Live, AgentControlDeltas) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        // One delta with three outcomes: the deleted timeout returns to its default, the change to
        // blank is turned down, and the added DriverIgnoreReady is applied.
        check(w.primary.objectChanged(delta(33, {{"deltaIVR.DBID", std::to_string(kIvr)},
                                                 {"deletedUserProperties.AgentControl.DriverRetryTimeout", ""},
                                                 {"changedUserProperties.AgentControl.DriverReadyWorkMode", ""},
                                                 {"deltaIVR.userProperties.AgentControl.DriverIgnoreReady",
                                                  "false"}})) != 0,
              "the change was not pushed");
        // Only the addition is waited for. The log is then read once, so the lines for the
        // deletion and the blank value must have been written by this point.
        check(until([&] { return w.lines("AgentControl DriverIgnoreReady option changed to false") >= 1; }),
              "the addition was not applied");
        const std::string log = w.log();
        // Exactly one of each: a count of two would mean the same entry was processed twice.
        for (const char* line :
             {"AgentControl DriverRetryTimeout option deleted, reverting to default value 60",
              "AgentControl DriverReadyWorkMode option cannot be changed to blank, ignoring this change"})
            check(count(log, line) == 1, std::string("not one line: ") + line);
    }));
}

// Legacy mode switched off: the agents become unknown, the switches down,
// the Zerrin connection logs in again, and the agents are logged in.
TEST(Live, LegacyModeFlip) {
    Template t;
    // Set before the lambda captures t by value, so the scenario builds its World from a copy that
    // already has legacy mode on.
    t.legacyMode = true;
    expectPassed(e2e::runScenario(ini(), [t] {
        World w(t);
        check(w.open() == 1, "open failed");
        // An absence cannot be polled for, so some time is given first. Without it the next check
        // could pass merely because a login had not arrived yet.
        ksWatch(200);
        check(w.zerrin.received("AgentLogin").empty(), "agents logged in in legacy mode");
        // Taken before the push, so that the new login cannot slip into the baseline. With one
        // login so far, the wait below needs a second.
        const int logins = w.zerrinLogins();
        check(w.primary.objectChanged(delta(33, {{"deltaIVR.DBID", std::to_string(kIvr)},
                                                 {"changedUserProperties.AgentControl.LegacyMode", "false"}})) != 0,
              "the change was not pushed");
        check(until([&] { return w.zerrinLogins() > logins; }), "no new LoginReq on the Zerrin server");
        // No AgentLogin had arrived before the flip, so a count of one for each agent is enough to
        // show that the flip caused it.
        check(until([&] { return w.agentLogins("a11") >= 1 && w.agentLogins("a12") >= 1; }),
              "the agents were not logged in after the flip");
        check(w.lines("AgentControl LegacyMode option changed to false") == 1, "no LegacyMode line");
    }));
}

TEST(Live, PortsAddedDeletedAndChanged) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        w.reportAgents("Ready");
        // Port 2 is the one waited for because it is deleted later: by then the driver has read
        // its agent as Ready.
        check(until([&] { return w.lines("MonitorInfo \"Agent PortNum 2 Status Ready\"") >= 1; }),
              "the agents' reports were not read");
        // Added, on a DN known from start-up.
        check(w.primary.objectAdded(World::port(13, 3, 101, "a13")) != 0, "the addition was not pushed");
        check(until([&] { return w.agentLogins("a13") >= 1; }), "the added port's agent did not log in");
        // Changed: another agent on port 1.
        check(w.primary.objectChanged(delta(32, {{"deltaIVRPort.DBID", "11"},
                                                 {"changedUserProperties.AutoLogin.AgentId", "b11"}})) != 0,
              "the change was not pushed");
        check(until([&] { return w.agentLogins("b11") >= 1; }), "the changed port's agent did not log in");
        // Deleted: its agent is logged out before it leaves the table.
        check(w.primary.objectDeleted(32, 12) != 0, "the deletion was not pushed");
        // Matches the port number, not just the arrival of some AgentLogout, because replacing the
        // agent on port 1 may produce one too. The deleted object has DBID 12, which is port 2,
        // hence the "2" asked for below.
        auto loggedOut = [&](const char* portNum) {
            for (const zsim::Received& r : w.zerrin.received("AgentLogout"))
                if (r.msg.attr("PortNum") == portNum)
                    return true;
            return false;
        };
        check(until([&] { return loggedOut("2"); }), "the deleted port's agent was not logged out");
        check(ksGetProcessingState() == 0, "the driver was disturbed");
    }));
}

// A live change of the Log options reconfigures the logging library with the
// message-server cluster of the start-up: later records still reach the
// message server.
TEST(Live, LogChangesKeepTheNetworkLog) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        // Shows that the message server gets records before the Log options are touched, so a
        // record missing later points to the changes.
        check(until([&] { return w.records("Application started") >= 1; }), "5060 did not reach msim");
        const std::string done = "Completed processing configuration options";
        // The same line is logged for other changes too, so finding it proves nothing. Only a
        // count above this baseline shows that the verbose change was processed.
        const int before = w.lines(done);
        check(w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                                {"changedOptions.log.verbose", "all"}})) != 0,
              "the change was not pushed");
        check(until([&] { return w.lines(done) > before; }), "the verbose change was not processed");
        check(w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                                {"changedOptions.log.all", "e2e_all_next"}})) != 0,
              "the change was not pushed");
        // The change moves the log to a new name, so the line is sought in the files beginning
        // with e2e_all_next. and needs no baseline there.
        check(until([&] { return count(filesText("e2e_all_next."), done) >= 1; }),
              "the change of all was not processed");
        // Events after both changes: the primary lost (4502), the backup found (4503).
        const int primaryPort = w.primary.port(), backupPort = w.backup.port();
        // Losing the primary produces two fresh events in a known order, first the failed server
        // and then the connected backup. Each is looked for at the message server, not in the log
        // file.
        w.primary.drop(csim::DropMode::Reset);
        check(until([&] { return w.records(unableLine(primaryPort)) >= 1; }, 2 * kWaitMs),
              "the 4502 after the Log changes did not reach the message server");
        check(until([&] { return w.records(connectedLine(backupPort)) >= 1; }, 2 * kWaitMs),
              "the 4503 after the Log changes did not reach the message server");
    }));
}

// The text ksGetParmValue returns stays valid, with the value it had, when a
// live change replaces the option (under ASan a read of the store's freed
// text is reported).
TEST(Live, ParmValueTextsOutliveChangesOfTheirOption) {
    expectPassed(e2e::runScenario(ini(), [] {
        World w;
        startedUp(w);
        // Both results are kept as raw pointers on purpose. Copying them into strings here would
        // leave the later checks testing the copies and not the library's text.
        const char* greeting = parm("greeting");
        const char* region = parm("region");
        check(text(greeting) == "hello" && text(region) == "north", "the options are not there");
        // With 300 characters against the five of "hello", the new value does not fit in the space
        // of the old one, so replacing it needs other storage.
        const std::string longer(300, 'g');
        check(w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                                {"changedOptions.driver.greeting", longer},
                                                {"deletedOptions.driver.region", ""}})) != 0,
              "the change was not pushed");
        // Asks for the option afresh on each poll, because the pointer taken earlier must go on
        // showing the old value.
        check(until([&] { return text(parm("greeting")) == longer; }), "the change was not applied");
        check(parm("region") == nullptr, "the deleted option is still there");
        // The deleted option's text first: under ASan a read of the store's
        // freed node is reported.
        check(std::string(region) == "north", "the text of the deleted option changed");
        // Catches storage reused for the new value as well as storage released: in the first case
        // the text would now be a run of g.
        check(std::string(greeting) == "hello", "the text handed out before the change changed");
    }));
}

// A value whose key holds "password" (any case) never reaches a log line,
// at the most verbose threshold, whatever ksGetParmValue is asked.
TEST(Live, PasswordOptionValuesAreNeverLogged) {
    // The detail level is set because the lines about reading an option must be written for the
    // test to have something to search.
    expectPassed(e2e::runScenario(ini({"log_print_level=detail"}), [] {
        World w;
        startedUp(w);
        check(w.primary.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                                {"changedOptions.driver.db_PassWord", "hunter2xyz"}})) != 0,
              "the change was not pushed");
        check(until([&] { return text(parm("db_PassWord")) == "hunter2xyz"; }), "the option was not applied");
        // A second argument of 1 takes the converted read, which logs a line of its own, so both
        // ways of reading have handled the value before the log is searched.
        check(ksGetParmValue(const_cast<char*>("db_PassWord"), 1) != nullptr, "the converted read failed");
        // The logging library writes its file once a second.
        check(until([&] { return w.lines("ksGetParmValue for converted key <db_PassWord>") >= 1; }),
              "no line of the converted read");
        // Standard output is searched together with the log file, so the value is found whichever
        // of the two it was written to.
        const std::string log = w.log() + fileText("stdout.txt");
        // Proves that the read was logged with its value masked. Without this, the absence check
        // below would also pass on a log that said nothing about the option.
        check(log.find("ksGetParmValue for key <db_PassWord> returning <********>") != std::string::npos,
              "no masked line");
        check(log.find("hunter2xyz") == std::string::npos, "the password was logged");
    }));
}

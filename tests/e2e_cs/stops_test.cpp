// The fatal stops of a configuration-server start-up, end to end: each ends
// the driver's process with code -1 after writing its line to
// "Kestova_exit.log" and to standard output (with or without the line end,
// or not at all, as the stop has it).
#include <gtest/gtest.h>

#include "cs_world.h"

using namespace e2ecs;

namespace {

// Tells EndsTheProcessWithItsLine which form of the exit line to expect on standard output. It
// says nothing of the exit log, which must equal the row's line exactly: "ApplicationNotFound" has
// a line feed in the log but NoLineEnd here.
enum class Console { Whole, NoLineEnd, None };

// One row of the table: how to bring a stop about and what it leaves behind. `tmpl` and `before`
// may be null and are then skipped; `open` and `line` are called unconditionally, so every row
// must set them.
struct Stop {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // characters googletest accepts there.
    const char* name;
    std::vector<std::string> ini;
    // Edits the template before the World is built from it; `before` acts on the finished World
    // instead, for instance to close a listener.
    std::function<void(Template&)> tmpl;
    std::function<void(World&)> before;
    std::function<BOOL(World&)> open;
    // The exit line, known only once the peers have their ports.
    std::function<std::string(World&)> line;
    Console console;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Stop.
// Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const Stop& s, std::ostream* os) {
    *os << s.name;
}

BOOL plainOpen(World& w) {
    return w.open();
}

// Each row spoils one thing about the start-up through its ini lines, template, World or open
// arguments. A local static is built on the first call, so the table does not depend on the
// initialization order of other globals.
const std::vector<Stop>& stops() {
    static const std::vector<Stop> rows = {
        {"ApplicationNotFound", {}, nullptr, nullptr,
         [](World& w) {
             check(ksInitiate("ivr1") == 1, "ksInitiate failed");
             // The port is that of the primary server, so the unknown application name is what
             // sets this open apart.
             return ksConnectionOpenConfigServer("127.0.0.1", w.primary.port(), "nosuch", kOpenMs);
         },
         [](World&) { return std::string("The application name = nosuch could not be found by Xaq\n"); },
         Console::NoLineEnd},
        {"NoIvrObject", {}, [](Template& t) { t.withIvr = false; }, nullptr, plainOpen,
         [](World&) { return std::string("The IVR object ivr1 could not be retrieved"); }, Console::NoLineEnd},
        {"IvrDisabled", {}, [](Template& t) { t.ivrState = "2"; }, nullptr, plainOpen,
         [](World&) { return std::string("The IVR ivr1 is disabled, exiting\n"); }, Console::Whole},
        {"IvrWithoutState", {}, [](Template& t) { t.ivrState = "0"; }, nullptr, plainOpen,
         [](World&) { return std::string("The IVR ivr1 is disabled, exiting\n"); }, Console::Whole},
        {"NoTamberPort", {}, [](Template& t) { t.withTamberPort = false; }, nullptr, plainOpen,
         [](World&) { return std::string("Could not determine the host and port of Tamber, exiting\n"); },
         Console::NoLineEnd},
        {"TamberRefuses", {"tambertimer=150"}, nullptr, [](World& w) { w.tamber.stopListener(); }, plainOpen,
         [](World&) { return std::string("Couldn't open a connection to Tamber, exiting\n"); }, Console::NoLineEnd},
        {"LogFileNotWritable", {}, [](Template& t) { t.logAll = "no_such_dir/e2e_all"; }, nullptr, plainOpen,
         [](World&) {
             return std::string("The log path found in the all option is invalid, log filename = "
                                "no_such_dir/e2e_all rejected, exiting...\n");
         },
         Console::NoLineEnd},
        // Hot standby takes exactly two servers: a list of one is rejected.
        {"ServerListRejected", {}, [](Template& t) { t.hotStandby = true; }, nullptr, plainOpen,
         [](World&) {
             return std::string("The zerrin_interface load_sharing_zerrins option was rejected and there is no "
                                "earlier value, exiting...\n");
         },
         Console::Whole},
        {"RegistrationRefused", {}, nullptr,
         [](World& w) {
             w.primary.addRule(6, csim::Rule::error(9));
             w.primary.addRule(78, csim::Rule::error(9));
         },
         plainOpen,
         [](World&) {
             return std::string("Couldn't register with Config Server to receive configuration changes, exiting\n");
         },
         Console::NoLineEnd},
        {"ConfigServerUnreachable", {}, nullptr,
         [](World& w) {
             w.primary.drop(csim::DropMode::Close);
             w.backup.drop(csim::DropMode::Close);
         },
         [](World& w) {
             check(ksInitiate("ivr1") == 1, "ksInitiate failed");
             return ksConnectionOpenConfigServer("127.0.0.1", w.deadPort, "app", kOpenMs);
         },
         [](World& w) {
             // Built from the World at run time because the dead port is part of the expected
             // text.
             return "Could not connect to config server with host = 127.0.0.1, port = " +
                    std::to_string(w.deadPort) + ", app name = app, app type = 101, exiting...\n";
         },
         Console::Whole},
        {"NoHost", {}, nullptr, nullptr,
         [](World&) {
             check(ksInitiate("ivr1") == 1, "ksInitiate failed");
             // An empty host covers the "zero length" half of the message; the row for the missing
             // application name passes a null pointer and covers the other half.
             return ksConnectionOpenConfigServer("", 2020, "app", kOpenMs);
         },
         [](World&) {
             return std::string("The Cfg Server host name is either a null pointer or of zero length, exiting...\n");
         },
         Console::Whole},
        {"NoApplicationName", {}, nullptr, nullptr,
         [](World& w) {
             check(ksInitiate("ivr1") == 1, "ksInitiate failed");
             return ksConnectionOpenConfigServer("127.0.0.1", w.primary.port(), nullptr, kOpenMs);
         },
         [](World&) {
             return std::string(
                 "The application name is either a null pointer or of zero length, exiting...\n");
         },
         Console::Whole},
    };
    return rows;
}

class FatalStop : public testing::TestWithParam<Stop> {};

TEST_P(FatalStop, EndsTheProcessWithItsLine) {
    const Stop& s = GetParam();
    // The lambda ends with the process it stops, so what it learns comes back through files in the
    // scenario's directory, read after the outcome is known.
    e2e::Outcome o = e2e::runScenario(ini(s.ini), [&] {
        Template t;
        if (s.tmpl)
            s.tmpl(t);
        World w(t);
        if (s.before)
            s.before(w);
        // Written before the open, which is not expected to return. The stream is a temporary, so
        // it is flushed and closed at the end of this statement; a named stream would still be
        // open, perhaps unwritten, when the process exits.
        std::ofstream("expected.txt") << s.line(w);
        BOOL rc = s.open(w);
        // Reached only when the open came back, which fails the case whatever value it gave.
        check(false, "the open returned " + std::to_string(rc) + " instead of stopping");
    });
    ASSERT_EQ(o.kind, e2e::Outcome::Exited) << o.text << " (dir " << o.dir << ")";
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(o.exitStatus, 255);
    const std::string line = e2e::readFile(o.dir + "/expected.txt");
    EXPECT_EQ(e2e::readFile(o.dir + "/Kestova_exit.log"), line);
    const std::string out = e2e::readFile(o.dir + "/stdout.txt");
    std::string bare = line;
    // Removes the line feeds so that both forms can be tested from one text: "exiting\n" becomes
    // "exiting", and the checks below add the line feed back where they need it.
    while (!bare.empty() && bare.back() == '\n')
        bare.pop_back();
    // The stop's own print starts a line of its own; the log line that
    // severe stops also print carries the log prefix before the text.
    auto printed = [&](const std::string& text) {
        // Goes on past matches in the middle of a line, one character at a time, until one stands
        // at the start of the output or right after a line feed.
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            if (at == 0 || out[at - 1] == '\n')
                return true;
        return false;
    };
    switch (s.console) {
    case Console::Whole:
        EXPECT_TRUE(printed(bare + "\n")) << out;
        break;
    case Console::NoLineEnd:
        EXPECT_TRUE(printed(bare)) << out;
        // The check above would also pass for a line with its end, so this one rules that out.
        EXPECT_FALSE(printed(bare + "\n")) << out;
        break;
    case Console::None:
        EXPECT_FALSE(printed(bare)) << out;
        break;
    }
}

// The third argument names each case after its row instead of its index, giving
// Startup/FatalStop.EndsTheProcessWithItsLine/NoHost for example.
INSTANTIATE_TEST_SUITE_P(Startup, FatalStop, testing::ValuesIn(stops()),
                         [](const testing::TestParamInfo<Stop>& i) { return std::string(i.param.name); });

} // namespace

// With "cfg-server-response" true an unreachable configuration server makes
// the open return 0, and the process goes on; the last error says why.
TEST(ConfigServerResponse, TrueReturnsZeroInsteadOfStopping) {
    expectPassed(e2e::runScenario(ini({"cfg-server-response=true"}), [] {
        World w;
        check(ksInitiate("ivr1") == 1, "ksInitiate failed");
        check(ksConnectionOpenConfigServer("127.0.0.1", w.deadPort, "app", 2000) == 0, "the open did not give 0");
        check(fileText("Kestova_exit.log").empty(), "an exit line was written");
        // Kept in a variable so that the number check and the text check look at the same error.
        const long code = ksGetLastError(ksET_NUMBER);
        check(code == ksERR_NO_CONFIG_SERVER, "last error " + std::to_string(code));
        check(std::string(ksPrnError(code)) == "No configuration server answered",
              std::string("error text ") + ksPrnError(code));
    }));
}

// Started up, but no Zerrin server takes the login: 0, and the last error
// names the Zerrin connection.
TEST(ConfigServerResponse, NoZerrinLoginSaysSo) {
    Template t;
    // Only the Zerrin address is dead. The open below still goes to the primary configuration
    // server, so the failure comes from the login and not from reading the configuration.
    t.zerrinList = "127.0.0.1:" + std::to_string(deadPort());
    // The template is captured by value, so the scenario works on its own copy.
    expectPassed(e2e::runScenario(ini(), [t] {
        World w(t);
        check(ksInitiate("ivr1") == 1, "ksInitiate failed");
        check(ksConnectionOpenConfigServer("127.0.0.1", w.primary.port(), "app", 500) == 0,
              "the open did not give 0");
        const long code = ksGetLastError(ksET_NUMBER);
        check(code == -5, "last error " + std::to_string(code));
        check(std::string(ksPrnError(code)) == "Connection to Zerrin is closed",
              std::string("error text ") + ksPrnError(code));
    }));
}

// A Tamber budget of 150 ms: attempts at 150 and 50 ms, then the stop.
TEST(TamberTimer, OneHundredFiftyTriesTwice) {
    e2e::Outcome o = e2e::runScenario(ini({"tambertimer=150"}), [] {
        World w;
        w.tamber.stopListener();
        w.open();
    });
    ASSERT_EQ(o.kind, e2e::Outcome::Exited) << o.text;
    std::string log;
    if (DIR* d = opendir(o.dir.c_str())) {
        // The rfind from position 0 is a "starts with" test. Directory order is unspecified, which
        // does no harm because the joined text is only counted; if the directory cannot be opened
        // the text stays empty and the counts below fail.
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("kestova_own.", 0) == 0)
                log += e2e::readFile(o.dir + "/" + e->d_name);
        closedir(d);
    }
    EXPECT_EQ(count(log, "Attempting to connect to Tamber on host 127.0.0.1 port "), 2) << o.dir;
    // The logged time-out is 100 below the budget of its attempt: 150 gives 50 here, and the
    // remaining 50 gives the -50 expected next.
    EXPECT_EQ(count(log, "with timeout = 50 milli seconds"), 1);
    EXPECT_EQ(count(log, "with timeout = -50 milli seconds"), 1);
}

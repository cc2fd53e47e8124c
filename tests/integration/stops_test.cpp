// The start-up's fatal stops, each in a child process: the exit file's line,
// standard output, the log line with its severity and exit code -1; the
// stops reached through their steps; and the open of configuration-server
// mode with both servers unreachable, which returns 0 or stops as
// `cfg-server-response` says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/Kestova.h"
#include "integration_testing.h"

namespace {

using namespace inttest;

using Stop = LogToVantrel::StartupStop;

// The underscore after the base keeps this file outside the prefix base + ".", by which the
// library's log files are read and removed, so text on standard output never counts as a log line.
std::string stdoutFile(const std::string& base) {
    return base + "_stdout.txt";
}

// In the child: the library's own log under its own base, standard output to
// a file, the endpoints the lines name.
void childSetUp(const std::string& base) {
    // Set before initLibrary, which reads the variable once per process when it writes the log
    // file name into kestova.ini.
    setenv("INT_TEST_LOG", base.c_str(), 1);
    initLibrary();
    fflush(stdout);
    // Code 3 matches none of the exit codes the tests expect, so a failed redirection shows up as
    // a failed test.
    if (!freopen(stdoutFile(base).c_str(), "w", stdout))
        _exit(3);
    // The rows of kCases and kSteps spell out this host, port and application name; a change here
    // has to be made there too.
    ltg.setParameters("cfghost", "2020", nullptr, nullptr, nullptr, "drv", "ivr1", false);
}

// Runs before the child starts as well as after the checks. Entering the test directory first
// makes the relative names below resolve there, and leaves INT_TEST_DIR in the environment for the
// child to inherit.
void cleanUp(const std::string& base) {
    enterTestDir();
    removeFiles(base + ".");
    unlink(stdoutFile(base).c_str());
    // This name does not depend on the base, so a file left by one case would be read as the
    // result of the next.
    unlink("Kestova_exit.log");
}

// The exit file holds the line, standard output ends with the row's form of
// it, the own log has it once without its line end, tagged with the severity.
void expectStopped(const std::string& base, const std::string& exitLine, bool stdoutLineEnd, const char* tag) {
    // The whole file is compared, so a second line in it fails as well; a missing file reads as
    // empty text.
    EXPECT_EQ(exitLine, fileText("Kestova_exit.log")) << base;
    const std::string out = fileText(stdoutFile(base));
    std::string bare = exitLine;
    // Takes off the final line end, so exitLine must not be empty and must end in one.
    bare.pop_back();
    // The console copy of the log line may follow on the same stream.
    const size_t printed = out.find(bare);
    ASSERT_NE(std::string::npos, printed) << base << ": " << out;
    const size_t after = printed + bare.size();
    // When the text is the last thing in the output, '\0' stands for the next character: a row
    // that wants a line end then fails, and a row that wants none passes.
    if (stdoutLineEnd)
        EXPECT_EQ('\n', after < out.size() ? out[after] : '\0') << base << ": " << out;
    else
        EXPECT_NE('\n', after < out.size() ? out[after] : '\0') << base << ": " << out;
    const std::string own = filesText(base + ".");
    EXPECT_EQ(1, count(own, bare)) << base;
    const size_t at = own.find(bare);
    ASSERT_NE(std::string::npos, at);
    // Start of the log line holding the text: one past the preceding line end, or 0 on the first
    // line. With "x\nSV|text" the text is at 5 and the line end at 1, so start is 2 and the tag is
    // sought in "SV|" alone, not in the message.
    const size_t start = own.rfind('\n', at) == std::string::npos ? 0 : own.rfind('\n', at) + 1;
    EXPECT_NE(std::string::npos, own.substr(start, at - start).find(tag)) << base << ": " << own.substr(start, at);
}

struct StopCase {
    // Serves both as part of the file base and as the test's name suffix, so it must be unique and
    // hold just letters, digits and underscores.
    const char* name;
    Stop which;
    const char* exitLine;
    // Whether a line end directly follows the text on standard output; in the exit file every row
    // has one.
    bool stdoutLineEnd;
    const char* tag;
};

const StopCase kCases[] = {
    {"connlib", Stop::ConnStartup, "Couldn't iniitalize the common library, exiting...\n", true, "SV|"},
    {"logging", Stop::Logging, "Couldn't initialize logging with host=cfghost, port=2020, application=drv, exiting\n",
     false, "FL|"},
    {"application", Stop::Application, "The application name = drv could not be found by Xaq\n", false, "SV|"},
    {"tamber", Stop::Tamber, "Could not determine the host and port of Tamber, exiting\n", false, "SV|"},
    {"tamberconn", Stop::TamberConnection, "Couldn't open a connection to Tamber, exiting\n", false, "SV|"},
    {"register", Stop::Registration,
     "Couldn't register with Config Server to receive configuration changes, exiting\n", false, "SV|"},
};

// Google Test finds this overload by the argument's type; without it a failure would print the
// struct as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(StartupStop, WritesItsFormsAndExitsMinusOne) {
    // In this style the child re-executes the test program and runs this test again up to the
    // death statement, so the once-per-process statics of initLibrary start fresh under the
    // child's log base. Google Test restores its flags after each test, hence the setting in every
    // test here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StopCase& c = GetParam();
    const std::string base = std::string("stop_") + c.name;
    cleanUp(base);
    // The stop is entered with csThread held. An exit with -1 reaches the parent as its low eight
    // bits, 255; a return from startupStop would fail the test, as the child must exit.
    EXPECT_EXIT(
        {
            childSetUp(base);
            csThread.lock();
            ltg.startupStop(c.which);
        },
        testing::ExitedWithCode(255), "");
    expectStopped(base, c.exitLine, c.stdoutLineEnd, c.tag);
    cleanUp(base);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartupStop, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// The stops reached through their steps, with no configuration server: the
// registration and the application read fail.
struct StepCase {
    const char* name;
    // A plain function pointer, which the captureless lambdas below convert to; the step's result
    // is dropped because the step is expected not to return.
    void (*run)();
    const char* exitLine;
};

const StepCase kSteps[] = {
    {"register", [] { ltg.registerForNotifications(false); },
     "Couldn't register with Config Server to receive configuration changes, exiting\n"},
    {"application", [] { ltg.setConfiguration(false); }, "The application name = drv could not be found by Xaq\n"},
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class StepStop : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepStop, WithoutAServerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StepCase& c = GetParam();
    const std::string base = std::string("step_") + c.name;
    cleanUp(base);
    // The _exit(0) is reached when the step returns instead of stopping, and 0 does not match the
    // expected 255.
    EXPECT_EXIT(
        {
            childSetUp(base);
            socketId = -1;
            csThread.lock();
            c.run();
            _exit(0);
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(c.exitLine, fileText("Kestova_exit.log"));
    cleanUp(base);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepStop, ::testing::ValuesIn(kSteps),
                         [](const testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

// The child opens on the port the parent chose (a re-executed child would
// pick another one).
int sharedDeadPort() {
    if (const char* p = getenv("INT_TEST_DEAD_PORT"))
        return atoi(p);
    const int port = deadPort();
    setenv("INT_TEST_DEAD_PORT", std::to_string(port).c_str(), 1);
    return port;
}

TEST(ConfigServerOpen, UnreachableWithCfgServerResponseTrueReturnsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int dead = sharedDeadPort();
    cleanUp("open_false");
    // INT_TEST_INI is set in the child ahead of childSetUp, since initLibrary writes the ini file
    // once. The child's state is lost to the parent, so the three conditions travel back as exit
    // code 7, or 8 if one fails. The flush is needed because _exit does not write out buffered
    // output.
    EXPECT_EXIT(
        {
            setenv("INT_TEST_INI", "cfg-server-response=true\n", 1);
            childSetUp("open_false");
            BOOL rc = ksConnectionOpenConfigServer("127.0.0.1", static_cast<SOCKET_PORT>(dead), "app", 2000);
            // A second open starts over without starting the connection library again.
            BOOL again = ksConnectionOpenConfigServer("127.0.0.1", static_cast<SOCKET_PORT>(dead), "app", 2000);
            fflush(stdout);
            _exit(rc == 0 && again == 0 && kestova.isCfgServerUnreachable() ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
    // cleanUp removed the file beforehand, so empty text here means that no stop wrote a line.
    EXPECT_EQ("", fileText("Kestova_exit.log"));
    EXPECT_EQ(2, count(fileText(stdoutFile("open_false")), "initialized logging with host=127.0.0.1"));
    const std::string own = filesText("open_false.");
    // One start of the connection library against two of the other lines shows that the second
    // open repeated the rest but not this step.
    EXPECT_EQ(1, count(own, "conn_startup_ex successfully completed")) << own;
    EXPECT_EQ(2, count(own, "Saving application name=app, ivr name=ivr1")) << own;
    const std::string port = std::to_string(dead);
    const std::string lines[] = {
        "Saving primary cfg server info,  host=127.0.0.1, port=" + port + ", client side port=NULL",
        "Initializing logging with host=127.0.0.1, port=" + port + ", application=app, IVR=ivr1",
        "Opened initial logging with host=127.0.0.1, port=" + port + ", application=app",
        "Configuration server on host = 127.0.0.1 and port = " + port,
    };
    // Two opens give two of each line; childSetUp's own parameters name cfghost and drv, so they
    // add nothing to these counts.
    for (const std::string& line : lines)
        EXPECT_EQ(2, count(own, line)) << line;
    EXPECT_EQ(1, count(own, "About to issue conn_startup_ex from thread id ")) << own;
    cleanUp("open_false");
}

TEST(ConfigServerOpen, UnreachableWithCfgServerResponseFalseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int dead = sharedDeadPort();
    cleanUp("open_stop");
    // The same unreachable port as in the test above, with the setting reversed: returning from
    // the open would end in code 0 and fail.
    EXPECT_EXIT(
        {
            setenv("INT_TEST_INI", "cfg-server-response=false\n", 1);
            childSetUp("open_stop");
            ksConnectionOpenConfigServer("127.0.0.1", static_cast<SOCKET_PORT>(dead), "app", 2000);
            _exit(0);
        },
        testing::ExitedWithCode(255), "");
    const std::string line = "Could not connect to config server with host = 127.0.0.1, port = " +
                             std::to_string(dead) + ", app name = app, app type = 101, exiting...\n";
    expectStopped("open_stop", line, true, "SV|");
    cleanUp("open_stop");
}

} // namespace

namespace {

// The level-70 open refuses a missing host or application name with a stop.
struct OpenStopCase {
    const char* name;
    const char* host;
    const char* app;
    const char* exitLine;
};

void PrintTo(const OpenStopCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row leaves out one argument and gives a usable other one, so the message shows which check
// fired; null and empty text must give the same line.
const OpenStopCase kOpenStops[] = {
    {"nullhost", nullptr, "app", "The Cfg Server host name is either a null pointer or of zero length, exiting...\n"},
    {"emptyhost", "", "app", "The Cfg Server host name is either a null pointer or of zero length, exiting...\n"},
    {"nullapp", "127.0.0.1", nullptr,
     "The application name is either a null pointer or of zero length, exiting...\n"},
    {"emptyapp", "127.0.0.1", "", "The application name is either a null pointer or of zero length, exiting...\n"},
};

class OpenStop : public ::testing::TestWithParam<OpenStopCase> {};

TEST_P(OpenStop, MissingArgumentStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OpenStopCase& c = GetParam();
    const std::string base = std::string("openstop_") + c.name;
    cleanUp(base);
    // childSetUp has already stored a host and an application name in ltg, so the stop must come
    // from the arguments passed here, not from stored values.
    EXPECT_EXIT(
        {
            childSetUp(base);
            ksConnectionOpenConfigServer(c.host, 2020, c.app, 1000);
            _exit(0);
        },
        testing::ExitedWithCode(255), "");
    expectStopped(base, c.exitLine, true, "FL|");
    cleanUp(base);
}

INSTANTIATE_TEST_SUITE_P(Arguments, OpenStop, ::testing::ValuesIn(kOpenStops),
                         [](const testing::TestParamInfo<OpenStopCase>& i) { return std::string(i.param.name); });

// The open with a backup and a transport port hands both to the integration,
// which tries the backup after the primary.
TEST(ConfigServerOpen, Open80HandsBackupAndTransportPortOver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int dead = sharedDeadPort();
    cleanUp("open80");
    // What was handed over can be seen only in the child's ltg, so it is checked there and
    // reported through the exit code. Each c_str() is tested for null first, because building a
    // std::string from null is undefined.
    EXPECT_EXIT(
        {
            setenv("INT_TEST_INI", "cfg-server-response=true\n", 1);
            childSetUp("open80");
            BOOL rc = ksConnectionOpenConfigServer80("127.0.0.1", static_cast<SOCKET_PORT>(dead), 5000,
                                                     "127.0.0.1", static_cast<SOCKET_PORT>(dead), "app", 2000);
            const bool handed = ltg.cs_port_tr.c_str() && std::string(ltg.cs_port_tr.c_str()) == "5000" &&
                                ltg.cs_host_bu.c_str() && std::string(ltg.cs_host_bu.c_str()) == "127.0.0.1";
            _exit(rc == 0 && handed ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
    const std::string own = filesText("open80.");
    EXPECT_EQ(1, count(own, "client side port=5000")) << own;
    // Primary and backup share one dead port, so the port cannot tell the two tries apart; this
    // line marks the backup's, and a count of 1 means it was tried once.
    EXPECT_EQ(1, count(own, "connectToConfigServer calling ConfOpenServerX with backup params ")) << own;
    cleanUp("open80");
}

} // namespace

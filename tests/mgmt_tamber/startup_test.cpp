// The start-up frame: command-line parsing, the hand-over to the hosting
// program's hooks, and the unload of a process whose heartbeats still run.
#include "mgmt_tamber/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// The hosting program's hooks (the library's own come with the ks interface).
namespace {
int g_runCalls = 0, g_versionCalls = 0, g_shutdownCalls = 0;
// Holds what the run hook found in the start-up record. It keeps its preset value when that hook
// is not called.
TGCmdLineParseResult g_seenResult = CMDLPR_START;
} // namespace

// The hooks stand outside the unnamed namespace because the library has to link to them. 17 is an
// arbitrary value that lets a test see the hook's result come back through g_startup.
int g_run_app(int, char**, TGStartupInfo* info) {
    ++g_runCalls;
    g_seenResult = info->ParseResult;
    return 17;
}
// Differs from the run hook's 17, so a result shows which hook it came from.
int g_shutdown_app() {
    ++g_shutdownCalls;
    return 23;
}
int g_print_version() {
    ++g_versionCalls;
    return 0;
}

namespace {

// Builds a writable, null-terminated argv from strings it owns. The pointers lead into words_, so
// they hold only while the object lives, and a copy would still point into the original's strings.
struct Args {
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_)
            ptrs_.push_back(w.data());
        // The closing null that C programs expect after the last argument; argc() does not count
        // it.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// One command line with its expected parse result; check looks at the filled record and may be
// empty when the result says enough.
struct ParseCase {
    const char* name;
    std::vector<std::string> words;
    TGCmdLineParseResult result;
    std::function<void(const TGStartupInfo&)> check;
};

TEST(StartupFrame, ParsesTheManagementLayersCommandLine) {
    // Declared before the table because the last case's check captures it by reference; 300
    // characters are enough to show the cut at 254.
    std::string longPath(300, 'p');
    // Rules the cases pin down: an option needing a value fails if the line ends or another option
    // follows, the version option stops parsing so a bad -host after it does no harm, and -sstart
    // or -sstop counts only together with -service, in either order. Giving both marks is an
    // error.
    const ParseCase cases[] = {
        {"the full set", {"app", "-host", "cs", "-port", "2020", "-app", "myapp", "-lmspath", "/lms"}, CMDLPR_START,
         [](const TGStartupInfo& s) {
             EXPECT_STREQ(s.szConfigServerHost, "cs");
             EXPECT_EQ(s.iConfigServerPort, 2020);
             EXPECT_STREQ(s.szConfigServerAppName, "myapp");
             EXPECT_STREQ(s.szLMSPath, "/lms");
             // Each flag is 1 when its option was given, so the sum is 3 only if host, port and
             // application were all noted.
             EXPECT_EQ(s.iExistsCSHost + s.iExistsCSPort + s.iExistsCSApp, 3);
             // The program name plus four pairs of option and value.
             EXPECT_EQ(s.argc, 9);
             EXPECT_EQ(s.ParseResult, CMDLPR_START);
         }},
        {"the program name alone leaves the record", {"app"}, CMDLPR_START,
         [](const TGStartupInfo& s) { EXPECT_EQ(s.argv, nullptr); }},
        {"-host as the last word", {"app", "-host"}, CMDLPR_ERROR,
         [](const TGStartupInfo& s) { EXPECT_EQ(s.ParseResult, CMDLPR_ERROR); }},
        {"-host followed by an option", {"app", "-host", "-port", "2020"}, CMDLPR_ERROR, nullptr},
        {"a stray word is skipped", {"app", "stray", "-app", "a1"}, CMDLPR_START,
         [](const TGStartupInfo& s) { EXPECT_STREQ(s.szConfigServerAppName, "a1"); }},
        {"a port that is no number", {"app", "-port", "abc"}, CMDLPR_START,
         [](const TGStartupInfo& s) {
             // The text converts to 0 without failing the parse, so the flag below is what tells a
             // given port from a missing one.
             EXPECT_EQ(s.iConfigServerPort, 0);
             EXPECT_EQ(s.iExistsCSPort, 1);
         }},
        {"-v ends the walk", {"app", "-v", "-host"}, CMDLPR_VERSION,
         [](const TGStartupInfo& s) { EXPECT_EQ(s.ParseResult, CMDLPR_VERSION); }},
        {"-help", {"app", "-help"}, CMDLPR_VERSION, nullptr},
        {"-V", {"app", "-V"}, CMDLPR_VERSION, nullptr},
        {"a service starting itself", {"app", "-service", "svc", "-sstart"}, CMDLPR_NTSSELFSTART,
         [](const TGStartupInfo& s) {
             EXPECT_STREQ(s.szNTServiceName, "svc");
             EXPECT_EQ(s.iIsService, 1);
         }},
        {"a service stopping itself", {"app", "-sstop", "-service", "svc"}, CMDLPR_NTSSELFSTOP, nullptr},
        {"both marks", {"app", "-service", "svc", "-sstart", "-sstop"}, CMDLPR_ERROR, nullptr},
        {"a service without marks", {"app", "-service", "svc"}, CMDLPR_NTSERIVICE, nullptr},
        {"marks without a service", {"app", "-sstart"}, CMDLPR_START, nullptr},
        {"a repeated option: the later value", {"app", "-app", "one", "-app", "two"}, CMDLPR_START,
         [](const TGStartupInfo& s) { EXPECT_STREQ(s.szConfigServerAppName, "two"); }},
        {"a long value keeps 254 characters", {"app", "-lmspath", longPath}, CMDLPR_START,
         [&](const TGStartupInfo& s) { EXPECT_EQ(std::string(s.szLMSPath), longPath.substr(0, 254)); }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Args a(c.words);
        // Zeroed for each case, so a field the parser does not touch reads as null or 0; the check
        // for the program name alone relies on that.
        TGStartupInfo info{};
        EXPECT_EQ(parse_cmd_line_ex(a.argc(), a.argv(), &info), c.result);
        // Calling an empty std::function would throw, so cases without a check are skipped here.
        if (c.check)
            c.check(info);
    }
    // A null argv or a null record is reported as an error, even when the other arguments are
    // valid.
    TGStartupInfo info{};
    EXPECT_EQ(parse_cmd_line_ex(2, nullptr, &info), CMDLPR_ERROR);
    Args a({"app", "-v"});
    EXPECT_EQ(parse_cmd_line_ex(a.argc(), a.argv(), nullptr), CMDLPR_ERROR);
}

// Matching is exact and case-sensitive: -HOST is unknown, and -V works only as a spelling of its
// own beside -v. The dash is part of the word, and a null pointer decodes as unknown.
TEST(StartupFrame, DecodesEachOptionWord) {
    const std::pair<const char*, TGCmdLineParameter> words[] = {
        {"-host", CMDLP_HOST},       {"-port", CMDLP_PORT},           {"-app", CMDLP_APP},
        {"-version", CMDLP_VERSION}, {"-V", CMDLP_VERSION},           {"-v", CMDLP_VERSION},
        {"-h", CMDLP_HELP},          {"-help", CMDLP_HELP},           {"-service", CMDLP_NTSERVICE},
        {"-sstart", CMDLP_NTSERVICESTART}, {"-sstop", CMDLP_NTSERVICESTOP}, {"-lmspath", CMDLP_LMSPATH},
        {"-HOST", CMDLP_UNKNOWN},    {"host", CMDLP_UNKNOWN},         {"", CMDLP_UNKNOWN},
    };
    for (const auto& w : words)
        EXPECT_EQ(decode_cmd_line_parameter(w.first), w.second) << w.first;
    EXPECT_EQ(decode_cmd_line_parameter(nullptr), CMDLP_UNKNOWN);
}

// A parse error still reaches the run hook, which finds it in the record. A version request or a
// service stopping itself goes to the version hook instead and returns 0; seen then stays at the
// preset CMDLPR_START because the run hook never wrote it.
TEST(StartupFrame, StartupHandsOverToTheHooks) {
    const struct {
        std::vector<std::string> words;
        int result, runs, versions;
        TGCmdLineParseResult seen;
    } cases[] = {
        {{"app", "-host", "cs"}, 17, 1, 0, CMDLPR_START},
        {{"app", "-host"}, 17, 1, 0, CMDLPR_ERROR}, // an error still runs the application
        {{"app", "-service", "svc"}, 17, 1, 0, CMDLPR_NTSERIVICE},
        {{"app", "-v"}, 0, 0, 1, CMDLPR_START},
        {{"app", "-service", "svc", "-sstop"}, 0, 0, 1, CMDLPR_START},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        // The counters are globals, so each case starts them from zero and can expect exact
        // numbers.
        g_runCalls = g_versionCalls = 0;
        g_seenResult = CMDLPR_START;
        Args a(c.words);
        EXPECT_EQ(g_startup(5000, 6000, a.argc(), a.argv()), c.result);
        EXPECT_EQ(g_runCalls, c.runs);
        EXPECT_EQ(g_versionCalls, c.versions);
        EXPECT_EQ(g_seenResult, c.seen);
        // Arguments and timeouts are stored even when the application is not run. The two timeouts
        // differ so that a swap would show.
        EXPECT_EQ(gntservice::iArgc, a.argc());
        EXPECT_EQ(gntservice::NTSvcStartupTimeout, 5000);
        EXPECT_EQ(gntservice::NTSvcShutdownTimeout, 6000);
    }
    // The record outlives g_startup, so the service name from the last case can still be read.
    EXPECT_STREQ(get_startup_info()->szNTServiceName, "svc");
    EXPECT_EQ(g_shutdown(), 23);
    EXPECT_EQ(g_shutdownCalls, 1);
    service_synchronize_state(Vostic_APP_STATUS_RUNNING); // does nothing
}

// A process that ends while its heartbeat thread runs: the unload stops and
// joins the thread before the table it reads goes away.
[[noreturn]] void EndWithHeartbeatsRunning() {
    // A local UDP socket stands in for the receiver of the heartbeats. Its port is left at 0, so
    // the system picks a free one and getsockname reads it back.
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len) != 0 || conn_startup_ex(0, nullptr, CP_POLL, 1) != 0)
        _exit(3);
    ThreadRegistrationParams_T par{"worker", 1, 0};
    TamberLayer_ThreadMonitoring_Register(&par);
    HeartbeatUpdateParameters(static_cast<uint32_t>(getpid()), 1, ntohs(a.sin_port));
    // Waits up to ten seconds for the first datagram, which proves that the heartbeat thread is up
    // and sending before the process ends.
    pollfd p{sink, POLLIN, 0};
    // The failure paths use _exit, which skips exit handlers and static destructors, so codes 3
    // and 4 report the setup and not the unload.
    if (poll(&p, 1, 10000) != 1)
        _exit(4);
    // exit, unlike _exit, runs the handlers and destructors under test. The thread's state is read
    // before that, and 5 means it had already stopped, so the unload would have had nothing to
    // join.
    exit(TamberHeartbeatThreadRunning() ? 0 : 5);
}

TEST(StartupFrame, AProcessEndsCleanlyWithItsHeartbeatsRunning) {
    // In this style the child runs the test binary anew instead of continuing from a fork, so it
    // does not inherit a process in which other threads were running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A crash or an abort during the unload ends the child by a signal and not with code 0, so it
    // fails the test.
    EXPECT_EXIT(EndWithHeartbeatsRunning(), ::testing::ExitedWithCode(0), "");
}

} // namespace

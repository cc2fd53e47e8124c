// Scenario files: what each line sets, the errors with their line, and the
// program run from a file with its exchange log.
#include "tsim/raw_client.h"
#include "tsim/scenario.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

// Tests scenario files at two levels: the parser called directly, and the real program run as a
// child process. Child starts the program with pipes on its standard input and output, and the
// tests read the chosen ports from its first output line. A RawClient then connects to the TCP
// port and plays the application. Stopping the child yields its exit code, and the log file or the
// output text shows what happened. The program tests are built only when TSIM_EXE is defined.
extern char** environ;

namespace {

using namespace tsim;

TEST(TsimScenario, ReadsEachKindOfLine) {
    Scenario s;
    std::string err;
    ASSERT_TRUE(parseScenario("# comment\n"
                              "listen 0\nheartbeat-port\n"
                              "register answer=yes ident=wrong appid=12 version=- delay=50 early=yes\n"
                              "oscommand code=8 pid=5 oserr=2 \"text=No such file\"\n"
                              "processinfo pid=42 state=up\n"
                              "vostic va vh 7001\n"
                              "at 100 custom \"two words\" 9   # trailing comment\n"
                              "after-register 10 raw 0000 0005 01\n"
                              "end 2000\n",
                              s, err))
        << err;
    // Both ports end up as 0, one written out and the other by leaving the number away.
    EXPECT_EQ(s.tcpPort, 0);
    EXPECT_EQ(s.udpPort, 0);
    // XOR flips one bit of the right value, so the result is sure to differ from kIdentification.
    EXPECT_EQ(s.registration.identification, kIdentification ^ 0x00010000u);
    EXPECT_EQ(s.registration.appId, 12);
    // A dash leaves the optional version empty instead of setting the text "-".
    EXPECT_FALSE(s.registration.version);
    EXPECT_EQ(s.registration.delayMs, 50);
    EXPECT_TRUE(s.registration.earlyEvent);
    EXPECT_EQ(s.osCommand.code, 8);
    EXPECT_EQ(s.osCommand.text, "No such file");
    ASSERT_TRUE(s.processInfo);
    // The value 42 is held as a number and "up" as text, which is why only the latter is quoted.
    EXPECT_EQ(describe(*s.processInfo), "{pid=42, state='up'}");
    EXPECT_EQ(s.vostic, (std::vector<std::string>{"va", "vh", "7001"}));
    // "at" and "after-register" lines share this list in file order; the afterRegistration flag
    // tells them apart.
    ASSERT_EQ(s.timed.size(), 2u);
    EXPECT_EQ(s.timed[0].action.verb, "custom");
    // Quotes keep "two words" as a single argument, and the trailing comment adds none.
    EXPECT_EQ(s.timed[0].action.args, (std::vector<std::string>{"two words", "9"}));
    EXPECT_TRUE(s.timed[1].afterRegistration);
    EXPECT_EQ(s.endMs, 2000);
}

TEST(TsimScenario, RefusesWhatItDoesNotKnowWithTheLine) {
    const std::pair<const char*, const char*> bad[] = {
        {"listen 70000", "line 1: expected a port"},
        {"\nregister colour=red", "line 2: bad register setting colour=red"},
        {"register ident=maybe", "line 1: bad ident maybe"},
        {"at soon checklife", "line 1: expected MS ACTION"},
        {"at 10 dance", "line 1: unknown action dance"},
        {"at 10 hostcontrol a b", "line 1: wrong number of words after hostcontrol"},
        {"vostic a b c", "line 1: expected none, or APP HOST SOCKET"},
        {"custom \"open", "line 1: unterminated quote"},
        {"frobnicate", "line 1: unknown command frobnicate"},
    };
    for (const auto& b : bad) {
        Scenario s;
        std::string err;
        EXPECT_FALSE(parseScenario(b.first, s, err)) << b.first;
        EXPECT_EQ(err, b.second);
    }
}

// Without TSIM_DEMO the body is empty and the test passes without checking anything.
TEST(TsimScenario, TheExampleParses) {
#ifdef TSIM_DEMO
    std::ifstream in(TSIM_DEMO);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also gives an empty text, so a wrong path fails here and not as
    // a successful parse of nothing.
    ASSERT_FALSE(text.empty());
    Scenario s;
    std::string err;
    EXPECT_TRUE(parseScenario(text, s, err)) << err;
#endif
}

#ifdef TSIM_EXE
// Owns one run of the program: its process id and this side's two pipe ends. The text gathers all
// output read so far.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int in = -1; // the program's standard input
    std::string text;

    bool start(std::vector<std::string> args) {
        // When an emulator is configured it becomes the command, and the program's path moves to
        // its first argument.
        std::string emu = TSIM_EMULATOR;
        if (!emu.empty())
            args.insert(args.begin(), emu);
        int p[2], q[2];
        if (pipe(p) != 0)
            return false;
        if (pipe(q) != 0) {
            ::close(p[0]);
            ::close(p[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        // The child must not keep this side's pipe ends. With q[1] left open in it, its standard
        // input would never reach the end, as it would hold a writer itself.
        posix_spawn_file_actions_addclose(&fa, p[0]);
        posix_spawn_file_actions_adddup2(&fa, q[0], 0);
        posix_spawn_file_actions_addclose(&fa, q[1]);
        // The pointers refer to the strings in args, which must stay unchanged until the spawn
        // call. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        ::close(q[0]);
        // This side's copies of p[1] and q[0] are closed by now, so reading from out reports the
        // end once the program has exited.
        out = p[0];
        in = q[1];
        return rc == 0;
    }
    // Until the output read so far holds this many lines.
    bool readLine(std::size_t lines = 1) {
        auto end = std::chrono::steady_clock::now() + kWait;
        // Counts all lines in text, including those from earlier calls. To wait for new lines
        // only, clear text first. A read may bring in more lines than were asked for.
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd pf{out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[512];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int stop() {
        // A negative pid means nothing is running, so the destructor's call after an explicit
        // stop() does nothing more.
        if (pid < 0)
            return -1;
        kill(pid, SIGTERM);
        int status = 0;
        // Allows 1000 rounds of 10 ms, about ten seconds, for a normal exit before SIGKILL.
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // Being ended by a signal yields -1, so a result of 0 shows that the program
                // handled SIGTERM and exited by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        // Blocks until the killed process is reaped, so no zombie remains.
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~Child() {
        stop();
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
    }
};

std::string TempDir() {
    // mkdtemp() writes the generated name into this array, so it cannot be a string constant. The
    // returned string is a copy made before the array goes away.
    char tmpl[] = "/tmp/tsim-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

TEST(TsimProgram, RunsAScenarioAndLogsTheExchange) {
    std::string dir = TempDir();
    std::string scen = dir + "/s.tsim", log = dir + "/s.log";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program opens it.
    std::ofstream(scen) << "listen\nheartbeat-port\nregister appid=4711\nafter-register 10 checklife 77\n";
    Child ch;
    ASSERT_TRUE(ch.start({TSIM_EXE, "-s", scen, "-l", log}));
    // The first output line carries the port numbers, which the scenario leaves open and the
    // client needs.
    ASSERT_TRUE(ch.readLine()) << ch.text;
    unsigned tcp = 0, udp = 0;
    ASSERT_EQ(std::sscanf(ch.text.c_str(), "listening 127.0.0.1:%u heartbeats 127.0.0.1:%u", &tcp, &udp), 2)
        << ch.text;
    RawClient c(static_cast<uint16_t>(tcp));
    c.send(Msg(mid::RegisterApplication).addText(aid::Password, "hidden").addInt(aid::PID, 1));
    auto reg = c.read();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->intOf(aid::AppID), 4711);
    // Comes from the "after-register 10 checklife 77" line, so it follows the registration answer
    // without another request.
    auto life = c.read();
    ASSERT_TRUE(life);
    EXPECT_EQ(life->id, mid::CheckLife);
    c.send(Msg(mid::IamLive).addInt(aid::ReferenceID, 77).addInt(aid::curMemorySize, 0));
    // The answer is logged before the program is stopped (each line is flushed).
    auto readLog = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string all = readLog();
    // The client gets no reply to IamLive, so the log is polled for up to about ten seconds to
    // learn that it has arrived.
    for (int i = 0; i < 1000 && all.find("RequestIamLive") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        all = readLog();
    }
    EXPECT_EQ(ch.stop(), 0);
    all = readLog();
    // Each text may stand anywhere in the log; their order is not checked.
    for (const char* want : {"C1 accepted from :", "C1 <- RequestRegisterApplication [3 '*****'] [6 1]",
                             "C1 -> REventRegistered [0 1263752269] [4 4711] [15 '8.1.300.00']", "C1 -> REventCheckLife [0 77]",
                             "C1 <- RequestIamLive [0 77] [19 0]"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    std::remove(scen.c_str());
    std::remove(log.c_str());
    ::rmdir(dir.c_str());
}

// A line on standard input acts at once; one the program cannot take gets its
// reason, and the program runs on.
TEST(TsimProgram, TakesActionsOnItsStandardInput) {
    Child ch;
    ASSERT_TRUE(ch.start({TSIM_EXE, "-q"}));
    ASSERT_TRUE(ch.readLine()) << ch.text;
    unsigned tcp = 0, udp = 0;
    ASSERT_EQ(std::sscanf(ch.text.c_str(), "listening 127.0.0.1:%u heartbeats 127.0.0.1:%u", &tcp, &udp), 2)
        << ch.text;
    RawClient c(static_cast<uint16_t>(tcp));
    c.send(Msg(mid::RegisterApplication).addInt(aid::PID, 1));
    auto reg = c.read();
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->id, mid::Registered);
    // Removes the "listening" line, so that the count of four below covers only the replies.
    ch.text.clear();
    // Four lines get one reply each: the first and third are accepted, "end" is refused because it
    // is fixed at start, and the last is unknown.
    const std::string lines = "runmode 2 90\nend 10\nat 5 checklife 7\nbogus\n";
    ASSERT_EQ(::write(ch.in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    auto mode = c.read();
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->id, mid::ChangeAppRunMode);
    EXPECT_EQ(mode->intOf(aid::RunMode), 2);
    EXPECT_EQ(mode->intOf(aid::ReferenceID), 90);
    // The delayed action still fires after the refused line before it and the unknown one behind
    // it.
    auto life = c.read();
    ASSERT_TRUE(life);
    EXPECT_EQ(life->id, mid::CheckLife);
    EXPECT_EQ(life->intOf(aid::ReferenceID), 7);
    ASSERT_TRUE(ch.readLine(4)) << ch.text;
    EXPECT_EQ(ch.text, "ok\nerror: listen, heartbeat-port and end are fixed at start\nok\n"
                       "error: line 1: unknown action bogus\n");
    EXPECT_EQ(ch.stop(), 0);
}

TEST(TsimProgram, RefusesABadScenarioWithItsLine) {
    std::string dir = TempDir();
    std::string scen = dir + "/bad.tsim";
    std::ofstream(scen) << "listen\nat 5 dance\n";
    // Run through the shell so that standard error can be redirected to a file and read
    // afterwards.
    std::string cmd = std::string(TSIM_EMULATOR) + " " + TSIM_EXE + " -s " + scen + " -d 1 2>" + dir + "/err";
    int rc = std::system(cmd.c_str());
    // system() returns a wait status, from which the exit code has to be extracted; a refused
    // scenario gives 2.
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    std::ifstream in(dir + "/err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("line 2: unknown action dance"), std::string::npos) << err;
    std::remove(scen.c_str());
    std::remove((dir + "/err").c_str());
    ::rmdir(dir.c_str());
}
#endif

} // namespace

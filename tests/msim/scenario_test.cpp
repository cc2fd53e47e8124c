// Scenario files: what the parser refuses, and the program run from one.
#include "golden.h"
#include "msim/scenario.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

using namespace msim;
using namespace msimtest;

// Feeds scenario texts to the parser, applies a parsed scenario to a Simulator in this process,
// and runs the built program as a child with a scenario file. The parser cases compare exact error
// texts and the order of the parsed lines, while the other tests watch the effects over loopback
// sockets with RawClient. The tests of the program are built when MSIM_EXE is defined, and they
// learn its ports from the lines it prints. The environment is declared here because posix_spawnp
// takes it as an argument.
extern char** environ;

// Lines count from 1 and listeners from 0, in the order of their listen lines. After a single
// listen, "register 1 answer" therefore names a listener that does not exist.
TEST(MsimScenario, RefusalsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"listen\nlisten nowhere\n", "line 2: usage: listen [PORT]"},
        {"frobnicate\n", "line 1: unknown command 'frobnicate'"},
        {"listen\nregister 1 answer\n", "line 2: no listener 1"},
        {"listen\nregister 0 maybe\n", "line 2: usage: register L|* answer|close|silent"},
        {"at x stop 0\n", "line 1: usage: at MS COMMAND..."},
        {"listen\nat 10 listen\n", "line 2: usage: listen [PORT]"},
        {"push 7000 prio=9\n", "line 1: bad option 'prio=9'"},
        {"push 7000 colour=red\n", "line 1: bad option 'colour=red'"},
        {"push \"unterminated\n", "line 1: unterminated quote"},
        {"version many\n", "line 1: usage: version N|none"},
        {"listen\nstall-drop 0 5\n", "line 2: usage: stall-drop L N MS"},
        {"stall-drop 0 5 100\n", "line 1: no listener 0"},
    };
    // A fresh Scenario per case keeps what an earlier text left behind out of the next one.
    for (const Case& c : cases) {
        Scenario s;
        std::string err;
        EXPECT_FALSE(parseScenario(c.text, s, err)) << c.text;
        EXPECT_EQ(err, c.error);
    }
    Scenario s;
    std::string err;
    ASSERT_TRUE(parseScenario("# two servers\nlisten\nlisten 0   # backup\nat 50 stop 1\nat 10 push 7 "
                              "s=\"a b\\x21\"\nversion none\nend 900\n",
                              s, err))
        << err;
    EXPECT_EQ(s.listeners, 2);
    EXPECT_EQ(s.endMs, 900);
    // Seven lines of text give six entries, as the comment line gives none. The four untimed ones
    // take places 0 to 3, which leaves 4 and 5 for the timed ones.
    ASSERT_EQ(s.lines.size(), 6u);
    // Timed lines come last, by time.
    EXPECT_EQ(s.lines[4].atMs, 10);
    // The quoted part stays one word despite its space, the quotes are gone, and \x21 has become
    // '!'.
    EXPECT_EQ(s.lines[4].words.back(), "s=a b!");
    EXPECT_EQ(s.lines[5].atMs, 50);
}

TEST(MsimScenario, AppliedToASimulator) {
    Scenario s;
    std::string err;
    // Listener 0 is to close after one record and listener 1 is to leave registrations unanswered,
    // so each connection below shows a different setting at work.
    ASSERT_TRUE(parseScenario("listen\nlisten\nregister 1 silent\nversion 65536\nclose-after 0 1\n", s, err));
    Simulator sim;
    applyScenario(s, sim);
    sim.start();
    RawClient a(sim.port(0));
    a.sendMessage(golden::kRegister);
    Message m;
    auto body = a.read();
    ASSERT_TRUE(body);
    ASSERT_TRUE(decodeMessage(*body, m, err)) << err;
    // The 102 answer carries the protocol version in iKey.
    EXPECT_EQ(m.iKey, 65536);
    a.sendMessage(golden::kLogMessage);
    EXPECT_TRUE(a.waitClosed());
    RawClient b(sim.port(1));
    b.sendMessage(golden::kRegister);
    b.sendMessage(golden::kLogMessage);
    // The count runs over both listeners: one record came in on each.
    ASSERT_TRUE(sim.waitForRecords(2, kWait));
    // The record followed the registration on the same connection, so the registration has been
    // handled by now and zero answers means silence, not delay.
    EXPECT_EQ(sim.connections()[1].answers, 0);
}

#ifdef MSIM_EXE
namespace {

std::string tempDir() {
    char tmpl[] = "/tmp/kestova-msimp-XXXXXX";
    return mkdtemp(tmpl);
}

// The program under test and the read end of a pipe on its standard output. start launches it,
// readLines gathers output into text, port searches that text, and stop ends the process. Nothing
// is removed from text, so a port can be looked up at any time after its line was read.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    bool start(std::vector<std::string> args) {
        std::string emu = MSIM_EMULATOR;
        // With an emulator set, that becomes the program to run and the real one its first
        // argument. The insertion must come before argv is built, since it moves the strings argv
        // points into.
        if (!emu.empty())
            args.insert(args.begin(), emu);
        int p[2];
        if (pipe(p) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the write end of the pipe, and it drops the read
        // end, which belongs to the parent.
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // With the parent's own copy of the write end closed, a read here returns 0 once the child
        // has gone, instead of waiting on.
        out = p[0];
        return rc == 0;
    }
    // The number is a total since the start, not a count of further lines, because text keeps what
    // was read before.
    bool readLines(int lines) {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::count(text.begin(), text.end(), '\n') < lines) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pf{out, POLLIN, 0};
            if (::poll(&pf, 1, int(left.count())) <= 0)
                continue;
            char buf[512];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, std::size_t(n));
        }
        return true;
    }
    int port(int listener) const {
        std::string key = "listening L" + std::to_string(listener) + " 127.0.0.1:";
        std::size_t at = text.find(key);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
    }
    // Returns the exit code if the child ended by itself and -1 if a signal killed it or none was
    // running. Resetting pid and out makes a second call harmless, as when the destructor follows
    // an explicit stop.
    int stop() {
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (out >= 0)
            ::close(out);
        out = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() { stop(); }
};

} // namespace

TEST(MsimProgram, RunsAScenarioAndLogsTheExchange) {
    SelfSigned cert;
    ASSERT_TRUE(cert.ok);
    std::string dir = tempDir();
    std::string scen = dir + "/s.msim", log = dir + "/log";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child opens it.
    std::ofstream(scen) << "listen\nversion 65536\nat 0 record-limit 10\n";
    Child ch;
    ASSERT_TRUE(ch.start({MSIM_EXE, "-s", scen, "-t", cert.cert + "," + cert.key, "-l", log}));
    // Two listeners announce themselves: L0 from the scenario and L1, the TLS one, from the -t
    // option.
    ASSERT_TRUE(ch.readLines(2)) << ch.text;
    EXPECT_NE(ch.text.find(" tls\n"), std::string::npos) << ch.text;
    int port = ch.port(0);
    ASSERT_GT(port, 0);

    RawClient c{uint16_t(port)};
    c.sendMessage(golden::kRegister);
    Message m;
    std::string why;
    auto body = c.read();
    ASSERT_TRUE(body);
    ASSERT_TRUE(decodeMessage(*body, m, why)) << why;
    EXPECT_EQ(m.iKey, 65536);
    c.sendMessage(golden::kLogMessage);
    RawClient t(uint16_t(ch.port(1)));
    ASSERT_TRUE(t.startTls());
    t.sendMessage(golden::kRegister);
    // The answer shows that the handshake and the registration on the second connection are done
    // before the child is stopped.
    ASSERT_TRUE(t.read());
    // An exit code of 0 means the program handled SIGTERM and left normally; death by the signal
    // would give -1.
    EXPECT_EQ(ch.stop(), 0);

    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each fragment may stand anywhere in the log, so the order of the lines is not checked here.
    for (const char* want : {"L0 C1", "<- 101 register port=7001 host='127.0.0.1'", "-> 102 version=65536",
                             "<- 1101 #1 id=4500", "L1 C2", "accepted (tls)", "tls established"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(MsimProgram, RefusesABadScenarioWithItsLine) {
    std::string dir = tempDir();
    std::string scen = dir + "/bad.msim";
    std::ofstream(scen) << "listen\nlisten nowhere\n";
    // An empty emulator leaves a leading space, which the shell ignores. Standard error goes to a
    // file so that the message can be read afterwards.
    std::string cmd = std::string(MSIM_EMULATOR) + " " + MSIM_EXE + " -s " + scen + " -d 1 2>" + dir + "/err";
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, from which the exit code has to be taken.
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    std::ifstream in(dir + "/err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("line 2: usage: listen [PORT]"), std::string::npos) << err;
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}
#endif

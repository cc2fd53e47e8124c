// The scenario language: words, scenario files and their errors, commands
// on a running simulator, and the kestova-csim program driven by a file and
// by its standard input.
#include "csim/scenario.h"

#include "server_helpers.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/wait.h>

using namespace csim;
using namespace csimtest;

// Checks the scenario language at three levels: splitting one line into words, parsing a whole
// text with its error messages, and running commands on a live simulator, first in process and
// then through the program as a child. In process, the effects of a command are read from the
// simulator's world and from a RawClient on its port. The child is reached through Program, which
// writes commands to its standard input and reads answers and log lines from its output. Replies
// and notices share one stream, so the order of the reads has to follow the order of the commands.
TEST(CsimScenario, SplitsWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"  object DN  DBID=5\tnumber=5001 ", {"object", "DN", "DBID=5", "number=5001"}},
        {"client-info \"two words\" # and a comment", {"client-info", "two words"}},
        {"name=\"a \\\"b\\\" \\\\ \\x41\"", {"name=a \"b\" \\ A"}},
        {"@path=\\DNs\\x", {"@path=\\DNs\\x"}}, // a backslash outside quotes is itself
        {"# only a comment", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> w;
        std::string err;
        ASSERT_TRUE(splitWords(c.line, w, err)) << c.line << ": " << err;
        EXPECT_EQ(w, c.words) << c.line;
    }
    std::vector<std::string> w;
    std::string err;
    // A quote left open and \x without hex digits fail the call, rather than giving a shortened
    // word.
    EXPECT_FALSE(splitWords("a \"open", w, err));
    EXPECT_FALSE(splitWords("\"\\xZZ\"", w, err));
}

TEST(CsimScenario, ReportsTheLineOfAnError) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"instance S0\nbogus 1\n", "line 2: unknown command bogus"},
        {"instance S0 protocol=abc\n", "line 1: protocol takes a number"},
        {"instance S0 handshake=maybe\n", "line 1: \"maybe\" is not one of normal|tls|old|silent"},
        {"at x db-down\n", "line 1: at MS [@NAME] COMMAND..."},
        {"\n\nchange DN\n", "line 3: usage: change TYPE DBID FIELD=VALUE... [form=old|two|ex]"},
        {"instance A\n@B db-down\n", "line 2: no instance B"},
        {"end\n", "line 1: end MS"},
    };
    for (const auto& c : cases) {
        Scenario s;
        std::string err;
        EXPECT_FALSE(s.parse(c.text, err)) << c.text;
        EXPECT_EQ(err, c.error);
    }
}

TEST(CsimScenario, TheExamplesParse) {
    for (const char* name : {"pair.csim", "faults.csim"}) {
        std::ifstream in(std::string(CSIM_EXAMPLES) + "/" + name);
        ASSERT_TRUE(in) << name;
        // The extra parentheses round the first iterator keep this from being read as the
        // declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Scenario s;
        std::string err;
        EXPECT_TRUE(s.parse(text, err)) << name << ": " << err;
    }
}

TEST(CsimScenario, CommandsDriveARunningSimulator) {
    Fixture f;
    std::string err;
    // These lines set up what the client reads further down: the error for 38, the schema version
    // in 39, the clock in 26, the folder and path of DN 11, the locale texts and the access list.
    for (const char* line : {
             "object DN DBID=11 switchDBID=7 number=5001 userProperties.sec.k=v @folder=12 @path=\\DNs\\a",
             "object Person DBID=3 userName=ann password=secret",
             "user ann pw",
             "answer 38 error 29 times=1",
             "answer 43 fault long-text times=1",
             "world schema-version 8.5.0",
             "world last-login 3 1700000000 app",
             "world clock 1234",
             "set notices ex",
             "acl DN 11 Person:3:127",
             "locale 1033 5 Colors 1=Red 2=Blue",
         })
        EXPECT_TRUE(f.sim.command(line, &err)) << line << ": " << err;
    for (const char* bad : {"object DN nosuch=1", "remove DN 99", "change DN 99 deltaDN.number=1", "answer x never",
                            "set nosuch 1", "drop sideways", "send 1 7", "writes split 0"})
        EXPECT_FALSE(f.sim.command(bad, &err)) << bad;
    EXPECT_EQ(f.sim.world().get(2, 11)->str("userProperties.sec.k"), "v");

    RawClient c(f.sim.port());
    ASSERT_TRUE(c.ask(getServerProtocol(), 50));
    // clientRegister logs in as ann with pw, the pair given by the user command above.
    auto r = c.ask(clientRegister(2), 19);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->gets(39), "8.5.0");
    EXPECT_TRUE(r->has(67)); // the last login
    EXPECT_EQ(c.ask(TMsg(38).i(2, 3), 2)->geti(0), 29);
    // Subscribes to type 2, the DNs; the changes at the end of the test are watched through this.
    ASSERT_TRUE(c.ask(TMsg(6).i(2, 4).i(10, 2).i(11, 0), 13));

    // Object requests see the folder and path; the locale and access list come back.
    auto m = c.ask(TMsg(10).i(2, 5).i(10, 2).kv(15, Kv().i("read_folder_dbid", 1)), 73);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->gets(51), "\\DNs\\a");
    EXPECT_EQ(m->gets(63), "12");
    // Reads up to the 20 that ends the object answer, so that it is not left in the stream.
    ASSERT_TRUE(c.until(20));
    auto l = c.ask(TMsg(58).i(2, 6).i(31, 1033), 59);
    ASSERT_TRUE(l);
    EXPECT_NE(l->gets(27).find("Colors"), std::string::npos);
    Record id = Record::named("CfgID");
    id.set("DBID", "11");
    id.set("type", "2");
    auto acl = c.ask(TMsg(24).i(2, 7).s(17, encodeRecord(id, Enc::Named)), 25);
    ASSERT_TRUE(acl);
    EXPECT_NE(acl->gets(24).find("accessMask=127"), std::string::npos);

    // Notices by command, in the form set above.
    ASSERT_TRUE(f.sim.command("change DN 11 deltaDN.number=6001", &err)) << err;
    auto n = c.msg();
    ASSERT_TRUE(n);
    // By default a change arrives as 75; "set notices ex" turns it into 100.
    EXPECT_EQ(n->id, 100u);
    EXPECT_EQ(n->geti(26), 1234);
    ASSERT_TRUE(f.sim.command("silent-change DN 11 deltaDN.number=6002", &err)) << err;
    // The world changes but the subscriber hears nothing, so the test waits out the quiet time
    // before it looks at the stored number.
    EXPECT_FALSE(c.msg(kQuiet));
    EXPECT_EQ(f.sim.world().get(2, 11)->str("number"), "6002");
    ASSERT_TRUE(f.sim.command("send last 250 2=#0 45=text", &err)) << err;
    auto s = c.msg();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, 250u);
    EXPECT_EQ(s->gets(45), "text");
    // The bytes go out as written: a length of 5, then five zero bytes, which the client reads as
    // message 0.
    ASSERT_TRUE(f.sim.command("raw * 00000005 0000000000", &err)) << err;
    EXPECT_EQ(c.msg()->id, 0u);
    ASSERT_TRUE(f.sim.command("disconnect 28", &err)) << err;
    EXPECT_EQ(c.msg()->id, 4u);
}

namespace {

// kestova-csim as a child with pipes to its standard input and output.
struct Program {
    // Stays -1 while there is no child to signal or reap; stop() sets it back after reaping.
    pid_t pid = -1;
    int in = -1, out = -1;
    // Output read but not yet returned, perhaps ending in half a line.
    std::string buf;

    explicit Program(const std::vector<std::string>& args) {
        int i[2], o[2];
        if (pipe(i) != 0 || pipe(o) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The pipe ends become the child's standard input and output. Its copies of the
            // parent's ends are closed, or it would hold its own input open and not see the end of
            // it.
            dup2(i[0], 0);
            dup2(o[1], 1);
            ::close(i[1]);
            ::close(o[0]);
            // In the 32-bit build the tests' execv starts it through the
            // emulator.
            std::vector<std::string> all{CSIM_EXE};
            all.insert(all.end(), args.begin(), args.end());
            // These pointers lead into the strings of all, so all is complete before they are
            // taken and must not change until execv.
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        ::close(i[0]);
        ::close(o[1]);
        in = i[1];
        out = o[0];
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
    }
    // The next line of its output, within the bound.
    std::optional<std::string> line(std::chrono::milliseconds bound = kWait) {
        auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // One read can bring several lines; the rest are served from buf without waiting.
            std::size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            // The time left is tested first, because poll takes a negative time-out as waiting
            // without end.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char b[4096];
            ssize_t n = ::read(out, b, sizeof b);
            if (n <= 0)
                return std::nullopt;
            buf.append(b, static_cast<std::size_t>(n));
        }
    }
    // Lines that do not match are thrown away, so wait for things in the order they are printed.
    // The time bound starts anew with each line.
    std::optional<std::string> lineWith(const std::string& what) {
        for (;;) {
            auto l = line();
            if (!l || l->find(what) != std::string::npos)
                return l;
        }
    }
    void say(const std::string& s) {
        std::string l = s + "\n";
        ssize_t n = ::write(in, l.data(), l.size());
        (void)n;
    }
    // Stops it with SIGTERM; its exit status, or -1 when it does not end in time.
    int stop() {
        kill(pid, SIGTERM);
        auto until = std::chrono::steady_clock::now() + kWait;
        int st = 0;
        while (std::chrono::steady_clock::now() < until) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            pollfd p{out, POLLIN, 0};
            // Output is drained during the wait, since a child blocked on a full pipe could not
            // get to its exit.
            if (::poll(&p, 1, 20) > 0) {
                char b[4096];
                // At end of output poll returns at once, so a short sleep keeps the loop from
                // spinning until the child is reaped.
                if (::read(out, b, sizeof b) <= 0)
                    ::poll(nullptr, 0, 20);
            }
        }
        return -1;
    }
};

uint16_t portOf(const std::string& listening) {
    return static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
}

} // namespace

TEST(CsimProgram, RunsAScenarioAndTakesCommands) {
    // mkstemp writes the real name over the X's, so this must be an array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kestova-csim-scenario-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // S0 refers to the port of S1, which is known only once S1 listens; the record read back below
    // must hold the real number.
    std::string text = "instance S0 own-dbid=1 peer-dbid=2\n"
                       "instance S1 own-dbid=2 peer-dbid=1\n"
                       "@S0 object Application DBID=1 name=confserv serverInfo.port=${port:S1}\n"
                       "@S0 object DN DBID=11 switchDBID=7 number=5001\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    Program p({"-s", tmpl});
    auto l0 = p.line();
    auto l1 = p.line();
    ASSERT_TRUE(l0 && l1);
    EXPECT_EQ(l0->rfind("listening S0 127.0.0.1:", 0), 0u) << *l0;
    EXPECT_EQ(l1->rfind("listening S1 127.0.0.1:", 0), 0u) << *l1;
    uint16_t s0 = portOf(*l0), s1 = portOf(*l1);

    RawClient c(s0);
    ASSERT_GE(handshake(c), 1);
    ASSERT_TRUE(c.ask(TMsg(6).i(2, 3).i(10, 2).i(11, 0), 13));
    auto app = c.ask(TMsg(10).i(2, 4).i(10, 9).kv(15, Kv().i("dbid", 1)), 73);
    ASSERT_TRUE(app);
    auto rs = recordsOf(*app, 9, "CfgApplication", Enc::Positional);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].str("serverInfo.port"), std::to_string(s1));
    ASSERT_TRUE(c.until(20));

    // Log lines and command answers share the output, hence the search. REQUESTID=4 and
    // OBJECTTYPE=9 are the values sent above.
    auto logged = p.lineWith("<- 10 GETOBJECTINFO");
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->find("S0 C1 <- 10 GETOBJECTINFO REQUESTID=4 OBJECTTYPE=9 FILTER={dbid=#1}"), std::string::npos)
        << *logged;
    p.say("@S0 change DN 11 deltaDN.number=6001");
    EXPECT_TRUE(p.lineWith("ok"));
    auto n = c.msg();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id, 75u);
    p.say("nonsense");
    auto e = p.lineWith("error:");
    ASSERT_TRUE(e);
    // A command from standard input is reported without the line number that a file's error
    // carries.
    EXPECT_EQ(*e, "error: unknown command nonsense");
    // SIGTERM must lead to an ordinary exit; death by the signal would make stop() return -1.
    EXPECT_EQ(p.stop(), 0);
    ::unlink(tmpl);
}

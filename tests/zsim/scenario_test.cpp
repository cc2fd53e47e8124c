// Scenario files: the reader's checks, a scenario applied in-process, and the
// kestova-zsim program run from a file.
#include "zsim/scenario.h"

#include "raw_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program. Child::start passes it on so that the simulator
// inherits the test's environment.
extern char** environ;

using namespace zsim;
using namespace zsimtest;

TEST(ZsimScenario, ReadsWordsQuotesCommentsAndRawXml) {
    Scenario s;
    std::string err;
    // The text has eight lines, of which the comment and the empty one yield no entry, leaving
    // six. One "listen" ends in \r\n to show that the carriage return does not become part of a
    // word.
    ASSERT_TRUE(parseScenario("# a comment\n\nlisten\r\nlisten 0  # trailing\n"
                              "login * zerrinver=\"Zerrin: 8.1\" result=- status=\"a\\\"b\\x41\"\n"
                              "rule UDataGet reply delay=5 <UDataResp Result='Success' N=\"#1\"/>  \n"
                              "at 10 push <FlowControl Status='On'/>\n"
                              "end 250\n",
                              s, err))
        << err;
    ASSERT_EQ(s.lines.size(), 6u);
    EXPECT_EQ(s.listeners, 2);
    EXPECT_EQ(s.endMs, 250);
    // Quotes may open in the middle of a word and keep its spaces. After the C++ escapes the file
    // holds status="a\"b\x41", which the reader turns into a"bA.
    EXPECT_EQ(s.lines[2].words,
              (std::vector<std::string>{"login", "*", "zerrinver=Zerrin: 8.1", "result=-", "status=a\"bA"}));
    EXPECT_EQ(s.lines[3].line, 6);
    EXPECT_EQ(s.lines[3].words, (std::vector<std::string>{"rule", "UDataGet", "reply", "delay=5"}));
    // Raw XML runs from its "<" to the end of the line: its quotes stay, "#1" opens no comment,
    // and only the trailing blanks are cut.
    EXPECT_EQ(s.lines[3].rest, "<UDataResp Result='Success' N=\"#1\"/>");
    EXPECT_EQ(s.lines[4].rest, "<FlowControl Status='On'/>");
}

TEST(ZsimScenario, RefusesBadLinesNamingTheLine) {
    // Each text holds one mistake, and why is a part of the message it must give. Some texts begin
    // with a valid "listen" so that the listener lookup succeeds and the later mistake is the one
    // reported, as in "@0,3", where listener 0 exists and 3 does not.
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"frobnicate", "line 1: unknown command"},
        {"listen 70000", "port number"},
        {"listen\nlogin 1 status=OK", "line 2: no listener 1"},
        {"login", "needs a listener"},
        {"login * colour=red", "unknown login key colour"},
        {"login * delay=soon", "bad delay"},
        {"login * status", "expected name=value"},
        {"listen\noption 0 name", "option needs"},
        {"listen\noption 0 load_sharing_zerrins @0,3", "no listener 3"},
        {"rule X", "needs a request type and an action"},
        {"rule X dance", "unknown rule action"},
        {"rule X reply", "needs an XML template"},
        {"rule X reply times=0 <A/>", "bad times"},
        {"rule X fail E1 E2", "expected name=value"},
        {"rule X never <A/>", "expected name=value, got <A/>"},
        {"rule X then times=2 <A/>", "unknown rule key"},
        {"keepalive maybe", "on or off"},
        {"route 700 treat", "needs a type"},
        {"route 700 jump", "unknown route step"},
        {"route 700 pause x", "bad time"},
        {"at soon drop", "bad time"},
        {"at 5 push", "push needs XML"},
        {"at 5 raw 0", "odd number"},
        {"at 5 raw zz", "not hex"},
        {"at 5 explode", "unknown action"},
        {"at 5 restart 0", "no listener 0"},
        {"listen\nat 5 reading 0 sometimes", "on or off"},
        {"at 5 drop now", "takes no arguments"},
        {"at 5 keepalive-flood 3", "keepalive-flood needs"},
        {"at 5 keepalive-flood 0 10", "keepalive-flood needs"},
        {"login * status=\"open", "unterminated quote"},
        {"login * status=\"\\xZ1\"", "bad \\x escape"},
        {"end", "end needs"},
        {"rule X never on=0", "no listener 0"},
        {"listen\nsilent 0 maybe", "on or off"},
        {"silent 0 on", "no listener 0"},
    };
    for (const auto& c : cases) {
        Scenario s;
        std::string err;
        EXPECT_FALSE(parseScenario(c.text, s, err)) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
    }
    Scenario s;
    std::string err;
    // An overlong text must be refused as well; the wording of that message is left open.
    EXPECT_FALSE(parseScenario(std::string(70001, 'x'), s, err));
}

TEST(ZsimScenario, AppliedScenarioDrivesTheSimulator) {
    // The steps below depend on this order: the two "login 1" lines answer successive logins, and
    // the after-login lines are expected on the wire as listed. The raw string opens with a line
    // break, so its first line is empty.
    const char* text = R"(
listen
listen
login * zerrinver=Z1
option 0 load_sharing_zerrins @0,1
login 1 status=InitInProgress
login 1 status=OK
rule UDataGet reply <UDataResp Result='Success'><RequestId>${ReqId}</RequestId></UDataResp>
rule UDataGet then <CallStatus Event='Held'/>
rule UDataSet fail ErrX times=1
rule CallInfoReq reply on=1 <CallInfoResp ANI='one'/>
silent 1 on
route 700 treat CollectDigits MaxDigits=4
route 700 expect-treat-status
route 700 respond Default dest=5001 SWITCH=sw1
after-login 0 push <DialOut OrigNum='1' DestNum='2' TimeToAnswer='3' RefID='R'/>
after-login 0 raw 0007 0002 0200
after-login 0 keepalive-flood 3 2
)";
    Scenario sc;
    std::string err;
    ASSERT_TRUE(parseScenario(text, sc, err)) << err;
    Simulator sim;
    applyScenario(sc, sim);
    sim.start();

    RawClient a(sim.port(0));
    std::string cid = callId("ivr1", 3000, 1);
    a.sendXml(loginReq(cid));
    std::string body = a.read()->body;
    EXPECT_EQ(attrOf(body, "ZerrinVer"), "Z1");
    // The scenario's "@0,1" stands for listeners 0 and 1. The expected text is asked of the
    // running simulator rather than written out here.
    EXPECT_NE(body.find("Val='" + sim.loadSharingList({0, 1}) + "'"), std::string::npos) << body;
    EXPECT_EQ(attrOf(a.read()->body, "RefID"), "R");
    auto raw = a.read();
    ASSERT_TRUE(raw);
    // The scenario's bytes 0007 0002 0200 read as type 7, length 2, version 2, app 0: a frame
    // without a body, so the next read() starts right behind it.
    EXPECT_EQ(raw->type, 7u);
    // The flood: three writes of two keep-alive requests.
    for (int i = 0; i < 6; ++i) {
        // TCP may join or split the three writes, so the test counts frames and not writes: 3
        // times 2 makes 6.
        auto ka = a.read();
        ASSERT_TRUE(ka) << "keep-alive request " << i;
        EXPECT_EQ(ka->type, 0u);
    }

    RawClient b(sim.port(1));
    b.sendXml(loginReq(cid));
    // The first "login 1" line answers the first login. The frame read next is already the answer
    // to the second login, so no after-login action may follow a login that is still
    // InitInProgress.
    EXPECT_EQ(attrOf(b.read()->body, "Status"), "InitInProgress");
    b.sendXml(loginReq(cid));
    body = b.read()->body;
    EXPECT_EQ(attrOf(body, "Status"), "OK");
    // The version comes from the "login *" line, which still holds beside listener 1's own status
    // lines.
    EXPECT_EQ(attrOf(body, "ZerrinVer"), "Z1");
    EXPECT_EQ(body.find("ConfigOptions"), std::string::npos) << "listener 1 has no options";
    EXPECT_EQ(attrOf(b.read()->body, "RefID"), "R") << "after-login pushes go to every listener";
    EXPECT_EQ(b.read()->type, 7u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(b.read()->type, 0u) << "keep-alive request " << i;
    // Listener 1 is silent but for its own rule.
    b.sendBytes(
        frame(clientXml(callId("ivr1", 5, 9), "<UDataGet Keys=\"k\"><RequestId>1</RequestId></UDataGet>")) +
        frame(clientXml(callId("ivr1", 5, 9), "<CallInfoReq></CallInfoReq>")));
    // Both requests went out in one write, UDataGet first. Had the silent listener answered it,
    // that reply would be read here instead, so no waiting for a time-out is needed.
    EXPECT_EQ(attrOf(b.read()->body, "ANI"), "one");

    std::string call = callId("ivr1", 5, 9);
    // One request brings two frames: the reply rule's, with ${ReqId} filled in as 44, and then the
    // CallStatus of the "then" rule. Both must be read before the next request is checked.
    a.sendXml(clientXml(call, "<UDataGet Keys=\"k\"><RequestId>44</RequestId></UDataGet>"));
    EXPECT_NE(a.read()->body.find("<RequestId>44</RequestId>"), std::string::npos);
    EXPECT_EQ(attrOf(a.read()->body, "Event"), "Held");
    a.sendXml(clientXml(call, "<UDataSet Action=\"Replace\"><RequestId>45</RequestId></UDataSet>"));
    EXPECT_EQ(attrOf(a.read()->body, "QuodralibErrCode"), "ErrX");
    // The fail rule has times=1 and was used up by request 45, so 46 gets the simulator's own
    // answer.
    a.sendXml(clientXml(call, "<UDataSet Action=\"Replace\"><RequestId>46</RequestId></UDataSet>"));
    EXPECT_EQ(attrOf(a.read()->body, "Result"), "Success") << "the fail rule was for one request";

    a.sendXml(clientXml(call, "<RouteRequest RouteDN=\"700\"></RouteRequest>"));
    EXPECT_EQ(attrOf(a.read()->body, "Type"), "CollectDigits");
    // The route stands at expect-treat-status after the treatment was sent. This message lets it
    // go on to respond.
    a.sendXml(clientXml(call, "<TreatStatus Status=\"Completed\" CED=\"1\"></TreatStatus>"));
    body = a.read()->body;
    EXPECT_NE(body.find("<Dest>5001</Dest>"), std::string::npos);
    EXPECT_NE(body.find("Name='SWITCH' Type='Str' Val='sw1'"), std::string::npos);
}

#ifdef ZSIM_EXE
namespace {

// Starts the program with its stdout on a pipe; reads the listening lines.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    bool start(std::vector<std::string> args) {
        // Empty when the program runs natively. Otherwise the emulator becomes argv[0] and the
        // simulator's path its first argument.
        std::string emu = ZSIM_EMULATOR;
        if (!emu.empty())
            args.insert(args.begin(), emu);
        int p[2];
        if (pipe(p) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The program's stdout becomes the pipe's write end, and the read end, which belongs to
        // the test, is closed on its side.
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change between here and
        // the spawn. The emulator is inserted earlier for that reason.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // The test's copy of the write end is closed by now. If it stayed open, readLines would
        // see no end of file when the program dies early and would wait out the whole of kWait.
        out = p[0];
        return rc == 0;
    }
    // Reads stdout until it holds `lines` line ends or the bound passes.
    bool readLines(int lines) {
        auto end = std::chrono::steady_clock::now() + kWait;
        // Counts all the line ends since the start, not just new ones: after readLines(1),
        // readLines(2) waits for one more line.
        while (std::count(text.begin(), text.end(), '\n') < lines) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pf{out, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Returns the exit code of a program that ended by itself after SIGTERM, and -1 if it was not
    // running, died of a signal or had to be killed.
    int stop() {
        // This guard matters beyond a second call: kill with a pid of -1 would signal every
        // process the user may signal. Each way out below sets pid back to -1 for the same reason.
        if (pid < 0)
            return -1;
        kill(pid, SIGTERM);
        int status = 0;
        // 1000 rounds of 10 ms give the program about ten seconds to end before SIGKILL.
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    // A failed ASSERT leaves the test early, and this still ends the program and reaps it.
    ~Child() {
        stop();
        if (out >= 0)
            ::close(out);
    }
};

std::string tempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zsim-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

} // namespace

TEST(ZsimProgram, RunsAScenarioFromAFileAndLogsTheExchange) {
    std::string dir = tempDir();
    std::string scen = dir + "/s.zsim", log = dir + "/s.log";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program opens it.
    std::ofstream(scen) << "listen\nlogin * status=OK zerrinver=FromFile\n"
                           "rule Ping reply <Pong Echo='${attr:Val}'/>\n";
    Child ch;
    ASSERT_TRUE(ch.start({ZSIM_EXE, "-s", scen, "-l", log}));
    ASSERT_TRUE(ch.readLines(1)) << ch.text;
    std::size_t colon = ch.text.find("listening L0 127.0.0.1:");
    ASSERT_NE(colon, std::string::npos) << ch.text;
    int port = std::atoi(ch.text.c_str() + colon + 23);
    ASSERT_GT(port, 0);

    RawClient c(static_cast<uint16_t>(port));
    c.sendXml(loginReq(callId("ivr1", 3000, 1)));
    EXPECT_EQ(attrOf(c.read()->body, "ZerrinVer"), "FromFile");
    // The request's Val comes back through ${attr:Val} in the rule's template. Double quotes are
    // fine in a request; attrOf needs single ones only in the reply.
    c.sendXml(clientXml("x", "<Ping Val=\"42\"/>"));
    EXPECT_EQ(attrOf(c.read()->body, "Echo"), "42");
    // A keep-alive request is a bare header: type 0, and a length of 2 for the version and app
    // bytes.
    c.sendBytes(header(0, 2));
    EXPECT_EQ(c.read()->type, 1u);
    // Stopping comes before the log is read, so the program has exited and written out all it had.
    // The 0 also shows that it handles SIGTERM, since dying of the signal would give -1.
    EXPECT_EQ(ch.stop(), 0);

    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last text is the CallId as the log shows it, with "|" in place of each 0xFF byte.
    for (const char* want : {"<- LoginReq", "-> LoginResp", "<- Ping", "-> Pong", "<- KeepAliveRequest",
                             "-> KeepAliveResponse", "ivr1|3000|1"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
    // The files go first because rmdir removes only an empty directory.
    std::remove(scen.c_str());
    std::remove(log.c_str());
    ::rmdir(dir.c_str());
}

TEST(ZsimProgram, RefusesABadScenarioWithItsLine) {
    std::string dir = tempDir();
    std::string scen = dir + "/bad.zsim";
    std::ofstream(scen) << "listen\nlisten nowhere\n";
    // This goes through a shell for the sake of the stderr redirection. An empty emulator leaves
    // just a leading blank, which the shell ignores.
    std::string cmd = std::string(ZSIM_EMULATOR) + " " + ZSIM_EXE + " -s " + scen + " -d 1 2>" + dir + "/err";
    int rc = std::system(cmd.c_str());
    // system returns a wait status, not the exit code, so the 2 has to be extracted from it.
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    std::ifstream in(dir + "/err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    std::remove(scen.c_str());
    std::remove((dir + "/err").c_str());
    ::rmdir(dir.c_str());
}
#endif

// The application side against the agent simulator: registration, the
// agent's events and their answers, the reports, the 3 s reconnection after
// every kind of fault, the agent port's rules and the close.
#include "mgmt_tamber/support.h"

#include <unistd.h>

#include <cstring>

#include "conn/ConnSettings.h"
#include "kestova/cfgrecords.h"
#include "kestova/gconf.h"
#include "kestova/kvlist.h"
#if KESTOVA_TEST_MSIM
#include "kestova/mc.h"
#include "msim/simulator.h"
#endif

namespace {

using tsim::aid::AppID;
using tsim::aid::PID;
using tsim::aid::ReferenceID;
using tsim::aid::RunMode;

// What the client's callbacks were given.
struct Calls {
    // Guards the lists below: the callbacks fill them on the main loop's thread while the test
    // reads them on its own.
    std::mutex m;
    std::vector<int> status;   // connection status callbacks (13, 14)
    std::vector<int> runModes; // modes the run-mode handler was asked for
    int runModeAnswer = 1;
    std::vector<std::string> commands; // "1" or "2:<data>:<ref>"
    std::vector<std::string> vostic;   // event id, app, host, socket
    std::vector<std::string> osResults;
    std::vector<std::string> processInfo;
};
// The callbacks are plain functions without a context argument, so they find the running test's
// record through this pointer. It is set in SetUp and cleared at the end of TearDown, and Note
// uses it unchecked in between.
Calls* g_calls = nullptr;

template <class F> void Note(F f) {
    std::lock_guard<std::mutex> g(g_calls->m);
    f(*g_calls);
}

// The answer is copied out under the lock together with the noting of the mode, and returned after
// it is released. A test chooses between taking and refusing a mode by setting runModeAnswer
// beforehand.
int OnRunMode(int mode) {
    int answer = 0;
    Note([&](Calls& c) {
        c.runModes.push_back(mode);
        answer = c.runModeAnswer;
    });
    return answer;
}
void OnStatus(TamberMessageType s) {
    Note([&](Calls& c) { c.status.push_back(s); });
}
// The custom data is taken by its length in arg_int1, so no terminating zero is relied on. The
// text is built before the lock is taken; \"reload\" with reference 79 becomes \"2:reload:79\".
void OnCommand(Tamber_ApplicationCommandT* cmd) {
    std::string text = std::to_string(cmd->command);
    if (cmd->command == Tamber_CMD_CUSTOM)
        text += ":" + std::string(static_cast<const char*>(cmd->arg_ptr1), static_cast<std::size_t>(cmd->arg_int1)) +
                ":" + std::to_string(cmd->arg_int2);
    Note([&](Calls& c) { c.commands.push_back(text); });
}
// Missing names are written as \"-\", so an event without them still gives a line of four parts,
// such as \"42 - - 0\".
void OnVostic(const REvent* e) {
    std::string text = std::to_string(e->Event) + " " + (e->sVosticAppName ? e->sVosticAppName : "-") + " " +
                       (e->sVosticHostName ? e->sVosticHostName : "-") + " " + std::to_string(e->nVosticSocket);
    Note([&](Calls& c) { c.vostic.push_back(text); });
}
void OnOsCommand(int ref, TTamber_ErrorCode code, long pid, int osError, const char* text) {
    std::string s = std::to_string(ref) + " " + std::to_string(code) + " " + std::to_string(pid) + " " +
                    std::to_string(osError) + " " + (text ? text : "-");
    Note([&](Calls& c) { c.osResults.push_back(s); });
}
// An answer without a usable state is noted as \"?\", so its arrival still counts and the
// comparison then fails on the value instead of on a timeout.
void OnProcessInfo(XKVList* info) {
    int found = 0;
    const char* state = XKVListGetStringValue(info, "state", &found);
    Note([&](Calls& c) { c.processInfo.push_back(found == 1 && state ? state : "?"); });
}

// One byte less than the buffer is offered and the buffer starts zeroed, so the name ends in a
// zero even if it was cut.
std::string ThisHost() {
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return h;
}

class LayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Loop::Start();
        TraceLines::Install();
    }
    // The callbacks are in place before a test opens the client, so the first event already finds
    // them. The agent answers registrations with DBID 4711, on purpose different from the 7 that
    // Open uses by default, so that a test can tell whose number is in force.
    void SetUp() override {
        g_calls = &calls;
        TamberLayer_SetTamberConnectionStatusChangedCallback(OnStatus);
        TamberLayer_SetAppCommandCallback(OnCommand);
        TamberLayer_SetVosticConnectionStatusChangedCallback(OnVostic);
        TamberLayer_SetOSCommandExecutedCallback(OnOsCommand);
        TamberLayer_SetProcessInfoResponseUserCallback(OnProcessInfo);
        tsim::RegistrationAnswer reg;
        reg.appId = 4711;
        agent.setRegistration(reg);
        agent.start();
        TraceLines::Clear();
    }
    // The order matters: the client is closed first so that no new events come, the loop is
    // drained, then the callbacks are taken out, and g_calls goes last because Note would follow
    // it. The settings belong to the process and are cleared so that the next test starts without
    // a password.
    void TearDown() override {
        Close_TamberLayer();
        Loop::SetSpeed(1);
        // Callbacks still running on the main loop finish before the record goes.
        Loop::Run([] {});
        TamberLayer_SetTamberConnectionStatusChangedCallback(nullptr);
        TamberLayer_SetAppCommandCallback(nullptr);
        TamberLayer_SetVosticConnectionStatusChangedCallback(nullptr);
        TamberLayer_SetOSCommandExecutedCallback(nullptr);
        TamberLayer_SetProcessInfoResponseUserCallback(nullptr);
        conf_clear_option("tamber", "password");
        conf_clear_option("tamber", "accept-older-agent");
        g_calls = nullptr;
    }

    int Open(int port, unsigned dbid = 7, TamberLayer_RunModeCallbackPtrT cb = OnRunMode) {
        return Open_TamberLayerEX(port, dbid, "app", "not-used", 9, "1.0", "cmd", "params", "/wd", 1, 90, 60, 30,
                                  APP_RUNMODE_PRIMARY, Vostic_APP_STATUS_RUNNING, cb, nullptr, "127.0.0.1", "2020");
    }
    // Opens, and waits for the registration and the client's taking of the answer.
    tsim::Received OpenRegistered(unsigned dbid = 7, TamberLayer_RunModeCallbackPtrT cb = OnRunMode) {
        EXPECT_GE(Open(agent.port(), dbid, cb), 0);
        auto reg = agent.waitForRequest(tsim::mid::RegisterApplication, kWait);
        EXPECT_TRUE(reg);
        EXPECT_TRUE(TraceLines::WaitFor("TamberLayer: REventRegistered on Tamber...\n"));
        return reg ? *reg : tsim::Received();
    }
    // The next request of a type from the sequence number on.
    tsim::Msg Next(uint32_t type, uint64_t from) {
        auto r = agent.waitForRequest(type, kWait, from);
        EXPECT_TRUE(r) << tsim::messageName(type);
        return r ? r->msg : tsim::Msg();
    }
    // The same from another agent than the fixture's.
    static tsim::Msg Next2(tsim::Agent& a, uint32_t type, uint64_t from) {
        auto r = a.waitForRequest(type, kWait, from);
        EXPECT_TRUE(r) << tsim::messageName(type);
        return r ? r->msg : tsim::Msg();
    }
    // Compares the whole body, so an attribute too many, one missing or a different order fails as
    // well as a wrong value.
    std::string NextHex(uint32_t type, uint64_t from) {
        auto r = agent.waitForRequest(type, kWait, from);
        EXPECT_TRUE(r) << tsim::messageName(type);
        return r ? Hex(r->body) : "";
    }
    // True when no request of the type came from `from` on, once everything sent has been read.
    bool NoneSince(uint32_t type, uint64_t from) {
        agent.settle(kWait);
        return agent.waitForRequest(type, 0ms, from) == std::nullopt;
    }
    std::vector<int> Status() {
        std::lock_guard<std::mutex> g(calls.m);
        return calls.status;
    }
    // The format must take exactly one unsigned value. With \"%08X\" the process id comes out as
    // the eight hex digits that it has at the end of a body.
    static std::string Pid(const char* format) {
        char b[64];
        snprintf(b, sizeof b, format, static_cast<unsigned>(getpid()));
        return b;
    }

    Calls calls;
    tsim::Agent agent;
};

TEST_F(LayerTest, RegistersAndAnswersTheAgent) {
    tsim::Received reg = OpenRegistered();
    EXPECT_TRUE(reg.problems.empty()) << reg.problems[0];
    const tsim::Msg& m = reg.msg;
    EXPECT_EQ(m.textOf(tsim::aid::AppName), "app");
    EXPECT_EQ(m.intOf(PID), static_cast<int32_t>(getpid()));
    EXPECT_EQ(m.intOf(AppID), 7);
    EXPECT_EQ(m.intOf(tsim::aid::AppType), 9);
    EXPECT_EQ(m.textOf(tsim::aid::Version), "1.0");
    EXPECT_EQ(m.textOf(tsim::aid::Workdir), "/wd");
    EXPECT_EQ(m.intOf(tsim::aid::AppLiveStatus), Vostic_APP_STATUS_RUNNING);
    EXPECT_EQ(m.find(tsim::aid::Password), nullptr); // no agent password set
    EXPECT_NE(m.find(tsim::aid::AppParams), nullptr);
    EXPECT_GE(TamberLayer_GetSocket(), 0);
    // The synchronous first connection gives no connection event.
    EXPECT_TRUE(Status().empty());
    // A known DBID stays.
    EXPECT_EQ(TraceLines::Count("DBID changed"), 0);

    uint64_t from = agent.nextSeq();
    // The reference comes back in the answer: 77 is 0000004D in the expected bytes.
    agent.checkLife(reg.conn, 77);
    EXPECT_EQ(NextHex(tsim::mid::IamLive, from), Hex(Bytes("02 00000009  00000000 69 0000004D  00000013 69 00000000")));

    from = agent.nextSeq();
    EXPECT_EQ(TamberLayer_RequestVosticConnectionStatus(), 0);
    EXPECT_EQ(NextHex(tsim::mid::VosticConnectionStatus, from), "000000002B");
    // With a DBID only the DBID goes; without one the process id.
    from = agent.nextSeq();
    // The third argument goes out as given, 1 here and 0 in the next call. There the DBID is 0, so
    // the process id 1234 is sent, which is 000004D2.
    EXPECT_EQ(TamberLayer_RequestProcessInfo(7, 1234, 1), 0);
    EXPECT_EQ(NextHex(tsim::mid::ProcessInfo, from),
              Hex(Bytes("02 0000002C  0000002A 69 00000001  00000004 69 00000007")));
    from = agent.nextSeq();
    EXPECT_EQ(TamberLayer_RequestProcessInfo(0, 1234, 0), 0);
    EXPECT_EQ(NextHex(tsim::mid::ProcessInfo, from),
              Hex(Bytes("02 0000002C  0000002A 69 00000000  00000006 69 000004D2")));
    // With neither a DBID nor a process id there is nothing to ask about, and the call is refused.
    EXPECT_EQ(TamberLayer_RequestProcessInfo(0, 0, 1), -1);

    std::vector<std::string> lines = TraceLines::All();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Open TamberLayer on port=" + std::to_string(agent.port()) + "\n");
    EXPECT_EQ(lines[1], "Tamber Library version 8.1.300.06\n");
    EXPECT_EQ(TraceLines::Count("************************************\n"), 2);
    EXPECT_EQ(TraceLines::Count("TamberLayer: I am Live ... \n"), 1);
    EXPECT_STREQ(TamberLayer_GetVersion(), "8.1.300.06");
    EXPECT_STREQ(tamberlib_get_version_info(), "8.1.300.06");
    // A second open keeps the connection there is.
    EXPECT_EQ(Open(agent.port()), TamberLayer_GetSocket());
}

// Opened with 0, the client takes 4711 from the registration answer and uses it from then on: the
// exit message carries 00001267, which is 4711 in hex, followed by the process id.
TEST_F(LayerTest, ADbidOfZeroTakesTheAgentsAndTheExitCarriesIt) {
    tsim::Received reg = OpenRegistered(0);
    EXPECT_TRUE(TraceLines::WaitFor("TamberLayer: DBID changed from 0 to 4711\n"));
    uint64_t from = agent.nextSeq();
    EXPECT_EQ(Close_TamberLayer(), 0);
    EXPECT_EQ(NextHex(tsim::mid::IamExit, from),
              Hex(Bytes("02 0000000A  00000004 69 00001267  00000006 69")) + Pid("%08X"));
    EXPECT_TRUE(agent.waitForClose(reg.conn, kWait));
    EXPECT_EQ(TamberLayer_GetSocket(), -1);
    // Closed again: nothing to close.
    EXPECT_EQ(Close_TamberLayer(), -1);
}

// Opens the client on `a` and has it registered on a connection made
// asynchronously (the second: the first, synchronous one is dropped);
// returns that connection.
tsim::ConnId RegisteredAgain(tsim::Agent& a, int (*open)(int port)) {
    EXPECT_GE(open(a.port()), 0);
    auto first = a.waitForRequest(tsim::mid::RegisterApplication, kWait);
    EXPECT_TRUE(first);
    if (!first)
        return 0;
    EXPECT_TRUE(TraceLines::WaitFor("TamberLayer: REventRegistered on Tamber...\n"));
    Loop::SetSpeed(10);
    uint64_t from = a.nextSeq();
    a.drop(first->conn);
    auto again = a.waitForRequest(tsim::mid::RegisterApplication, kWait, from);
    Loop::SetSpeed(1);
    EXPECT_TRUE(again);
    if (!again)
        return 0;
    EXPECT_TRUE(
        Eventually([] { return TraceLines::Count("TamberLayer: REventRegistered on Tamber...\n") == 2; }));
    return again->conn;
}

// A free function so that it can be passed as a plain pointer to RegisteredAgain. It gives neither
// a run-mode handler nor a host or a configuration server.
int OpenPlain(int port) {
    return Open_TamberLayerEX(port, 7, "app", "not-used", 9, "1.0", "cmd", "params", "/wd", 1, 90, 60, 30,
                              APP_RUNMODE_PRIMARY, Vostic_APP_STATUS_RUNNING, nullptr, nullptr, nullptr,
                              nullptr);
}

// The good-bye reaches the agent before the connection closes: on the first,
// synchronous connection and on one made again after a loss, whose output
// the main loop writes; whether the close comes from another thread than the
// main loop's or from the main loop itself (as the run-mode handler's
// shutdown does), where no pass of the loop runs between the send and the close.
TEST_F(LayerTest, TheCloseSaysGoodByeBeforeTheConnectionGoes) {
    // Four combinations, each with an agent of its own, so that connection numbers start at 1
    // again: the first connection is 1, and one made after a loss must be higher.
    for (bool again : {false, true})
        for (bool onTheLoop : {false, true}) {
            SCOPED_TRACE(std::string(again ? "a connection made again" : "the first connection") +
                         (onTheLoop ? ", closed on the main loop" : ", closed on another thread"));
            TraceLines::Clear();
            tsim::Agent a;
            a.start();
            tsim::ConnId conn = 1;
            if (again) {
                conn = RegisteredAgain(a, OpenPlain);
                ASSERT_GT(conn, 1);
            } else {
                ASSERT_GE(OpenPlain(a.port()), 0);
                ASSERT_TRUE(a.waitForRequest(tsim::mid::RegisterApplication, kWait));
                ASSERT_TRUE(TraceLines::WaitFor("TamberLayer: REventRegistered on Tamber...\n"));
            }
            uint64_t from = a.nextSeq();
            // Neither 0 nor -1, the two results the close gives in these tests, so a close that
            // never ran is told apart. Loop::Run returns after the call was made, so rc may be
            // captured by reference.
            int rc = -2;
            if (onTheLoop)
                Loop::Run([&] { rc = Close_TamberLayer(); });
            else
                rc = Close_TamberLayer();
            EXPECT_EQ(rc, 0);
            auto exit = a.waitForRequest(tsim::mid::IamExit, kWait, from);
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->conn, conn);
            EXPECT_EQ(exit->msg.intOf(PID), static_cast<int32_t>(getpid()));
            EXPECT_TRUE(a.waitForClose(conn, kWait));
            // Checked after the close was seen, when nothing more can arrive on the connection:
            // the last message received must be the good-bye itself.
            EXPECT_EQ(a.received().back().seq, exit->seq); // the last word on the connection
        }
}

// An agent that reads nothing keeps the good-bye from going out: the close
// waits for it only a short while, and the connection is closed all the same.
TEST_F(LayerTest, AnAgentThatDoesNotReadHoldsTheCloseOnlyBriefly) {
    tsim::ConnId conn = RegisteredAgain(agent, OpenPlain);
    ASSERT_GT(conn, 1);
    ASSERT_TRUE(agent.stall(conn, true));
    // Output until the socket takes no more and a backlog of 2 MB waits in
    // the client.
    const std::string block(60000, 'x');
    // With 60000 bytes a block, 35 blocks (2,100,000 bytes) pass the 2,097,152 wanted in the
    // client's queue, on top of what the socket buffers swallow first. The limit of 2000 blocks
    // ends the loop if the queue never grows.
    const int backlog = 2 * 1024 * 1024;
    int fd = TamberLayer_GetSocket();
    for (int k = 0; k < 2000 && conn_output_queue_length(fd) < backlog; ++k) {
        TamberLayer_SendCustom(block.data(), static_cast<int>(block.size()), k);
        // Gives the main loop a turn, so that it can write until the socket takes no more and the
        // rest piles up in the queue.
        if (k % 16 == 0)
            Loop::Run([] {});
    }
    ASSERT_GE(conn_output_queue_length(fd), backlog);
    std::atomic<bool> done{false};
    int rc = -2;
    // The close runs on a thread of its own, so that one that hangs fails the wait below instead
    // of blocking the test. done is atomic because it is polled; rc is read only after the join.
    std::thread closer([&] {
        rc = Close_TamberLayer();
        done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    // Reading again comes before the join: a close that was still waiting could then finish, and
    // the agent has to read on to notice the end of the connection.
    agent.stall(conn, false);
    closer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(agent.waitForClose(conn, kWait));
    EXPECT_EQ(TamberLayer_GetSocket(), -1);
}

TEST_F(LayerTest, RunModeAnswerCarriesTheModeInForce) {
    tsim::Received reg = OpenRegistered();
    // Refused: the answer keeps the old mode.
    calls.runModeAnswer = 0;
    uint64_t from = agent.nextSeq();
    agent.runMode(reg.conn, APP_RUNMODE_BACKUP, 11);
    tsim::Msg a = Next(tsim::mid::ChangeAppRunModeReq, from);
    EXPECT_EQ(a.intOf(RunMode), APP_RUNMODE_PRIMARY);
    EXPECT_EQ(a.intOf(ReferenceID), 11);
    EXPECT_EQ(a.intOf(PID), static_cast<int32_t>(getpid()));
    EXPECT_EQ(TamberLayer_GetRunMode(), APP_RUNMODE_PRIMARY);
    // Taken: the handler was asked and the answer gives the new mode.
    calls.runModeAnswer = 1;
    from = agent.nextSeq();
    agent.runMode(reg.conn, APP_RUNMODE_EXIT, 12);
    a = Next(tsim::mid::ChangeAppRunModeReq, from);
    EXPECT_EQ(a.intOf(RunMode), APP_RUNMODE_EXIT);
    EXPECT_EQ(a.intOf(ReferenceID), 12);
    EXPECT_EQ(TamberLayer_GetRunMode(), APP_RUNMODE_EXIT);
    {
        std::lock_guard<std::mutex> g(calls.m);
        // The handler was asked both times, for the refused mode as well as for the one taken.
        EXPECT_EQ(calls.runModes, (std::vector<int>{APP_RUNMODE_BACKUP, APP_RUNMODE_EXIT}));
    }
    // Set by the application itself, the mode takes effect without a request from the agent.
    TamberLayer_SetRunMode(APP_RUNMODE_BACKUPHOT);
    EXPECT_EQ(TamberLayer_GetRunMode(), APP_RUNMODE_BACKUPHOT);
}

TEST_F(LayerTest, WithoutARunModeHandlerTheRequestGoesUnanswered) {
    tsim::Received reg = OpenRegistered(7, nullptr);
    uint64_t from = agent.nextSeq();
    agent.runMode(reg.conn, APP_RUNMODE_BACKUP, 11);
    // Sent after the run-mode request on the same connection. Once its answer has arrived, the
    // request before it has been dealt with, so the missing answer is really missing and not just
    // late.
    agent.checkLife(reg.conn, 12);
    Next(tsim::mid::IamLive, from);
    EXPECT_TRUE(NoneSince(tsim::mid::ChangeAppRunModeReq, from));
}

TEST_F(LayerTest, CommandsVosticEventsAndResultsReachTheirCallbacks) {
    // The four values come back through the callback behind the request's own reference: reference
    // 5 gives \"5 8 555 2 No such file\".
    agent.setOsCommandAnswer({8, 555, 2, std::string("No such file")});
    agent.setProcessInfo(std::vector<tsim::Kv>{tsim::Kv::str("state", "running")});
    tsim::Received reg = OpenRegistered();
    agent.suspend(reg.conn);
    agent.custom(reg.conn, "reload", 79);
    agent.hostUnderControl(reg.conn, "va", "vh", 7001);
    agent.noControllingVostic(reg.conn);
    uint64_t from = agent.nextSeq();
    EXPECT_EQ(TamberLayer_ExecuteOSCommand("/wd", "ls", "-l", 5), 0);
    tsim::Msg os = Next(tsim::mid::ExecuteOSCommand, from);
    EXPECT_EQ(os.textOf(tsim::aid::CmdLine), "ls");
    EXPECT_EQ(os.textOf(tsim::aid::CmdParams), "-l");
    EXPECT_EQ(os.textOf(tsim::aid::Workdir), "/wd");
    EXPECT_EQ(os.intOf(ReferenceID), 5);
    EXPECT_EQ(TamberLayer_RequestProcessInfo(7, 0, 0), 0);
    // The callbacks run on the main loop, so their results are waited for. The commands need no
    // condition of their own: they were sent before the Vostic events on the same connection and
    // are handled before them.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(calls.m);
        return !calls.processInfo.empty() && calls.osResults.size() == 1 && calls.vostic.size() == 2;
    }));
    std::lock_guard<std::mutex> g(calls.m);
    EXPECT_EQ(calls.commands, (std::vector<std::string>{"1", "2:reload:79"}));
    EXPECT_EQ(calls.vostic, (std::vector<std::string>{"41 va vh 7001", "42 - - 0"}));
    EXPECT_EQ(calls.osResults, std::vector<std::string>{"5 8 555 2 No such file"});
    EXPECT_EQ(calls.processInfo, std::vector<std::string>{"running"});
    EXPECT_EQ(TraceLines::Count("TamberLayer: SUSPEND command received\n"), 1);
    EXPECT_EQ(TraceLines::Count("TamberLayer: CUSTOM command received\n"), 1);
    EXPECT_EQ(TraceLines::Count("TamberLayer: The local host is under control of Management Layer. Vostic 'va' has "
                                "connected to the Tamber from the host 'vh' on the socket 7001.\n"),
              1);
    EXPECT_EQ(TraceLines::Count("TamberLayer: No connections to Tamber from Vostics.\n"), 1);
    EXPECT_EQ(TraceLines::Count("Result of request [5]: Operation System error  2: 'No such file'\n"), 1);
}

TEST_F(LayerTest, ResultsAndAnswersWithoutTheirCallbacks) {
    // Only the command callback is taken out. The result callback stays, so the last check can
    // still count what reached it.
    TamberLayer_SetAppCommandCallback(nullptr);
    agent.setProcessInfo(std::nullopt);
    tsim::Received reg = OpenRegistered();
    agent.suspend(reg.conn);
    agent.custom(reg.conn, "x", 1);
    // Three results, each with its own treatment in the trace: code 0 gives a success line with
    // the process id, code 9 a text of its own and code 14 no line. The callback gets the three of
    // them regardless.
    agent.send(reg.conn, tsim::Msg(tsim::mid::Error).addInt(ReferenceID, 6).addInt(2, 0).addInt(PID, 99));
    agent.send(reg.conn, tsim::Msg(tsim::mid::Error).addInt(ReferenceID, 7).addInt(2, 9));
    agent.send(reg.conn, tsim::Msg(tsim::mid::Error).addInt(ReferenceID, 8).addInt(2, 14));
    agent.send(reg.conn, tsim::Msg(46)); // an event the application side has no use for
    // Asked last: the warning about its empty answer shows that the messages sent before it have
    // been handled, so the counts below need no waiting.
    EXPECT_EQ(TamberLayer_RequestProcessInfo(7, 0, 0), 0);
    EXPECT_TRUE(TraceLines::WaitFor("TamberLIB WARNING: Empty response on RequestProcessInfo was received from Tamber <" +
                                    ThisHost() + ":" + std::to_string(agent.port()) + ">\n"));
    EXPECT_EQ(TraceLines::Count("SUSPEND command is not supported by application\n"), 1);
    EXPECT_EQ(TraceLines::Count("CUSTOM command is not supported by application\n"), 1);
    EXPECT_EQ(TraceLines::Count("Result of request [6]: Success. ProcessID=99\n"), 1);
    EXPECT_EQ(TraceLines::Count("Result of request [7]: Current object status does not allow requested operation\n"),
              1);
    EXPECT_EQ(TraceLines::Count("Result of request [8]"), 0);
    EXPECT_EQ(TraceLines::Count("TamberLayer: Unknown event 46 received\n"), 1);
    std::lock_guard<std::mutex> g(calls.m);
    EXPECT_EQ(calls.osResults.size(), 3u);
}

TEST_F(LayerTest, ReportsGoToTheAgent) {
    tsim::Received reg = OpenRegistered();
    uint64_t from = agent.nextSeq();
    EXPECT_EQ(TamberLayer_AppLiveStatusChanged(Vostic_APP_STATUS_SUSPENDING), 0);
    tsim::Msg m = Next(tsim::mid::AppLiveStatusChanged, from);
    EXPECT_EQ(m.intOf(tsim::aid::AppLiveStatus), Vostic_APP_STATUS_SUSPENDING);
    EXPECT_EQ(m.textOf(tsim::aid::ConfservHost), "127.0.0.1");
    EXPECT_EQ(m.textOf(tsim::aid::ConfservPort), "2020");
    EXPECT_EQ(TamberLayer_GetLiveStatus(), Vostic_APP_STATUS_SUSPENDING);
    // Statuses the agent is not told about change nothing.
    EXPECT_EQ(TamberLayer_AppLiveStatusChanged(Vostic_APP_STATUS_STOP_PENDING), 0);
    EXPECT_EQ(TamberLayer_GetLiveStatus(), Vostic_APP_STATUS_SUSPENDING);

    from = agent.nextSeq();
    // Only the changed setting goes out; the command line is not repeated.
    TamberLayer_AutoRestartChanged(0);
    m = Next(tsim::mid::ChangeCfgInfo, from);
    EXPECT_EQ(m.intOf(tsim::aid::AutoRestart), 0);
    EXPECT_EQ(m.find(tsim::aid::CmdLine), nullptr);

    from = agent.nextSeq();
    TamberLayer_ConfigServerChanged("127.0.0.2", "3030");
    m = Next(tsim::mid::ChangeConfservParams, from);
    EXPECT_EQ(m.textOf(tsim::aid::ConfservHost), "127.0.0.2");
    EXPECT_EQ(m.find(ReferenceID), nullptr);
    from = agent.nextSeq();
    TamberLayer_ConfigServerChanged("127.0.0.2", "3030"); // no change: not sent
    // Sent after the unchanged parameters as a marker: when it arrives, a ChangeConfservParams
    // from the call before would have arrived already. The repeated call leaves no trace line
    // either, so its count stays at 1.
    TamberLayer_SendCustom("info", 4, 31);
    m = Next(tsim::mid::AppCustomInfo, from);
    EXPECT_EQ(m.blockOf(tsim::aid::CustomData), "info");
    EXPECT_EQ(m.intOf(ReferenceID), 31);
    EXPECT_TRUE(NoneSince(tsim::mid::ChangeConfservParams, from));
    EXPECT_EQ(TraceLines::Count("TamberLayer_AutoRestartChanged to 0\n"), 1);
    EXPECT_EQ(TraceLines::Count("TamberLayer_ConfigServerChanged <127.0.0.2, 3030)\n"), 1);
}

TEST_F(LayerTest, HeartbeatsStartOnTheAgentsWordAndStopAtClose) {
    tsim::Received reg = OpenRegistered();
    agent.initHeartbeats(reg.conn, 1);
    auto hb = agent.waitForHeartbeats(1, kWait);
    ASSERT_FALSE(hb.empty());
    EXPECT_EQ(hb[0].hb.pid, static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(TraceLines::WaitFor("TamberLayer: REventInitHeartbeats command received. period=1, port=" +
                                    std::to_string(agent.heartbeatPort()) + "\n"));
    EXPECT_TRUE(TamberHeartbeatThreadRunning());
    // The close must stop the heartbeat thread before it returns, since the check follows without
    // a wait. The second close in TearDown then finds nothing to do.
    Close_TamberLayer();
    EXPECT_FALSE(TamberHeartbeatThreadRunning());
}

#if KESTOVA_TEST_MSIM
// The message-server answers (102) that reached the consumer, by connection.
struct McAnswers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MC_HANDLE> registered;
    static McAnswers& get() {
        static McAnswers a;
        return a;
    }
    // The handle is read before the message is freed, and messages of other types are freed as
    // well, since the callback owns what it is given.
    static void Callback(TMCMessage* msg) {
        McAnswers& a = get();
        {
            std::lock_guard<std::mutex> g(a.m);
            if (msg->msgType == MCMSG_REGISTERED)
                a.registered.push_back(msg->hmcServer);
        }
        a.cv.notify_all();
        mcFreeMessage(msg);
    }
    bool WaitFor(MC_HANDLE h) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(
            g, kWait, [&] { return std::find(registered.begin(), registered.end(), h) != registered.end(); });
    }
};

// A message-server connection opened now, by name and by address, is
// answered (102).
void ExpectMessageServerConnections() {
    msim::Simulator sim;
    msim::ListenerId l = sim.addListener();
    sim.start();
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        std::string h(host);
        MC_HANDLE mc = mcOpenServer(h.data(), sim.port(l), McAnswers::Callback, MC_OPENMODE_ASYNC);
        ASSERT_GT(static_cast<int>(mc), 0);
        EXPECT_TRUE(McAnswers::get().WaitFor(mc));
        mcCloseServer(mc);
    }
}
#endif

// Waits for the client's line, then for the dispatch that traced it to end.
bool Handled(const std::string& line) {
    if (!TraceLines::WaitFor(line))
        return false;
    // The line is traced while the client is still at work on the message. This empty call runs on
    // the loop after that, so a caller may check at once whether, say, the heartbeat thread is
    // running.
    Loop::Run([] {});
    return true;
}

// One way in which the heartbeat thread ends. closes tells the test how to go on: a closed client
// has to be opened again, while one still connected is dropped by the agent and must return by
// itself.
struct StopCase {
    const char* name;
    // Stops the heartbeats on the registered connection (other: a second
    // agent whose sink a port change moves them to).
    std::function<void(tsim::Agent&, tsim::ConnId, tsim::Agent& other)> stop;
    bool closes; // the client is closed by it, and opened again
};

// Whatever ends the heartbeat thread ends its own connection-library instance
// and nothing of the main loop's (its resolver above all): the client still
// comes back after a loss, and other connections of the process still open
// and stay. Names are resolved by the main loop's resolver here.
TEST_F(LayerTest, StoppingTheHeartbeatsLeavesTheProcessConnectionsWorking) {
    // Restores the setting in its destructor, so it is put back even when an ASSERT leaves the
    // test early.
    struct AsyncNames {
        int saved = conn_gdns_enabled;
        AsyncNames() { conn_gdns_enabled = 1; }
        ~AsyncNames() { conn_gdns_enabled = saved; }
    } asyncNames;
    const StopCase cases[] = {
        {"period 0",
         [](tsim::Agent& a, tsim::ConnId c, tsim::Agent&) {
             a.initHeartbeats(c, 0);
             EXPECT_TRUE(Handled("Heartbeat sending thread will be stopped\n"));
         },
         false},
        {"a port change",
         [](tsim::Agent& a, tsim::ConnId c, tsim::Agent& other) {
             a.initHeartbeats(c, 1, other.heartbeatPort());
             EXPECT_TRUE(Handled("Heartbeat sending thread will be re-started due to port change\n"));
         },
         false},
        {"the close", [](tsim::Agent&, tsim::ConnId, tsim::Agent&) { EXPECT_EQ(Close_TamberLayer(), 0); },
         true},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New agents for each case, with connection numbers that start afresh, and a cleared
        // trace, so that the waits below cannot be met by lines of the case before.
        tsim::Agent a, other;
        a.start();
        other.start();
        TraceLines::Clear();
        ASSERT_GE(Open(a.port()), 0);
        auto reg = a.waitForRequest(tsim::mid::RegisterApplication, kWait);
        ASSERT_TRUE(reg);
        ASSERT_TRUE(TraceLines::WaitFor("TamberLayer: REventRegistered on Tamber...\n"));
        a.initHeartbeats(reg->conn, 1);
        ASSERT_TRUE(Handled("Heartbeat sending thread will be started\n"));
        c.stop(a, reg->conn, other);

        Loop::SetSpeed(10);
        // Taken before the drop or the new open, so that the wait below finds the second
        // registration and not the first.
        uint64_t from = a.nextSeq();
        if (c.closes)
            ASSERT_GE(Open(a.port()), 0);
        else
            a.drop(reg->conn);
        // The first attempt after the loss (3 s later) connects and registers,
        // and the connection stays: it answers the agent.
        auto again = a.waitForRequest(tsim::mid::RegisterApplication, kWait, from);
        ASSERT_TRUE(again);
        // The number follows directly on the old one, so no connection was made and lost in
        // between.
        EXPECT_EQ(again->conn, reg->conn + 1);
        from = a.nextSeq();
        a.checkLife(again->conn, 21);
        EXPECT_EQ(Next2(a, tsim::mid::IamLive, from).intOf(ReferenceID), 21);
        EXPECT_TRUE(a.connection(again->conn)->open);
        // Back to normal speed before the message-server check, whose connections have nothing to
        // do with the 3 s wait.
        Loop::SetSpeed(1);
#if KESTOVA_TEST_MSIM
        ExpectMessageServerConnections();
#endif
        // Without this close the next case's Open would keep the connection there is instead of
        // connecting to the new agent.
        Close_TamberLayer();
    }
}

// The faults after which the client closes the connection and comes back after 3 s.
struct FaultCase {
    const char* name;
    std::function<void(tsim::Agent&)> setUp; // before the open
    std::function<void(tsim::Agent&, tsim::ConnId)> fault; // once registered, or null
    const char* line;
};

TEST_F(LayerTest, FaultsCloseTheConnectionAndTheClientReturnsAfterThreeSeconds) {
    const FaultCase cases[] = {
        {"an event before the registration answer",
         [](tsim::Agent& a) {
             tsim::RegistrationAnswer r;
             r.earlyEvent = true;
             a.setRegistration(r);
         },
         nullptr, "TamberLayer: (2) Event from another (not Tamber server)! Closing Connection ..\n"},
        {"a foreign identification",
         [](tsim::Agent& a) {
             tsim::RegistrationAnswer r;
             // One bit is flipped, so the identification is certain to differ from the right one,
             // whatever that is.
             r.identification = tsim::kIdentification ^ 0x00010000u;
             a.setRegistration(r);
         },
         nullptr, "TamberLayer: (1) Event from another (not Tamber, or old Tamber) server! ..\n"},
        {"an unpackable frame", nullptr, [](tsim::Agent& a, tsim::ConnId c) { a.unpackable(c); }, nullptr},
        {"a dropped connection", nullptr, [](tsim::Agent& a, tsim::ConnId c) { a.drop(c); },
         "TamberLayer: Connection to Tamber at host "},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        tsim::Agent a;
        a.start();
        if (c.setUp)
            c.setUp(a);
        {
            std::lock_guard<std::mutex> g(calls.m);
            calls.status.clear();
        }
        TraceLines::Clear();
        Loop::SetSpeed(10);
        // Taken before the open for a fault in the registration answer, and again just before a
        // later fault. It thus never lies after the loss, and the gap cannot come out shorter than
        // the client's real wait.
        int64_t t0 = Loop::NowMs();
        // (An answer refused at once may have closed the connection before the open returns.)
        Open(a.port());
        ASSERT_TRUE(a.waitForRequest(tsim::mid::RegisterApplication, kWait));
        if (c.fault) {
            ASSERT_TRUE(TraceLines::WaitFor("TamberLayer: REventRegistered on Tamber...\n"));
            t0 = Loop::NowMs();
            c.fault(a, 1);
        }
        ASSERT_TRUE(a.waitForClose(1, kWait));
        // The bad answer is replaced as soon as the first connection is closed. At speed 10 the
        // client is back after about 0.3 s of real time, and it must then find an agent that
        // answers properly.
        a.setRegistration(tsim::RegistrationAnswer()); // the next answer is a good one
        auto second = a.waitForConnection(2, kWait);
        int64_t gap = Loop::NowMs() - t0;
        ASSERT_TRUE(second);
        // Measured in the loop's time. The lower bound is exact; the upper one leaves 30000 ms, 3
        // s of real time at this speed, for a slow machine.
        EXPECT_GE(gap, 3000);
        EXPECT_LT(gap, 3000 + 30000);
        // Registered again, asynchronously: the status callback saw the loss and the return.
        ASSERT_TRUE(a.waitForRequest(tsim::mid::RegisterApplication, kWait, 2));
        EXPECT_TRUE(Eventually([&] { return Status().size() == 2; }));
        // The first connection was made by the open itself and gives no event, so the list begins
        // with the loss.
        EXPECT_EQ(Status(), (std::vector<int>{REventServerDisconnected, REventServerConnected}));
        if (c.line) {
            EXPECT_EQ(TraceLines::Count(c.line), 1);
        }
        EXPECT_TRUE(TraceLines::WaitFor("TamberLayer: Connected to Tamber at host " + ThisHost() + ", port " +
                                        std::to_string(a.port()) + "\n"));
        // Ends the client before the next case, whose Open would otherwise keep this connection,
        // now that the client has come back.
        Close_TamberLayer();
        Loop::SetSpeed(1);
    }
}

// The numbers the agent sets pass one table: a value that is not an integer,
// or one outside its range, is refused with a line and changes nothing.
// Heartbeats: an InitHeartbeats with a refused period or port leaves them as
// they are (a negative period would otherwise be a period of 136 years).
TEST_F(LayerTest, AHeartbeatPeriodOrPortOutOfRangeLeavesTheHeartbeatsAsTheyAre) {
    using tsim::aid::HeartbeatPeriod;
    using tsim::aid::HeartbeatPort;
    tsim::Received reg = OpenRegistered();
    agent.initHeartbeats(reg.conn, 1);
    ASSERT_TRUE(Handled("Heartbeat sending thread will be started\n"));
    const int sink = agent.heartbeatPort();
    // Builds the message attribute by attribute, so values that a proper agent would not send can
    // be put in.
    auto init = [](int32_t period, int32_t port) {
        return tsim::Msg(tsim::mid::InitHeartbeats).addInt(HeartbeatPeriod, period).addInt(HeartbeatPort, port);
    };
    const std::string period = "TamberLayer: the period of REventInitHeartbeats refused: ";
    const std::string port = "TamberLayer: the port of REventInitHeartbeats refused: ";
    // The bounds are tried from outside on both sides: 86401 just above a day, ports 0 and 65536.
    // A missing port reads as 0 and is refused as such. Where a refused period comes with another
    // port, that port must not be taken either, which the check for a restart line shows.
    const struct {
        const char* name;
        tsim::Msg msg;
        std::string line;
    } cases[] = {
        {"period -1", init(-1, sink), period + "-1 is outside 0 to 86400\n"},
        {"period INT_MIN", init(INT32_MIN, sink), period + "-2147483648 is outside 0 to 86400\n"},
        {"period INT_MAX", init(INT32_MAX, sink), period + "2147483647 is outside 0 to 86400\n"},
        {"a day and a second", init(86401, sink), period + "86401 is outside 0 to 86400\n"},
        {"negative, another port", init(-5, 2999), period + "-5 is outside 0 to 86400\n"},
        {"port 0", init(1, 0), port + "0 is outside 1 to 65535\n"},
        {"port -1", init(1, -1), port + "-1 is outside 1 to 65535\n"},
        {"port 65536", init(1, 65536), port + "65536 is outside 1 to 65535\n"},
        {"port 70000", init(3, 70000), port + "70000 is outside 1 to 65535\n"},
        {"no port", tsim::Msg(tsim::mid::InitHeartbeats).addInt(HeartbeatPeriod, 2), port + "0 is outside 1 to 65535\n"},
        {"period as text, with the port",
         tsim::Msg(tsim::mid::InitHeartbeats).addText(HeartbeatPeriod, "0").addInt(HeartbeatPort, sink),
         period + "not an integer\n"},
        {"period as text, alone", tsim::Msg(tsim::mid::InitHeartbeats).addText(HeartbeatPeriod, "3"),
         period + "not an integer\n"},
        {"period as a block, with another port",
         tsim::Msg(tsim::mid::InitHeartbeats).addBlock(HeartbeatPeriod, "\x00\x00").addInt(HeartbeatPort, 2999),
         period + "not an integer\n"},
        {"port as text", tsim::Msg(tsim::mid::InitHeartbeats).addInt(HeartbeatPeriod, 1).addText(HeartbeatPort, "1"),
         port + "not an integer\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceLines::Clear();
        agent.send(reg.conn, c.msg);
        EXPECT_TRUE(Handled(c.line));
        // One refusal per message, and no start, re-start or stop: a message is taken as a whole
        // or not at all.
        EXPECT_EQ(TraceLines::Count(" refused: "), 1);
        EXPECT_EQ(TraceLines::Count("Heartbeat sending thread will be"), 0);
        EXPECT_TRUE(TamberHeartbeatThreadRunning());
    }
    // Still beating to the same sink.
    EXPECT_FALSE(agent.waitForHeartbeats(1, kWait, agent.nextHeartbeatSeq()).empty());
    // The bounds themselves are taken: a day, then a stop with no port.
    TraceLines::Clear();
    // 86400 is the largest period allowed and passes without a refusal. The message after it has
    // no port, which does not matter for period 0: a stop is not asked where to send.
    agent.send(reg.conn, init(86400, sink));
    agent.send(reg.conn, tsim::Msg(tsim::mid::InitHeartbeats).addInt(HeartbeatPeriod, 0));
    EXPECT_TRUE(Handled("Heartbeat sending thread will be stopped\n"));
    EXPECT_EQ(TraceLines::Count(" refused: "), 0);
    EXPECT_FALSE(TamberHeartbeatThreadRunning());
    EXPECT_TRUE(agent.connection(reg.conn)->open);
}

// A run mode outside the modes there are is not put to the application:
// the agent hears the mode in force. The last mode there is still is.
TEST_F(LayerTest, ARunModeOutOfRangeIsAnsweredWithTheModeInForce) {
    tsim::Received reg = OpenRegistered();
    calls.runModeAnswer = 1;
    const std::string line = "TamberLayer: the run mode of REventChangeAppRunMode refused: ";
    // 5 lies just above the last mode, and the text \"2\" would be a valid mode if it were read as
    // a number. Each message has its own reference, 31 to 34, which ref counts along with.
    const struct {
        const char* name;
        tsim::Msg msg;
        std::string line;
    } cases[] = {
        {"5", tsim::Msg(tsim::mid::ChangeAppRunMode).addInt(RunMode, 5).addInt(ReferenceID, 31),
         line + "5 is outside 0 to 4\n"},
        {"-1", tsim::Msg(tsim::mid::ChangeAppRunMode).addInt(RunMode, -1).addInt(ReferenceID, 32),
         line + "-1 is outside 0 to 4\n"},
        {"INT_MAX", tsim::Msg(tsim::mid::ChangeAppRunMode).addInt(RunMode, INT32_MAX).addInt(ReferenceID, 33),
         line + "2147483647 is outside 0 to 4\n"},
        {"as text", tsim::Msg(tsim::mid::ChangeAppRunMode).addText(RunMode, "2").addInt(ReferenceID, 34),
         line + "not an integer\n"},
    };
    int32_t ref = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceLines::Clear();
        uint64_t from = agent.nextSeq();
        agent.send(reg.conn, c.msg);
        tsim::Msg a = Next(tsim::mid::ChangeAppRunModeReq, from);
        EXPECT_EQ(a.intOf(RunMode), APP_RUNMODE_PRIMARY);
        EXPECT_EQ(a.intOf(ReferenceID), ref++);
        EXPECT_EQ(TraceLines::Count(c.line), 1);
        EXPECT_EQ(TamberLayer_GetRunMode(), APP_RUNMODE_PRIMARY);
    }
    {
        std::lock_guard<std::mutex> g(calls.m);
        // None of the four reached the handler, although it was set to agree.
        EXPECT_TRUE(calls.runModes.empty());
    }
    TraceLines::Clear();
    uint64_t from = agent.nextSeq();
    agent.runMode(reg.conn, APP_RUNMODE_BACKUPWARM, 35);
    EXPECT_EQ(Next(tsim::mid::ChangeAppRunModeReq, from).intOf(RunMode), APP_RUNMODE_BACKUPWARM);
    EXPECT_EQ(TraceLines::Count(" refused: "), 0);
}

// A DBID the agent gives that no configuration object has is not taken.
TEST_F(LayerTest, ANegativeDbidFromTheAgentIsNotTaken) {
    tsim::RegistrationAnswer r;
    // The client is opened with 0 and would take the agent's DBID, but -1 is refused. The 0 stays
    // and is what the exit message carries; a -1 taken over would appear there as FFFFFFFF.
    r.appId = -1;
    agent.setRegistration(r);
    tsim::Received reg = OpenRegistered(0);
    EXPECT_EQ(TraceLines::Count("TamberLayer: the application DBID of REventRegistered refused: -1 is outside 0 "
                                "to 2147483647\n"),
              1);
    EXPECT_EQ(TraceLines::Count("DBID changed"), 0);
    uint64_t from = agent.nextSeq();
    EXPECT_EQ(Close_TamberLayer(), 0);
    EXPECT_EQ(NextHex(tsim::mid::IamExit, from),
              Hex(Bytes("02 0000000A  00000004 69 00000000  00000006 69")) + Pid("%08X"));
}

TEST_F(LayerTest, AnOlderAgentIsAcceptedWhenTheSettingSaysSo) {
    // Must be set before the open, because the registration answer is judged as soon as it
    // arrives. TearDown clears it again.
    conf_set_option("tamber", "accept-older-agent", "true");
    tsim::RegistrationAnswer r;
    r.identification = 12345;
    agent.setRegistration(r);
    ASSERT_GE(Open(agent.port()), 0);
    auto reg = agent.waitForRequest(tsim::mid::RegisterApplication, kWait);
    ASSERT_TRUE(reg);
    // The line is the one of the foreign identification, traced here too; with the setting on, it
    // is a note and not the end of the connection. The answered life check shows that the client
    // goes on serving this agent.
    ASSERT_TRUE(TraceLines::WaitFor("TamberLayer: (1) Event from another (not Tamber, or old Tamber) server! ..\n"));
    uint64_t from = agent.nextSeq();
    agent.checkLife(reg->conn, 3);
    EXPECT_EQ(Next(tsim::mid::IamLive, from).intOf(ReferenceID), 3);
    EXPECT_TRUE(agent.connection(reg->conn)->open);
}

TEST_F(LayerTest, MessagesQueuedBehindAnUnpackableOneAreDropped) {
    tsim::Received reg = OpenRegistered();
    // The length is given because the text contains zero bytes. After the type byte 69 only two
    // bytes follow, where an integer has four, so the message ends in the middle of its value.
    std::string bad("\x01\x00\x00\x00\x14\x00\x00\x00\x00\x69\x00\x01", 12);
    uint64_t from = agent.nextSeq();
    // Both frames go out in one piece, so the good one is already behind the bad one when that is
    // found out. Message 20 is a life check and would have been answered.
    agent.sendRaw(reg.conn, tsim::frame(bad) + tsim::frame(tsim::pack(tsim::Msg(20).addInt(0, 5))));
    ASSERT_TRUE(agent.waitForClose(reg.conn, kWait));
    EXPECT_TRUE(NoneSince(tsim::mid::IamLive, from));
}

TEST_F(LayerTest, MistypedAndHighAttributesAreIgnored) {
    tsim::Received reg = OpenRegistered();
    uint64_t from = agent.nextSeq();
    // The reference sent as text is ignored and reads as 0, but the message is still answered: the
    // first answer carries 0, the second, to the message with high attribute ids, carries 8.
    agent.mistyped(reg.conn, tsim::mid::CheckLife, ReferenceID); // reference id as text
    agent.highIds(reg.conn, 8);
    auto second = agent.waitFor(
        [](const tsim::Received& r) {
            return r.type() == tsim::mid::IamLive && r.msg.intOf(ReferenceID) == 8;
        },
        kWait, from);
    ASSERT_TRUE(second);
    auto lives = agent.received(tsim::mid::IamLive);
    ASSERT_EQ(lives.size(), 2u);
    EXPECT_EQ(lives[0].msg.intOf(ReferenceID), 0);
    EXPECT_EQ(TraceLines::Count("TamberLayer: attribute 0 of message 20 ignored: type 1 where integer expected\n"), 1);
    // An answer whose list cannot be used is treated like an empty one: a warning, with the
    // connection left open.
    agent.longList(reg.conn, tsim::mid::XResponse, tsim::aid::XKVData);
    EXPECT_TRUE(TraceLines::WaitFor("TamberLIB WARNING: Empty response on RequestProcessInfo"));
    EXPECT_TRUE(agent.connection(reg.conn)->open);
}

TEST_F(LayerTest, AnAgentThatIsNotThereIsTriedEveryThreeSecondsAndReportedOnce) {
    // The agent was started in SetUp, so its port is known, but nobody listens there any more.
    agent.stopListener();
    Loop::SetSpeed(10);
    EXPECT_EQ(Open(agent.port()), -1);
    EXPECT_EQ(TraceLines::Count("Cannot connect to Tamber on host " + ThisHost() + " port " +
                                std::to_string(agent.port()) + "\n"),
              1);
    // About four attempts pass.
    int64_t until = Loop::NowMs() + 12000;
    ASSERT_TRUE(Eventually([&] { return Loop::NowMs() > until; }));
    EXPECT_EQ(TraceLines::Count("Cannot connect"), 1);
    EXPECT_TRUE(Status().empty());
    // One attempt pending: the agent back, one connection comes.
    agent.startListener();
    ASSERT_TRUE(agent.waitForConnection(1, kWait));
    ASSERT_TRUE(agent.waitForRequest(tsim::mid::RegisterApplication, kWait));
    // 7000 ms cover two more intervals, so a second attempt left pending would have made another
    // connection by then.
    until = Loop::NowMs() + 7000;
    ASSERT_TRUE(Eventually([&] { return Loop::NowMs() > until; }));
    EXPECT_EQ(agent.connections().size(), 1u);
    EXPECT_TRUE(Eventually([&] { return Status() == std::vector<int>{REventServerConnected}; }));
}

TEST_F(LayerTest, ALossIsReportedOncePerOutage) {
    tsim::Received reg = OpenRegistered();
    Loop::SetSpeed(10);
    agent.stopListener();
    agent.drop(reg.conn);
    // Time for about three failed attempts. They add neither a second loss event nor a \"Cannot
    // connect\" line, since the outage has been reported already.
    int64_t until = Loop::NowMs() + 10000;
    ASSERT_TRUE(Eventually([&] { return Loop::NowMs() > until; }));
    EXPECT_EQ(Status(), std::vector<int>{REventServerDisconnected});
    EXPECT_EQ(TraceLines::Count("TamberLayer: Connection to Tamber at host " + ThisHost() + ", port " +
                                std::to_string(agent.port()) + " lost\n"),
              1);
    EXPECT_EQ(TraceLines::Count("Cannot connect"), 0);
    agent.startListener();
    ASSERT_TRUE(agent.waitForConnection(2, kWait));
    EXPECT_TRUE(Eventually([&] {
        return Status() == std::vector<int>{REventServerDisconnected, REventServerConnected};
    }));
}

TEST_F(LayerTest, PortsBelow2000MeanNoAgent) {
    EXPECT_EQ(Open(1999), -1);
    EXPECT_EQ(TraceLines::All().back(), "TamberLayer: Tamber IGNORED, because TamberPort=1999 (port < 2000).\n");
    // Moved to the agent's port: connects from the main loop.
    TamberLayer_ChangePort(ThisHost().c_str(), agent.port());
    ASSERT_TRUE(agent.waitForRequest(tsim::mid::RegisterApplication, kWait));
    ASSERT_TRUE(TraceLines::WaitFor("TamberLayer: REventRegistered on Tamber...\n"));
    // Connected and registered: a change is ignored.
    int fd = TamberLayer_GetSocket();
    TamberLayer_ChangePort(ThisHost().c_str(), 2500);
    EXPECT_EQ(TraceLines::All().back(), "TamberLayer: Changing TamberPort IGNORED... App already connected (socket=" +
                                            std::to_string(fd) + ") to Tamber on port=" +
                                            std::to_string(agent.port()) + ".\n");
    // Another host's port is not this client's business.
    TraceLines::Clear();
    TamberLayer_ChangePort("192.0.2.1", 2600);
    EXPECT_TRUE(TraceLines::All().empty());
    EXPECT_EQ(TraceLines::Count("TamberLayer_ChangePort"), 0);
}

TEST_F(LayerTest, APortBelow2000StopsTheAttemptsOfAClientWithoutAgent) {
    agent.stopListener();
    Loop::SetSpeed(10);
    EXPECT_EQ(Open(agent.port()), -1);
    // The open has failed and left an attempt pending. A port below 2000 cancels it, so although
    // the agent listens again, two intervals and more pass without a connection.
    TamberLayer_ChangePort(ThisHost().c_str(), 1999);
    EXPECT_EQ(TraceLines::All().back(),
              "TamberLayer: Connect to Tamber  '" + ThisHost() + "' IGNORED, because TamberPort=1999.\n");
    agent.startListener();
    int64_t until = Loop::NowMs() + 7000;
    ASSERT_TRUE(Eventually([&] { return Loop::NowMs() > until; }));
    EXPECT_TRUE(agent.connections().empty());
}

TEST_F(LayerTest, CloseWhileDisconnectedStopsTheAttempts) {
    agent.stopListener();
    Loop::SetSpeed(10);
    EXPECT_EQ(Open(agent.port()), -1);
    // The result is -1 because there was no connection to close, but the pending attempt is
    // cancelled all the same, as the wait below shows.
    EXPECT_EQ(Close_TamberLayer(), -1);
    agent.startListener();
    int64_t until = Loop::NowMs() + 7000;
    ASSERT_TRUE(Eventually([&] { return Loop::NowMs() > until; }));
    EXPECT_TRUE(agent.connections().empty());
}

TEST_F(LayerTest, TheAgentPasswordComesFromTheSettingAndIsNeverTraced) {
    conf_set_option("tamber", "password", "abc");
    std::vector<std::string> log;
    std::mutex logLock;
    // The sink is called on the agent's side while the test runs, hence the lock. It refers to the
    // test's locals, so it must be taken out before they go.
    agent.setLogSink([&](const std::string& l) {
        std::lock_guard<std::mutex> g(logLock);
        log.push_back(l);
    });
    tsim::Received reg = OpenRegistered();
    EXPECT_EQ(reg.msg.textOf(tsim::aid::Password), "abc");
    // The body as received is unpacked again and printed through the client's own trace, the place
    // where a password would show.
    message_t* msg = msg_unpack(reinterpret_cast<const unsigned char*>(reg.body.data()),
                                static_cast<int>(reg.body.size()));
    ASSERT_NE(msg, nullptr);
    Tamber_MessagePrint(msg);
    msg_delete(msg);
    // Five stars stand for a password of three characters, so not even its length can be read from
    // the trace.
    EXPECT_EQ(TraceLines::Count("\tAttr_Password\t'*****'\n"), 1);
    for (const std::string& l : TraceLines::All())
        EXPECT_EQ(l.find("abc"), std::string::npos) << l;
    // With the sink gone nothing adds to log any more, so the loop below reads it without the
    // lock.
    agent.setLogSink(nullptr);
    for (const std::string& l : log)
        EXPECT_EQ(l.find("abc"), std::string::npos) << l;
}

TEST_F(LayerTest, OpenFromAConfigurationRecord) {
    // Zeroed, so fields not set here are null or 0. The casts are needed because the record's
    // fields are not const; the literals behind them must not be written to.
    CfgApplication app{};
    app.DBID = 31;
    app.name = const_cast<char*>("cfgapp");
    app.type = static_cast<CfgAppType>(9);
    app.version = const_cast<char*>("2.0");
    app.workDirectory = const_cast<char*>("/w");
    app.commandLine = const_cast<char*>("run");
    app.commandLineArguments = const_cast<char*>("-x");
    app.autoRestart = CFGTrue;
    app.startupTimeout = 11;
    app.shutdownTimeout = 12;
    // Without a record there is nothing to register with, and the open is refused.
    EXPECT_EQ(Open_TamberLayerCfg(agent.port(), nullptr, 30, 0, 6, nullptr, nullptr), -1);
    ASSERT_GE(Open_TamberLayerCfg(agent.port(), &app, 30, APP_RUNMODE_BACKUP, Vostic_APP_STATUS_INITIALIZING,
                                  OnRunMode, nullptr),
              0);
    auto reg = agent.waitForRequest(tsim::mid::RegisterApplication, kWait);
    ASSERT_TRUE(reg);
    const tsim::Msg& m = reg->msg;
    EXPECT_EQ(m.intOf(AppID), 31);
    EXPECT_EQ(m.textOf(tsim::aid::AppName), "cfgapp");
    EXPECT_EQ(m.textOf(tsim::aid::CmdLine), "run");
    EXPECT_EQ(m.textOf(tsim::aid::CmdParams), "-x");
    // CFGTrue goes out as the integer 1. The run mode and the live status come from the arguments
    // of the call, not from the record.
    EXPECT_EQ(m.intOf(tsim::aid::AutoRestart), 1);
    EXPECT_EQ(m.intOf(tsim::aid::StartupTimeout), 11);
    EXPECT_EQ(m.intOf(RunMode), APP_RUNMODE_BACKUP);
    EXPECT_EQ(m.intOf(tsim::aid::AppLiveStatus), Vostic_APP_STATUS_INITIALIZING);
    // Without a configuration server: no list.
    EXPECT_EQ(m.find(tsim::aid::AppParams), nullptr);
    EXPECT_EQ(m.find(tsim::aid::Password), nullptr);
}

} // namespace

// The library end to end through its C interface, against the Zerrin
// simulator: start-up and login, the life of a call, reconnection, the
// keep-alive rule, reply results, fatal stops, and the exported symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "exports.h"
#include "kestova/kestova.h"
#include "scenario.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using e2e::check;

namespace {

// Settings every scenario starts with: the log goes to a file of the child's
// directory and lost connections are tried again quickly.
const e2e::IniLines kIni = {"log_file_name=kestova", "time_recon_zr=200"};

// Open time-out: generous, for the 32-bit build under emulation.
constexpr ULONG kOpenMs = 20000;

// A simulated server with one listener, already running when the constructor returns. The login
// answer is taken by value so the constructor can append to it without touching the test's own
// copy. Rules and keep-alive settings added after construction still count from the first request,
// because nothing connects until the scenario opens a connection.
struct Server {
    explicit Server(zsim::LoginAnswer login = {}) {
        listener = sim.addListener();
        // The log stays on after the login (a response without log_file_name
        // would switch it off).
        login.options.push_back({"log_file_name", "kestova"});
        // The listener and the login answer are in place before start, so the first connection
        // already finds both.
        sim.setLogin(login);
        sim.start();
    }
    SOCKET_PORT port() { return static_cast<SOCKET_PORT>(sim.port(listener)); }
    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
};

// The usual start of a scenario: start-up, then an open that returns 1 once logged in. The open
// also makes kOpenMs the reply time-out, so a later ksGetReply may wait up to 20000 ms unless the
// scenario calls ksSetTimeout.
void initiateAndOpen(Server& s) {
    check(ksInitiate("ivr_e2e") == 1, "ksInitiate failed");
    check(ksConnectionOpen("127.0.0.1", s.port(), kOpenMs) == 1, "ksConnectionOpen did not log in");
}

// Collects a reply as text and puts the result code in rc. A result of 1 uses the request up, so a
// second call for the same request gives -12, while a time-out (-11) leaves it collectable.
std::string replyText(ksRQ rq, ksRET* rc) {
    char buf[256];
    // Filling with x keeps stale stack bytes from passing for a reply. The array then holds no
    // null byte of its own, so the string built below depends on ksGetReply terminating the buffer
    // for error results too.
    memset(buf, 'x', sizeof buf);
    *rc = ksGetReply(rq, buf, sizeof buf);
    return buf;
}

// A passed scenario's directory goes; a failed one stays for its log.
void expectPassed(const e2e::Outcome& o) {
    // Exited counts as a failure here, since these scenarios are meant to run to their end. The
    // FatalStop tests expect an exit and therefore check the outcome themselves. A skipped
    // scenario's directory is removed like a passed one's.
    if (o.kind != e2e::Outcome::Failed && o.kind != e2e::Outcome::Exited)
        std::filesystem::remove_all(o.dir);
    // GTEST_SKIP returns from this function only, not from the test, so a call to expectPassed
    // should stay the last statement of its test.
    if (o.kind == e2e::Outcome::Skipped)
        GTEST_SKIP() << o.text;
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
}

} // namespace

// The server accepts only 3.0, so the login has to be refused once at 4.0 and repeated. The
// refused calls come in a fixed order around the one successful open: time-out 0 is tried before
// it, because after a login a further open is refused anyway and the -7 would prove nothing about
// the time-out.
TEST(Startup, LoginStepsDownTheDtdVersionAndOpensOnce) {
    expectPassed(e2e::runScenario(kIni, [] {
        zsim::LoginAnswer login;
        login.acceptedDtd = {"3.0"};
        Server s(login);
        check(ksInitiate("ivr_e2e") == 1, "ksInitiate failed");
        // The refusal leaves the first start-up intact: the open further down still succeeds.
        check(ksInitiate("ivr_e2e") == 0 && ksGetLastError(ksET_NUMBER) == -9,
              "second ksInitiate not refused with -9");
        check(ksConnectionOpen("127.0.0.1", s.port(), 0) == 0 && ksGetLastError(ksET_NUMBER) == -7,
              "time-out 0 not refused with -7");
        check(ksConnectionOpen("127.0.0.1", s.port(), kOpenMs) == 1, "ksConnectionOpen did not log in");
        // The requests come in order of arrival, so index 0 is the refused offer and index 1 the
        // one that follows it.
        auto logins = s.sim.received("LoginReq");
        check(logins.size() >= 2,
              "expected a refused and an accepted login, got " + std::to_string(logins.size()));
        check(logins[0].msg.attr("Version") == "4.0", "first login offered " + logins[0].msg.attr("Version"));
        check(logins[1].msg.attr("Version") == "3.0",
              "second login offered " + logins[1].msg.attr("Version"));
        // No ksSetTimeout has been called, so the 20000 read back can only have come from the
        // successful open. The open refused for its time-out of 0 left no trace in it.
        check(ksGetTimeout() == kOpenMs, "the open time-out did not become the reply time-out");
        check(ksConnectionOpen("127.0.0.1", s.port(), kOpenMs) == 0,
              "a second open after a login was not refused");
        check(ksConnectionOpenConfigServer("127.0.0.1", 2020, "app", 1000) == 0,
              "the configuration-server open was not refused");
        // Closed connections stay in the simulator's list, so a count of 1 also shows that the
        // refused and the accepted login shared one connection.
        check(s.sim.connections().size() == 1, "the repeated opens made another connection");
    }));
}

// Follows one call on port 7 from start to release, then tries the ways a request or a port can be
// wrong. The result codes met here are 1 for an answered request, -7 for a bad argument, -12 for a
// request that is not known or no longer kept, and -1 for a port without a call.
TEST(CallLife, NoteCallStartReplyAndNoteCallEnd) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        initiateAndOpen(s);
        ksRET rc = 0;
        ksRQ start = ksSRqNoteCallStart(0, 7, "c1", "5551000", "5552000", "");
        check(start != 0, "NoteCallStart refused, last error " + std::to_string(ksGetLastError(ksET_NUMBER)));
        auto newCall = s.sim.waitForRequest("NewCall", 10s);
        check(newCall.has_value(), "the server saw no NewCall");
        check(newCall->msg.port == 7, "NewCall names port " + std::to_string(newCall->msg.port));
        // The refused null buffer must not use the request up: the next ksGetReply on the same
        // request still has to give 1.
        check(ksGetReply(start, nullptr, 10) == -7, "a null buffer was not refused");
        replyText(start, &rc);
        check(rc == 1, "ksGetReply of the new call gave " + std::to_string(rc));
        // Status 12 is released. It is ruled out here so that reading 12 after the end shows a
        // real change.
        check(ksGetCallStatus(7) != 12, "the call reads released while open");

        ksRQ end = ksSRqNoteCallEnd(0, 7);
        check(end != 0 && end != start, "NoteCallEnd refused");
        check(s.sim.waitForRequest("EndCall", 10s).has_value(), "the server saw no EndCall");
        std::string text = replyText(end, &rc);
        // The end is answered with the text OK, and only after this reply is collected is the
        // status expected to read 12.
        check(rc == 1 && text == "OK",
              "ksGetReply of the end gave " + std::to_string(rc) + " \"" + text + "\"");
        check(ksGetCallStatus(7) == 12, "the ended call does not read released");

        // The same request again: the reply was handed over above, so the library no longer knows
        // it.
        replyText(end, &rc);
        check(rc == -12, "a collected request gave " + std::to_string(rc) + ", not -12");
        // A number no call in this scenario returned gives the same -12 as a collected request, so
        // callers cannot tell the two apart.
        replyText(0x00ABCDEF, &rc);
        check(rc == -12, "an unknown request gave " + std::to_string(rc) + ", not -12");

        // A second end sends nothing more but still answers.
        uint64_t seq = s.sim.nextSeq();
        // Port 7 still remembers its ended call, so a repeated end gets a request number. Port 99
        // never had a call and gets 0 with -1 as the port's error.
        check(ksSRqNoteCallEnd(0, 7) != 0, "a second NoteCallEnd was refused");
        check(ksSRqNoteCallEnd(0, 99) == 0 && ksGetLastPortError(99, ksET_NUMBER) == -1,
              "NoteCallEnd on a port without a call was not refused with -1");
        // The empty ANI of other calls would be a different case: here the last number is a null
        // pointer, and the error is read from port 8, the port named in the call.
        check(ksSRqNoteCallStart(0, 8, "c2", "", nullptr, "") == 0 &&
                  ksGetLastPortError(8, ksET_NUMBER) == -7,
              "a null ANI was not refused with -7");
        // Gives a stray EndCall time to go out before its absence is judged. The wait below starts
        // at seq, taken after the first EndCall, so that one is not mistaken for a second.
        ksWatch(200);
        check(!s.sim.waitForRequest("EndCall", 300ms, seq).has_value(),
              "a second EndCall went to the server");
    }));
}

// A new call on a busy port has to close the old one first, or the server would see two open calls
// on port 3.
TEST(CallLife, NoteCallStartOnAnOpenCallEndsItFirst) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        initiateAndOpen(s);
        check(ksSRqNoteCallStart(0, 3, "a", "1", "2", "") != 0, "first call refused");
        check(s.sim.waitForRequest("NewCall", 10s).has_value(), "no first NewCall");
        // Taken after the first NewCall arrived, so the search below cannot return that one in
        // place of the second.
        uint64_t seq = s.sim.nextSeq();
        check(ksSRqNoteCallStart(0, 3, "b", "3", "4", "") != 0, "second call refused");
        auto end = s.sim.waitForRequest("EndCall", 10s, seq);
        auto second = s.sim.waitForRequest("NewCall", 10s, seq);
        check(end && second, "expected EndCall and NewCall after the second start");
        // The two waits run one after the other and say nothing about order, so the arrival
        // numbers are compared instead.
        check(end->seq < second->seq, "the EndCall did not come before the new call");
    }));
}

// Restarting the listener cuts the connection, and the library has to connect and log in again
// without being asked. The time_recon_zr setting in kIni keeps the retry short enough for the 30
// second limit.
TEST(Connection, ReconnectsAfterTheServerRestarts) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        initiateAndOpen(s);
        s.sim.restart(s.listener);
        bool again = e2e::watchUntil(
            [&] {
                auto cs = s.sim.connections();
                // The lost connection stays in the list, so the new one is at least the second
                // entry. Being connected is not enough: a call started before the login is
                // answered would test something else.
                return cs.size() >= 2 && cs.back().loggedIn;
            },
            30000);
        check(again, "no new login after the server restarted");
        uint64_t seq = s.sim.nextSeq();
        check(ksSRqNoteCallStart(0, 1, "c", "1", "2", "") != 0, "NoteCallStart refused after reconnecting");
        auto nc = s.sim.waitForRequest("NewCall", 10s, seq);
        // The last entry is the newest connection. Comparing ids shows the call did not go to the
        // lost one.
        check(nc && nc->conn == s.sim.connections().back().id,
              "the new call did not go on the new connection");
    }));
}

// The server keeps the connection open but leaves keep-alive requests unanswered, so the library
// has to notice the silence itself, first asking and then dropping. The limits of 20 and 30
// seconds are far above the one and three seconds of the rule to allow for slow builds.
TEST(Connection, SilentServerIsDroppedAfterTheKeepAliveRule) {
    expectPassed(e2e::runScenario(kIni, [] {
        zsim::LoginAnswer login;
        // One second of silence earns a keep-alive request, three drop the
        // connection while that request is unanswered.
        login.options = {{"socket_activity_timer", "1000"}};
        Server s(login);
        // Set before the open, so that not even the first keep-alive request is answered.
        s.sim.setAnswerKeepAlives(false);
        initiateAndOpen(s);
        // Remembered now, because after the reconnection the list holds a second entry and only
        // the id tells which connection was dropped.
        int first = s.sim.connections().front().id;
        bool sent = e2e::watchUntil(
            [&] {
                // Keep-alives are recognised by their frame type, unlike the named requests that
                // waitForRequest finds.
                for (const auto& r : s.sim.received())
                    if (r.frame.type == zsim::kKeepAliveRequest)
                        return true;
                return false;
            },
            20000);
        check(sent, "no keep-alive request after a second of silence");
        bool dropped = e2e::watchUntil(
            [&] {
                // Looked up by id, so that a new connection that is already open cannot hide the
                // closing of the old one.
                auto c = s.sim.connection(first);
                return c && !c->open;
            },
            30000);
        check(dropped, "the silent connection was not dropped");
        // The dropped connection still counts, so two entries mean one new connection.
        bool back = e2e::watchUntil([&] { return s.sim.connections().size() >= 2; }, 30000);
        check(back, "the library did not connect again");
    }));
}

// Shows the two ways a request can stay without an answer. A time-out gives -11 and keeps the
// request, so the caller may wait again; losing the connection makes it worthless, and it then
// gives -12.
TEST(Replies, TimeOutKeepsTheRequestAndReconnectExpiresIt) {
    expectPassed(e2e::runScenario(kIni, [] {
        using CallInfoFn = ksRQ (*)(ksRQ, ksPORT, ksCI_TYPE);
        // The function is looked up at run time, and a null result ends the scenario as skipped
        // rather than failed.
        auto callInfo = reinterpret_cast<CallInfoFn>(dlsym(RTLD_DEFAULT, "ksSRqGetCallInfo"));
        if (!callInfo)
            e2e::skip("needs ksSRqGetCallInfo, a request the server answers later");
        Server s;
        // Added before the login, so the rule is in force when the CallInfoReq arrives. A quick
        // answer would make the first ksGetReply return 1 and leave no time-out to test.
        s.sim.addRule("CallInfoReq", zsim::Rule::never());
        initiateAndOpen(s);
        check(ksSRqNoteCallStart(0, 5, "c", "1", "2", "") != 0, "NoteCallStart refused");
        auto nc = s.sim.waitForRequest("NewCall", 10s);
        check(nc.has_value(), "no NewCall");
        // Sent on the connection that carried the NewCall and with its call id, which is how the
        // library matches the event to port 5.
        s.sim.push(nc->conn, zsim::msg::callStatus(nc->msg.callId, "Established"));
        // Waits for status 7, established, so that the event has been taken in before call
        // information is asked for.
        e2e::watchUntil([] { return ksGetCallStatus(5) == 7; }, 10000);
        ksRQ rq = callInfo(0, 5, ksCI_ANI);
        check(rq != 0, "GetCallInfo refused");
        // Shortened only now: the open made 20000 the reply time-out, and each unanswered
        // ksGetReply below would otherwise take that long.
        check(ksSetTimeout(300) == 1, "ksSetTimeout refused");
        ksRET rc = 0;
        replyText(rq, &rc);
        check(rc == -11, "an unanswered request gave " + std::to_string(rc) + ", not -11");
        check(ksGetLastPortError(5, ksET_NUMBER) == -11, "the port's last error is not -11");
        // -11 again, not -12, is the proof that the first time-out did not discard the request.
        replyText(rq, &rc);
        check(rc == -11, "a second wait did not keep the request");
        s.sim.restart(s.listener);
        // Waiting for the new login makes sure the loss has been noticed. Asking earlier could
        // still give -11.
        e2e::watchUntil(
            [&] { return s.sim.connections().size() >= 2 && s.sim.connections().back().loggedIn; }, 30000);
        replyText(rq, &rc);
        check(rc == -12, "after the reconnect the request gave " + std::to_string(rc) + ", not -12");
    }));
}

// The library ends the process itself, so the scenario runs in a child and the checks are made
// from outside on its exit status and the files it left.
TEST(FatalStop, NullIvrNameWritesTheExitFileAndExitsMinusOne) {
    auto o = e2e::runScenario(kIni, [] { ksInitiate(nullptr); });
    ASSERT_EQ(o.kind, e2e::Outcome::Exited) << o.text;
    // An exit status keeps only the low eight bits, so -1 is seen as 255.
    EXPECT_EQ(o.exitStatus, 255);
    // Compared as a whole, so a second line or a missing newline fails. The look at stdout below
    // only searches, since other output may stand beside the message.
    EXPECT_EQ(e2e::readFile(o.dir + "/Kestova_exit.log"), "The IVR Name is a null pointer, exiting...\n");
    EXPECT_NE(e2e::readFile(o.dir + "/stdout.txt").find("The IVR Name is a null pointer"), std::string::npos);
    std::filesystem::remove_all(o.dir);
}

// Port and time-out are non-zero, which leaves the empty host as the cause of the stop. No
// simulator is needed, because the process ends before a connection would matter.
TEST(FatalStop, EmptyZerrinHostWritesTheExitFileAndExitsMinusOne) {
    auto o = e2e::runScenario(kIni, [] {
        ksInitiate("ivr_e2e");
        ksConnectionOpen("", 1000, 1000);
    });
    ASSERT_EQ(o.kind, e2e::Outcome::Exited) << o.text;
    EXPECT_EQ(o.exitStatus, 255);
    EXPECT_EQ(e2e::readFile(o.dir + "/Kestova_exit.log"),
              "The Zerrin host name is either null or of zero length, exiting...\n");
    std::filesystem::remove_all(o.dir);
}

// Every exported function before ksInitiate: its result, and whether it wrote
// the not-initialised notice (all but the functions that work without start-up
// and the two that do nothing, ksSRqStatGet and ksSRqRouteDone).
TEST(NotInitialised, EveryFunctionRefusesWithMinusThree) {
    // No Server and no ksInitiate here: the scenario must stay uninitialised until the last row
    // has run.
    expectPassed(e2e::runScenario(kIni, [] {
        char buf[16];
        ksRQ any = 0;
        using R = long long;
        // One call with its expected result. Each lambda turns its return value into a long long,
        // so that request numbers, signed codes and unsigned values fit one table. Pointers and
        // texts become 1 or 0 through a comparison.
        struct Row {
            const char* name;
            std::function<R()> call;
            R result;
            bool notice;
        };
        // The refusal value depends on the function: ksGetReply and others that return a result
        // code give -3, while those that return a request number give 0. ksGetTimeout returns an
        // unsigned value, so its -3 appears as 0xFFFFFFFD, or 4294967293, and does not equal this
        // constant.
        const R notInitT = -3;
        // The rows run from top to bottom in one process. ksConnectionClose and ksDeinitiate stand
        // last, so their effects cannot reach another row.
        const Row rows[] = {
            {"ksSetVersionNumber", [] { return R(ksSetVersionNumber("1")); }, 0, true},
            {"ksConnectionOpen", [] { return R(ksConnectionOpen("127.0.0.1", 1, 1000)); }, 0, true},
            {"ksConnectionOpenConfigServer",
             [] { return R(ksConnectionOpenConfigServer("127.0.0.1", 1, "app", 1000)); }, 0, true},
            {"ksConnectionOpenConfigServer80",
             [] { return R(ksConnectionOpenConfigServer80("127.0.0.1", 1, 2, "127.0.0.2", 3, "app", 1000)); },
             0, true},
            {"ksGetProcessingState", [] { return R(ksGetProcessingState()); }, 0, false},
            {"ksSetTimeout", [] { return R(ksSetTimeout(5)); }, 0, true},
            {"ksGetTimeout", [] { return R(ksGetTimeout()); }, R(0xFFFFFFFDu), true},
            {"ksSetLogHeader", [] { return R(ksSetLogHeader("h")); }, 0, true},
            {"ksGetParmValue", [] { return R(ksGetParmValue(const_cast<char*>("k"), 0) != nullptr); }, 0,
             false},
            {"ksGetPrimary", [] { return R(ksGetPrimary() != nullptr); }, 0, false},
            {"ksGetBackup", [] { return R(ksGetBackup() != nullptr); }, 0, false},
            {"ksSRqNoteCallStart", [] { return R(ksSRqNoteCallStart(0, 1, "c", "1", "2", "")); }, 0, true},
            {"ksSRqNoteCallEnd", [] { return R(ksSRqNoteCallEnd(0, 1)); }, 0, true},
            {"ksSRqCallComplete", [] { return R(ksSRqCallComplete(0, 1)); }, 0, true},
            {"ksSRqGetCallInfo", [] { return R(ksSRqGetCallInfo(0, 1, ksCI_ANI)); }, 0, true},
            {"ksSRqUDataAddKD", [] { return R(ksSRqUDataAddKD(0, 1, "k", "v")); }, 0, true},
            {"ksSRqUDataAddList", [] { return R(ksSRqUDataAddList(0, 1, "|k|v")); }, 0, true},
            {"ksSRqUDataGetKD", [] { return R(ksSRqUDataGetKD(0, 1, "k")); }, 0, true},
            {"ksSRqUDataGetList", [] { return R(ksSRqUDataGetList(0, 1, "|k")); }, 0, true},
            {"ksSRqUDataGetAll", [] { return R(ksSRqUDataGetAll(0, 1)); }, 0, true},
            {"ksSRqUDataDelKD", [] { return R(ksSRqUDataDelKD(0, 1, "k")); }, 0, true},
            {"ksSRqUDataDelAll", [] { return R(ksSRqUDataDelAll(0, 1)); }, 0, true},
            {"ksSRqCallInit", [] { return R(ksSRqCallInit(0, 1, "4000")); }, 0, true},
            {"ksSRqCallConference", [] { return R(ksSRqCallConference(0, 1, "4000")); }, 0, true},
            {"ksSRqCallTransfer", [] { return R(ksSRqCallTransfer(0, 1, "4000")); }, 0, true},
            {"ksSRqCallTransferKVList", [] { return R(ksSRqCallTransferKVList(0, 1, "4000", "|k|v")); }, 0,
             true},
            {"ksSRqCallConsultInit", [] { return R(ksSRqCallConsultInit(0, 1, "4000")); }, 0, true},
            {"ksSRqCallConsultComplete", [] { return R(ksSRqCallConsultComplete(0, 1)); }, 0, true},
            {"ksSRqCallConsultConference", [] { return R(ksSRqCallConsultConference(0, 1)); }, 0, true},
            {"ksSRqCallConsultTransfer", [] { return R(ksSRqCallConsultTransfer(0, 1)); }, 0, true},
            {"ksSRqCDT_Init", [] { return R(ksSRqCDT_Init(0, 1, "dn", "svc", "type", "tag")); }, 0, true},
            {"ksSRqCDT_Cancel", [] { return R(ksSRqCDT_Cancel(0, 1)); }, 0, true},
            {"ksSRqVersion", [] { return R(ksSRqVersion(0, 1, nullptr)); }, 0, true},
            {"ksSRqToLog", [] { return R(ksSRqToLog(0, 1, "svc", "text")); }, 0, true},
            {"ksSRqStatPeek", [] { return R(ksSRqStatPeek(0, 1, "stat")); }, 0, true},
            {"ksSRqStatGet", [] { return R(ksSRqStatGet(0, 1, "srv", "type", "id", "stat")); }, 0, false},
            {"ksGetReply", [&] { return R(ksGetReply(3, buf, sizeof buf)); }, notInitT, true},
            {"ksGetReplyAny", [&] { return R(ksGetReplyAny(&any, buf, sizeof buf)); }, notInitT, true},
            {"ksSRqRouteGet", [] { return R(ksSRqRouteGet(0, 1, "rp")); }, 0, true},
            {"ksSRqRouteStart", [] { return R(ksSRqRouteStart(0, 1, "rp")); }, 0, true},
            {"ksSRqRouteDone", [] { return R(ksSRqRouteDone(0, 1)); }, 0, false},
            {"ksSRqRouteAbort", [] { return R(ksSRqRouteAbort(0, 1)); }, 0, true},
            {"ksGetRequest", [&] { return R(ksGetRequest(1, buf, sizeof buf)); }, 0, true},
            {"ksSendReply", [] { return R(ksSendReply(3, 1, "done")); }, notInitT, true},
            {"ksGetCallStatus", [] { return R(ksGetCallStatus(1)); }, 0, true},
            {"ksWatch", [] { return R(ksWatch(0)); }, 1, false},
            {"ksSRqGetDialOutData", [] { return R(ksSRqGetDialOutData()); }, 0, true},
            {"ksSRqDialOutDataInit", [] { return R(ksSRqDialOutDataInit(0, 1, 7)); }, 0, true},
            {"ksCallEstablished", [] { return R(ksCallEstablished(1)); }, notInitT, true},
            {"ksDialOutError", [] { return R(ksDialOutError(1, static_cast<ksDIALOUTERR>(0))); }, notInitT,
             true},
            {"ksFailure", [] { return R(ksFailure(1, static_cast<ksFAILURE>(0))); }, notInitT, true},
            {"ksGetLastError", [] { return R(ksGetLastError(ksET_NUMBER)); }, notInitT, true},
            {"ksGetLastPortError", [] { return R(ksGetLastPortError(1, ksET_NUMBER)); }, notInitT, true},
            {"ksPrnError", [] { return R(std::string(ksPrnError(-5)) == "Kestova not initialized"); }, 1,
             false},
            {"ksLocalPrn", [] { return R(ksLocalPrn(0, 1, "x")); }, notInitT, true},
            {"ksLocalPrnSelector", [] { return R(ksLocalPrnSelector(const_cast<char*>("1"), 0, 1, "x")); },
             notInitT, true},
            {"ksGetVersion", [] { return R(std::string(ksGetVersion()) == "8.1.000.11"); }, 1, false},
            {"ksConnectionClose", [] { return R(ksConnectionClose()); }, 1, false},
            {"ksDeinitiate", [] { return R(ksDeinitiate()); }, 1, false},
        };
        const std::string notice = "The Kestova is not initialized, issue ksInitiate()\n";
        // Counts the notices written so far by reading back the file that receives the child's
        // stdout. The path is relative because the child runs in its own directory.
        auto notices = [&] {
            // Output to a file is buffered, so without the flush a notice just written would be
            // missing from the count and turn up in a later row.
            std::fflush(stdout);
            const std::string out = e2e::readFile("stdout.txt");
            size_t n = 0;
            for (size_t at = out.find(notice); at != std::string::npos; at = out.find(notice, at + 1))
                ++n;
            return n;
        };
        for (const Row& r : rows) {
            // Earlier rows leave their notices in the file, so each row is judged by the increase.
            // If three stand there before a row that writes one, four must stand there afterwards.
            const size_t before = notices();
            const R got = r.call();
            check(got == r.result, std::string(r.name) + " before start-up gave " + std::to_string(got) +
                                       ", not " + std::to_string(r.result));
            // The count must match exactly, so a function that writes the notice twice fails as
            // well.
            check(notices() == before + (r.notice ? 1 : 0),
                  std::string(r.name) + (r.notice ? " wrote no" : " wrote a") + " not-initialised notice");
        }
    }));
}

// The C functions of the interface: every one has C linkage in the shared
// object, and nothing of the C++ inside leaks out except the connection
// library's overloaded functions.
TEST(Symbols, InterfaceIsExportedWithCLinkageAndNothingElseLeaks) {
    // To add a function to the interface, extend this list and change the 58 in both the assertion
    // and the printed summary.
    static const char* const kInterface[] = {"ksInitiate",
                                             "ksSetVersionNumber",
                                             "ksConnectionOpen",
                                             "ksConnectionOpenConfigServer",
                                             "ksConnectionOpenConfigServer80",
                                             "ksConnectionClose",
                                             "ksDeinitiate",
                                             "ksWatch",
                                             "ksSRqNoteCallStart",
                                             "ksSRqNoteCallEnd",
                                             "ksSRqCallComplete",
                                             "ksSRqGetCallInfo",
                                             "ksSRqUDataAddKD",
                                             "ksSRqUDataAddList",
                                             "ksSRqUDataGetKD",
                                             "ksSRqUDataGetList",
                                             "ksSRqUDataGetAll",
                                             "ksSRqUDataDelKD",
                                             "ksSRqUDataDelAll",
                                             "ksSRqCallInit",
                                             "ksSRqCallConference",
                                             "ksSRqCallTransfer",
                                             "ksSRqCallTransferKVList",
                                             "ksSRqCallConsultInit",
                                             "ksSRqCallConsultComplete",
                                             "ksSRqCallConsultConference",
                                             "ksSRqCallConsultTransfer",
                                             "ksSRqCDT_Init",
                                             "ksSRqCDT_Cancel",
                                             "ksSRqVersion",
                                             "ksSRqToLog",
                                             "ksSRqStatPeek",
                                             "ksSRqStatGet",
                                             "ksGetReply",
                                             "ksGetReplyAny",
                                             "ksSRqRouteGet",
                                             "ksSRqRouteStart",
                                             "ksSRqRouteDone",
                                             "ksSRqRouteAbort",
                                             "ksGetRequest",
                                             "ksSendReply",
                                             "ksSRqGetDialOutData",
                                             "ksSRqDialOutDataInit",
                                             "ksCallEstablished",
                                             "ksDialOutError",
                                             "ksFailure",
                                             "ksGetVersion",
                                             "ksSetLogHeader",
                                             "ksSetTimeout",
                                             "ksGetTimeout",
                                             "ksGetLastError",
                                             "ksGetLastPortError",
                                             "ksPrnError",
                                             "ksLocalPrn",
                                             "ksLocalPrnSelector",
                                             "ksGetCallStatus",
                                             "ksGetProcessingState",
                                             "ksGetParmValue"};
    static_assert(sizeof kInterface / sizeof kInterface[0] == 58);
    const e2e::Exports exported = e2e::ReadExports(KESTOVA_SO_PATH);
    // Stops the test here, because an empty name list would let the leak check below pass without
    // having looked at anything.
    ASSERT_TRUE(exported.ok) << "nm failed";
    const std::set<std::string>& functions = exported.functions;
    std::set<std::string> cxx;
    // C++ names are mangled with a leading _Z, and rfind with position 0 matches only at the
    // start. Names without that prefix are not judged by the leak check.
    for (const std::string& n : exported.names)
        if (n.rfind("_Z", 0) == 0)
            cxx.insert(n);
    // Takes out the C++ exports that are allowed, by exact mangled name. An overload with other
    // parameter types has another name and would stay behind as a leak. Erasing a name that is not
    // there does nothing, so this does not prove that the allowed ones are exported.
    for (const e2e::CxxExport& x : e2e::kConnCxxExports)
        cxx.erase(x.mangled);
    for (const e2e::CxxExport& x : e2e::kCfgCxxExports)
        cxx.erase(x.mangled);
    // The message is evaluated only when the expectation fails, which is when the set has a first
    // element to print.
    EXPECT_TRUE(cxx.empty()) << cxx.size() << " C++ symbols leak, first: " << *cxx.begin();
    // EXPECT rather than ASSERT lets one run report every missing function and still reach the
    // summary.
    for (const char* f : kInterface)
        EXPECT_TRUE(functions.count(f)) << f << " is not exported with C linkage";
    // A second pass that collects the result for the report: a count and the missing names,
    // separated by single spaces.
    std::string missing;
    int present = 0;
    for (const char* f : kInterface) {
        if (functions.count(f))
            ++present;
        else
            missing += std::string(missing.empty() ? "" : " ") + f;
    }
    // Puts the list into the test's entry in the XML report, as an empty text when nothing is
    // missing.
    RecordProperty("missing_interface_functions", missing);
    std::printf("%d of the 58 interface functions are exported%s%s\n", present,
                missing.empty() ? "" : "; missing: ", missing.c_str());
}

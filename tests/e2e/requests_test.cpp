// The call-data and call-control requests end to end: each function, in a
// given call state, against what the simulator received; and the answers the
// driver collects (local answers, the key filter with NoMatch, any answer).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestova/kestova.h"
#include "scenario.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using e2e::check;

namespace {

// Drives the library's ks functions against a simulator that plays the server, and checks both
// what the server received and what the caller gets back. Each test hands runScenario a lambda
// that builds a Server, logs in through open and uses setUp to bring a port's call to the wanted
// state; expectPassed turns the outcome into a test result. The first test runs a table of Rows,
// each on a port of its own, while the second keeps one call and reads replies from it, so its
// steps depend on their order. Sequence numbers taken just before a request separate its traffic
// from what came earlier.
const e2e::IniLines kIni = {"log_file_name=kestova", "time_recon_zr=200"};
constexpr ULONG kOpenMs = 20000;
// Used in two places that must agree: open passes it to ksInitiate, and the ToLog rows pass it as
// the target. With this name the line goes to the server as LogMsg; with another name, such as
// "other", nothing is sent.
constexpr const char* kIvr = "ivr_rq";

// Owns the simulator and the one listener the tests connect to. The members are initialised before
// the constructor body runs, so the body can use sim although it is declared further down.
struct Server {
    Server() {
        // The listener and the login answer are both set before start, so the simulator has them
        // from its first connection on.
        listener = sim.addListener();
        zsim::LoginAnswer login;
        // Gives the same value for log_file_name as kIni, so the option does not change at login.
        login.options.push_back({"log_file_name", "kestova"});
        sim.setLogin(login);
        sim.start();
    }
    // Looks the number up by listener id instead of assuming a fixed port; the constructor has
    // already started the simulator by the time this can be called.
    SOCKET_PORT port() { return static_cast<SOCKET_PORT>(sim.port(listener)); }
    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
};

// Needs a constructed Server, since that is what starts the simulator. ksInitiate comes first,
// then the connection; both must return exactly 1, not just something other than zero.
void open(Server& s) {
    check(ksInitiate(kIvr) == 1, "ksInitiate failed");
    check(ksConnectionOpen("127.0.0.1", s.port(), kOpenMs) == 1, "ksConnectionOpen did not log in");
}

void expectPassed(const e2e::Outcome& o) {
    // The scenario's directory is kept for a Failed or Exited outcome, so that its files can be
    // looked at; the message below names the path.
    if (o.kind != e2e::Outcome::Failed && o.kind != e2e::Outcome::Exited)
        std::filesystem::remove_all(o.dir);
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
}

// Known: the NewCall went out but the server has not reported the call yet.
enum class State { None, Known, Ringing, Established, Consult };

// Puts a call in the given state on the port.
void setUp(Server& s, ksPORT port, State st) {
    // Leaves the port untouched, for requests that are made without a call.
    if (st == State::None)
        return;
    // Taken before the call starts, so that the wait below looks only at requests from this point
    // on and not at a NewCall of an earlier row.
    uint64_t seq = s.sim.nextSeq();
    // The call id is built from the port, for example c101 on port 101, so calls on different
    // ports never share an id.
    check(ksSRqNoteCallStart(0, port, ("c" + std::to_string(port)).c_str(), "100", "200", "") != 0,
          "NoteCallStart refused on port " + std::to_string(port));
    // Even the Known state waits for this: the request has then reached the server, and only the
    // status report is outstanding. The received request also supplies the connection and call id
    // for the pushes below.
    auto nc = s.sim.waitForRequest("NewCall", 10s, seq);
    check(nc.has_value(), "no NewCall for port " + std::to_string(port));
    if (st == State::Known)
        return;
    // Sent on the connection the NewCall came in on and with its call id, which ties the status to
    // this port's call.
    s.sim.push(nc->conn, zsim::msg::callStatus(nc->msg.callId, "Ringing"));
    // The push takes effect only once the driver has processed it, so the status is polled until
    // it is 3, the value for a ringing call. Returning earlier would let the request under test
    // run in the previous state.
    check(e2e::watchUntil([&] { return ksGetCallStatus(port) == 3; }, 10000),
          "the call on port " + std::to_string(port) + " did not ring");
    if (st == State::Ringing)
        return;
    // The states build on each other: an established call has always been through ringing first.
    // Its status value is 7.
    s.sim.push(nc->conn, zsim::msg::callStatus(nc->msg.callId, "Established"));
    check(e2e::watchUntil([&] { return ksGetCallStatus(port) == 7; }, 10000),
          "the call on port " + std::to_string(port) + " did not become established");
    if (st == State::Established)
        return;
    // A fresh number, so that only the InitConf caused by the next call is accepted. The Consult
    // state counts as reached when that request arrives; no status is pushed for it.
    seq = s.sim.nextSeq();
    check(ksSRqCallConsultInit(0, port, "4999") != 0, "CallConsultInit refused");
    check(s.sim.waitForRequest("InitConf", 10s, seq).has_value(), "no InitConf");
}

// One table entry: the call state to prepare, the one request to make, and what must follow. The
// initialisers are positional, so the order of the fields matters. accepted and lastError are
// checked separately, because a refused request can leave the error at 0, as the StatGet row
// expects. attrs is looked at only when element is not empty.
struct Row {
    const char* name;
    State state;
    std::function<ksRQ(ksPORT)> call;
    bool accepted;
    long lastError;
    const char* element; // "" when nothing may reach the server
    zsim::Pairs attrs;   // attributes (or, with a "node:" prefix, user-data nodes; "child:" child texts)
};

// Builds the text for failure messages: the type, then the attributes as key=value, then the
// user-data nodes with the same "node:" prefix that Row::attrs uses, for example " node:k=v&w".
// Child texts are not included.
std::string describe(const zsim::Received& r) {
    std::string out = r.type();
    for (auto& [k, v] : r.msg.element.attrs)
        out += " " + k + "=" + v;
    for (auto& [k, v] : r.msg.nodes())
        out += " node:" + k + "=" + v;
    return out;
}

// Checks only the keys the row lists; further attributes or nodes in the request are ignored. The
// prefix of a key selects where its value is read from.
void checkAttrs(const Row& row, const zsim::Received& r) {
    zsim::Pairs nodes = r.msg.nodes();
    for (auto& [k, v] : row.attrs) {
        std::string got;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // For "node:k<1>", substr(5) then leaves the key "k<1>".
        if (k.rfind("node:", 0) == 0) {
            for (auto& [nk, nv] : nodes)
                if (nk == k.substr(5)) {
                    // The first node with the key decides; if none has it, got stays empty.
                    got = nv;
                    break;
                }
        } else if (k.rfind("child:", 0) == 0) {
            // "child:" has six characters, so "child:StatName" reads the text of the child
            // StatName.
            got = r.msg.childText(k.substr(6));
        } else {
            got = r.msg.attr(k);
        }
        // The message is an ordinary argument, so it is built for each comparison, including those
        // that hold.
        check(got == v,
              std::string(row.name) + ": " + k + " is \"" + got + "\", not \"" + v + "\" in " + describe(r));
    }
}

} // namespace

TEST(Requests, EachFunctionInItsCallStateReachesTheServerAsItsElement) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        open(s);
        // In these rows a refusal for a bad argument gives last error -7 and a refusal for the
        // wrong call state gives -1; StatGet is refused with 0. An accepted row with an empty
        // element is one the driver handles without sending anything. The lambdas capture nothing
        // and get the port from the loop below.
        const std::vector<Row> rows = {
            {"GetCallInfo ANI",
             State::Established,
             [](ksPORT p) { return ksSRqGetCallInfo(0, p, ksCI_ANI); },
             true,
             0,
             "CallInfoReq",
             {}},
            {"GetCallInfo 999",
             State::Established,
             [](ksPORT p) { return ksSRqGetCallInfo(0, p, static_cast<ksCI_TYPE>(999)); },
             false,
             -7,
             "",
             {}},
            {"GetCallInfo known call",
             State::Known,
             [](ksPORT p) { return ksSRqGetCallInfo(0, p, ksCI_LAST_EVENT_NAME); },
             true,
             0,
             "",
             {}},
            {"GetCallInfo no call",
             State::None,
             [](ksPORT p) { return ksSRqGetCallInfo(0, p, ksCI_ANI); },
             false,
             -1,
             "",
             {}},
            {"UDataAddKD escaped",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddKD(0, p, "k<1>", "a&b\"c"); },
             true,
             0,
             "UDataSet",
             {{"node:k<1>", "a&b\"c"}}},
            {"UDataAddKD null value",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddKD(0, p, "k", nullptr); },
             true,
             0,
             "UDataSet",
             {{"node:k", ""}}},
            {"UDataAddKD empty key",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddKD(0, p, "", "v"); },
             false,
             -7,
             "",
             {}},
            {"UDataAddKD ringing",
             State::Ringing,
             [](ksPORT p) { return ksSRqUDataAddKD(0, p, "k", "v"); },
             true,
             0,
             "UDataSet",
             {{"node:k", "v"}}},
            {"UDataAddKD no call",
             State::None,
             [](ksPORT p) { return ksSRqUDataAddKD(0, p, "k", "v"); },
             false,
             -1,
             "",
             {}},
            {"UDataAddList",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddList(0, p, "|a|1|b|2"); },
             true,
             0,
             "UDataSet",
             {{"node:a", "1"}, {"node:b", "2"}}},
            {"UDataAddList one key",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddList(0, p, "|a|"); },
             true,
             0,
             "UDataSet",
             {{"node:a", ""}}},
            {"UDataAddList ||",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddList(0, p, "||"); },
             false,
             -7,
             "",
             {}},
            {"UDataAddList |||",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddList(0, p, "|||"); },
             false,
             -7,
             "",
             {}},
            {"UDataAddList null",
             State::Established,
             [](ksPORT p) { return ksSRqUDataAddList(0, p, nullptr); },
             false,
             -7,
             "",
             {}},
            {"UDataGetKD",
             State::Established,
             [](ksPORT p) { return ksSRqUDataGetKD(0, p, "k&"); },
             true,
             0,
             "UDataGet",
             {{"Keys", "k&"}}},
            {"UDataGetList",
             State::Established,
             [](ksPORT p) { return ksSRqUDataGetList(0, p, "|a|b"); },
             true,
             0,
             "UDataGetAll",
             {}},
            {"UDataGetList short",
             State::Established,
             [](ksPORT p) { return ksSRqUDataGetList(0, p, "|"); },
             false,
             -7,
             "",
             {}},
            {"UDataGetAll",
             State::Established,
             [](ksPORT p) { return ksSRqUDataGetAll(0, p); },
             true,
             0,
             "UDataGetAll",
             {}},
            {"UDataDelKD",
             State::Established,
             [](ksPORT p) { return ksSRqUDataDelKD(0, p, "k"); },
             true,
             0,
             "UDataDel",
             {}},
            {"UDataDelAll",
             State::Established,
             [](ksPORT p) { return ksSRqUDataDelAll(0, p); },
             true,
             0,
             "UDataDel",
             {}},
            {"CallInit",
             State::None,
             [](ksPORT p) { return ksSRqCallInit(0, p, "5551234"); },
             true,
             0,
             "MakeCall",
             {{"DestNum", "5551234"}}},
            {"CallInit empty",
             State::None,
             [](ksPORT p) { return ksSRqCallInit(0, p, ""); },
             false,
             -7,
             "",
             {}},
            {"CallConference",
             State::Established,
             [](ksPORT p) { return ksSRqCallConference(0, p, "2000"); },
             true,
             0,
             "OneStepConf",
             {{"DestDN", "2000"}}},
            {"CallConference ringing",
             State::Ringing,
             [](ksPORT p) { return ksSRqCallConference(0, p, "2000"); },
             false,
             -1,
             "",
             {}},
            {"CallTransfer",
             State::Established,
             [](ksPORT p) { return ksSRqCallTransfer(0, p, "3000"); },
             true,
             0,
             "OneStepXfer",
             {{"DestDN", "3000"}}},
            {"CallTransferKVList",
             State::Established,
             [](ksPORT p) { return ksSRqCallTransferKVList(0, p, "3001", "|k|v&w"); },
             true,
             0,
             "OneStepXfer",
             {{"DestDN", "3001"}, {"node:k", "v&w"}}},
            {"CallTransferKVList short",
             State::Established,
             [](ksPORT p) { return ksSRqCallTransferKVList(0, p, "3001", "|k"); },
             false,
             -7,
             "",
             {}},
            {"CallConsultInit",
             State::Established,
             [](ksPORT p) { return ksSRqCallConsultInit(0, p, "4000"); },
             true,
             0,
             "InitConf",
             {{"DestDN", "4000"}}},
            {"CallConsultComplete no consult",
             State::Established,
             [](ksPORT p) { return ksSRqCallConsultComplete(0, p); },
             false,
             -1,
             "",
             {}},
            {"CallConsultComplete",
             State::Consult,
             [](ksPORT p) { return ksSRqCallConsultComplete(0, p); },
             true,
             0,
             "RetrieveCall",
             {}},
            {"CallConsultConference",
             State::Consult,
             [](ksPORT p) { return ksSRqCallConsultConference(0, p); },
             true,
             0,
             "CompleteConf",
             {}},
            {"CallConsultTransfer",
             State::Consult,
             [](ksPORT p) { return ksSRqCallConsultTransfer(0, p); },
             true,
             0,
             "CompleteXfer",
             {}},
            {"CDT_Init DirectTI",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "sw1", "DirectTI", "t"); },
             true,
             0,
             "AccessNumGet",
             {{"DestDN", "5000"}, {"Location", "sw1"}, {"XRouteType", "Direct"}}},
            {"CDT_Init Ind",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "sw1", "Ind", "t"); },
             true,
             0,
             "AccessNumGet",
             {{"XRouteType", "Route"}}},
            {"CDT_Init Direct",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "sw1", "Direct", "t"); },
             true,
             0,
             "AccessNumGet",
             {{"XRouteType", "DirectNotoken"}}},
            // A prefix of "DirectTO" before "DirectTI": the first match decides.
            {"CDT_Init DirectT",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "sw1", "DirectT", "t"); },
             true,
             0,
             "AccessNumGet",
             {{"XRouteType", "Direct"}}},
            {"CDT_Init empty type",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "sw1", "", "t"); },
             true,
             0,
             "AccessNumGet",
             {{"XRouteType", "Route"}}},
            {"CDT_Init ReRoute",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "sw1", "ReRoute", "t"); },
             true,
             0,
             "AccessNumGet",
             {{"XRouteType", "ReRoute"}}},
            {"CDT_Init no switch",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Init(0, p, "5000", "", "Ind", "t"); },
             false,
             -7,
             "",
             {}},
            {"CDT_Cancel",
             State::Established,
             [](ksPORT p) { return ksSRqCDT_Cancel(0, p); },
             true,
             0,
             "AccessNumCancel",
             {}},
            {"StatPeek",
             State::Established,
             [](ksPORT p) { return ksSRqStatPeek(0, p, "calls"); },
             true,
             0,
             "PeekStatReq",
             {{"child:StatName", "calls"}}},
            {"StatPeek empty",
             State::Established,
             [](ksPORT p) { return ksSRqStatPeek(0, p, ""); },
             false,
             -7,
             "",
             {}},
            {"ToLog to the server",
             State::Established,
             [](ksPORT p) { return ksSRqToLog(0, p, kIvr, "hello <there>"); },
             true,
             0,
             "LogMsg",
             {{"Msg", "hello <there>"}}},
            {"ToLog local",
             State::Established,
             [](ksPORT p) { return ksSRqToLog(0, p, "other", "local line"); },
             true,
             0,
             "",
             {}},
            {"ToLog no call",
             State::None,
             [](ksPORT p) { return ksSRqToLog(0, p, kIvr, "x"); },
             false,
             -1,
             "",
             {}},
            {"Version",
             State::Established,
             [](ksPORT p) { return ksSRqVersion(0, p, nullptr); },
             true,
             0,
             "",
             {}},
            {"StatGet",
             State::Established,
             [](ksPORT p) { return ksSRqStatGet(0, p, "s", "o", "i", "t"); },
             false,
             0,
             "",
             {}},
        };
        // Raised before use, so the first row runs on port 101, the second on 102. A port per row
        // keeps the calls apart and lets a received request be matched to its row.
        ksPORT port = 100;
        for (const Row& row : rows) {
            ++port;
            setUp(s, port, row.state);
            // Must come after setUp. Otherwise the NewCall or InitConf sent while preparing the
            // state would count as traffic of the row itself.
            uint64_t seq = s.sim.nextSeq();
            ksRQ rq = row.call(port);
            // Read straight after the request, before the waits below let the driver do further
            // work on the port. Accepted rows expect 0 here.
            long err = ksGetLastPortError(port, ksET_NUMBER);
            // A request id is never compared by value; zero means refused and anything else
            // accepted.
            check((rq != 0) == row.accepted, std::string(row.name) + ": result " + std::to_string(rq));
            check(err == row.lastError, std::string(row.name) + ": last error " + std::to_string(err) +
                                            ", not " + std::to_string(row.lastError));
            // An empty string begins with its terminating zero, so this is false for rows where
            // nothing may be sent.
            if (*row.element) {
                // The wait selects by element name and sequence number, not by port, which is why
                // the port is checked separately below.
                auto r = s.sim.waitForRequest(row.element, 10s, seq);
                check(r.has_value(), std::string(row.name) + ": the server saw no " + row.element);
                check(r->msg.port == static_cast<int64_t>(port), std::string(row.name) + ": wrong port");
                checkAttrs(row, *r);
            } else {
                // That nothing was sent can only be shown by giving a stray request time to arrive
                // before the list is read.
                ksWatch(100);
                // Passes over whatever is older than seq or belongs to another port. For the
                // second row, on port 102, the NewCall from setUp is older than seq and is
                // allowed, but a CallInfoReq on 102 would fail.
                for (const auto& r : s.sim.received())
                    check(r.seq < seq || r.msg.port != static_cast<int64_t>(port),
                          std::string(row.name) + ": the server received " + describe(r));
            }
        }
    }));
}

// All steps share the call on port 5. The user data stored early on is read back by the later
// requests, and the last checks need the earlier answers to have been collected.
TEST(Requests, AnswersCollectedLocallyFilteredAndByAny) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        open(s);
        setUp(s, 5, State::Established);
        ksRET rc = 0;
        char buf[256];

        // Version with no service: the library's own version, at once.
        ksRQ v = ksSRqVersion(0, 5, nullptr);
        check(v != 0, "Version refused");
        rc = ksGetReply(v, buf, sizeof buf);
        check(rc == 1 && std::string(buf) == ksGetVersion(), "Version answered " + std::string(buf));

        // A local log line is answered at once with OK-code 0.
        ksRQ l = ksSRqToLog(0, 5, "elsewhere", "note");
        // "elsewhere" is not the name given to ksInitiate, so the line is handled locally. The &&
        // keeps ksGetReply from being called with a refused request's 0.
        check(l != 0 && ksGetReply(l, buf, sizeof buf) == 1, "local ToLog not answered");

        // The key filter: requested keys in order, NoMatch for a missing one.
        check(ksSRqUDataAddList(0, 5, "|a|1|c|3") != 0, "AddList refused");
        // Only a and c have been stored at this point; b is left out so that the filter has
        // something to miss.
        ksRQ g = ksSRqGetCallInfo(0, 5, ksCI_ANI);
        check(g != 0, "GetCallInfo refused");
        // Set before the first ksGetReply whose answer has to come from the server; the two above
        // were answered by the library itself.
        check(ksSetTimeout(10000) == 1, "ksSetTimeout refused");
        // The result is not checked: the call is here to take this answer out, and its content
        // plays no part in the filter.
        ksGetReply(g, buf, sizeof buf);
        // Asks in the order c, b, a, which is not the order of storing, so the answer shows
        // whether the requested order is kept. The request reaches the server as UDataGetAll
        // without a key list, as the table above shows, so the driver does the filtering.
        ksRQ list = ksSRqUDataGetList(0, 5, "|c|b|a");
        check(list != 0, "GetList refused");
        rc = ksGetReply(list, buf, sizeof buf);
        // Copied because buf is used again for later replies.
        std::string text = buf;
        check(rc == 1 && !text.empty(), "GetList answered " + std::to_string(rc) + " " + text);
        // The delimiter is taken from the answer itself, which is why the text must not be empty.
        const std::string d(1, text[0]);
        // If the delimiter is '|', this is "|c|3|b|NoMatch|a|1|", with a delimiter at the end as
        // well.
        const std::string want = d + "c" + d + "3" + d + "b" + d + "NoMatch" + d + "a" + d + "1" + d;
        check(text == want, "filtered answer \"" + text + "\", not \"" + want + "\"");

        // An answer longer than the buffer is cut at length - 1 and terminated.
        ksRQ all = ksSRqUDataGetAll(0, 5);
        check(all != 0, "GetAll refused");
        char small[4];
        // Filled with a non-zero character, so a zero in small[3] can only have been written by
        // ksGetReply.
        memset(small, 'x', sizeof small);
        rc = ksGetReply(all, small, sizeof small);
        // With a length of 4, three characters and the terminator fit. Cutting is not an error:
        // the result is still 1.
        check(rc == 1 && small[3] == 0 && strlen(small) == 3, "a long answer was not cut and terminated");

        // ksGetReplyAny: argument checks, a finished answer, then nothing left.
        ksRQ any = 0;
        // Both bad calls give -7, the same code the request functions leave for a bad argument.
        check(ksGetReplyAny(nullptr, buf, sizeof buf) == -7, "a null id pointer was not refused");
        check(ksGetReplyAny(&any, buf, 0) == -7, "a zero length was not refused");
        ksRQ k = ksSRqUDataGetKD(0, 5, "a");
        check(k != 0, "GetKD refused");
        // Earlier answers of the port (the new call's among them) come out too.
        check(e2e::watchUntil(
                  [&] {
                      // Reset on each try, so an id left from an earlier round cannot be taken for
                      // k. A round that returns another request's answer consumes it, and the loop
                      // goes on.
                      any = 0;
                      return ksGetReplyAny(&any, buf, sizeof buf) == 1 && any == k;
                  },
                  10000),
              "ksGetReplyAny never gave the user-data answer");
        // A request for a single key gives the bare value "1", without the key or delimiters of a
        // list answer.
        check(any == k && std::string(buf) == "1", "ksGetReplyAny gave " + std::to_string(any) + " " + buf);
        // any still held k, so finding 0 shows that the call cleared it. An answer left over from
        // an earlier request would be returned here instead of -13, so a request added above must
        // also have its answer collected.
        check(ksGetReplyAny(&any, buf, sizeof buf) == -13 && any == 0 && ksGetLastError(ksET_NUMBER) == -13,
              "an empty table did not give -13");
        // Collecting through ksGetReplyAny uses the request up: asking for the same id again gives
        // -12, which differs from the -13 for having nothing to collect.
        check(ksGetReply(k, buf, sizeof buf) == -12, "the collected request is still there");
    }));
}

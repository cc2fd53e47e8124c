// The route sequence end to end: a treatment taken and answered, the server's
// cancel and route response, and the acknowledgements the library sends on
// its own (TreatStatus Started, CancelCompleted, Connected).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "kestova/kestova.h"
#include "scenario.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using e2e::check;

namespace {

// Plays one call through the route sequence, with the simulator following a script as the server
// and the test acting as the driver through the ks calls. The script has to be set before
// openWithCall, which starts the simulator, logs in, and leaves an established call on the port.
// After that, a route request brings a treatment, which the test fetches with ksGetRequest and
// either answers or abandons with an abort. The checks cover return codes, the port's last error,
// and the frames the simulator received.
const e2e::IniLines kIni = {"log_file_name=kestova", "time_recon_zr=200"};

struct Server {
    // Leaves the simulator stopped, so that a test can still set its route script; openWithCall
    // starts it.
    Server() {
        listener = sim.addListener();
        zsim::LoginAnswer login;
        login.options.push_back({"log_file_name", "kestova"});
        sim.setLogin(login);
    }
    SOCKET_PORT port() { return static_cast<SOCKET_PORT>(sim.port(listener)); }
    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
};

// Keeps the directory of a failed or exited scenario for inspection and removes it otherwise.
void expectPassed(const e2e::Outcome& o) {
    if (o.kind != e2e::Outcome::Failed && o.kind != e2e::Outcome::Exited)
        std::filesystem::remove_all(o.dir);
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
}

void openWithCall(Server& s, ksPORT port) {
    s.sim.start();
    check(ksInitiate("ivr_route") == 1, "ksInitiate failed");
    check(ksConnectionOpen("127.0.0.1", s.port(), 20000) == 1, "ksConnectionOpen did not log in");
    check(ksSRqNoteCallStart(0, port, "c", "1", "2", "") != 0, "NoteCallStart refused");
    auto nc = s.sim.waitForRequest("NewCall", 10s);
    check(nc.has_value(), "no NewCall");
    // Sent back on the connection that carried the NewCall and with the call id read from it, so
    // that the library can match the status to this call.
    s.sim.push(nc->conn, zsim::msg::callStatus(nc->msg.callId, "Established"));
    // The port reads 7 once the Established status has been taken in; routing starts only after
    // that.
    check(e2e::watchUntil([&] { return ksGetCallStatus(port) == 7; }, 10000), "the call was not established");
    // Sets the ten-second limit that the later waits on this port's requests run under.
    check(ksSetTimeout(10000) == 1, "ksSetTimeout refused");
}

} // namespace

TEST(Routing, TreatmentCancelAndRouteResponseWithAutomaticAcknowledgements) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        // The steps run in order: the cancel is sent only after Started and Completed were seen,
        // and the response with 6000 follows 100 ms later.
        s.sim.setRouteScript(zsim::RouteScript()
                                 .treat("CollectDigits", {{"MaxDigits", "4"}})
                                 .expectTreatStatus("Started")
                                 .expectTreatStatus("Completed")
                                 .cancel()
                                 .pause(100)
                                 .respond("Normal", "6000"));
        const ksPORT port = 4;
        openWithCall(s, port);
        char buf[512];

        // Refusals come in two parts: the call returns 0, and the reason is read from the port's
        // last error.
        check(ksGetRequest(port, buf, sizeof buf) == 0 && ksGetLastPortError(port, ksET_NUMBER) == -1,
              "ksGetRequest without a route was not refused with -1");
        ksRQ route = ksSRqRouteGet(0, port, "RP1");
        check(route != 0, "RouteGet refused");
        // One route at a time per port: the request for RP1 is still open, so RP2 is turned away
        // with the same -1.
        check(ksSRqRouteStart(0, port, "RP2") == 0 && ksGetLastPortError(port, ksET_NUMBER) == -1,
              "a second route request was not refused");
        auto rr = s.sim.waitForRequest("RouteRequest", 10s);
        check(rr && rr->msg.attr("RouteDN") == "RP1", "the server saw no RouteRequest for RP1");

        // The refusal must not use up the treatment, because the next call still has to fetch it.
        check(ksGetRequest(port, buf, 0) == 0 && ksGetLastPortError(port, ksET_NUMBER) == -7,
              "a zero length was not refused with 0 and -7");
        ksRQ treat = ksGetRequest(port, buf, sizeof buf);
        check(treat != 0,
              "no treatment, last error " + std::to_string(ksGetLastPortError(port, ksET_NUMBER)));
        std::string text = buf;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // leading bar.
        check(text.rfind("|", 0) == 0 && text.find("CollectDigits") != std::string::npos,
              "treatment text \"" + text + "\"");
        // No lower bound here: the library sends Started by itself, and it may have arrived before
        // this line runs.
        auto started = s.sim.waitFor(
            [](const zsim::Received& r) {
                return r.type() == "TreatStatus" && r.msg.attr("Status") == "Started";
            },
            10s);
        check(started.has_value(), "no TreatStatus Started");

        // Started and Completed share the type TreatStatus; the bound keeps the earlier Started
        // from being taken for the answer.
        uint64_t seq = s.sim.nextSeq();
        // Success is 0 for this call, unlike the 1 of ksGetReply.
        check(ksSendReply(treat, 1, "1234") == 0, "ksSendReply failed");
        auto done = s.sim.waitForRequest("TreatStatus", 10s, seq);
        check(done && done->msg.attr("Status") == "Completed", "no TreatStatus Completed");
        // One reply uses up the id, so a second reply to the same treatment gets -7.
        check(ksSendReply(treat, 1, "again") == -7, "a used treatment id was not refused with -7");
        check(ksSendReply(treat, 1, nullptr) == -7, "a null reply was not refused with -7");

        // The cancel and the route response are answered without the driver.
        ksWatch(50);
        check(e2e::watchUntil([&] { return !s.sim.received("CancelCompleted").empty(); }, 10000),
              "no CancelCompleted after the server's cancel");
        check(e2e::watchUntil([&] { return !s.sim.received("Connected").empty(); }, 10000),
              "no Connected after the route response");
        // The id from ksSRqRouteGet stayed valid through the treatment and the cancel, and now
        // yields the final answer.
        ksRET rc = ksGetReply(route, buf, sizeof buf);
        check(rc == 1, "the route request gave " + std::to_string(rc));
        check(std::string(buf).find("6000") != std::string::npos,
              "route answer \"" + std::string(buf) + "\"");
        // The message is built even when the check passes, so the inner test avoids reading
        // element 0 of an empty list.
        check(s.sim.scriptErrors().empty(),
              "script: " + (s.sim.scriptErrors().empty() ? "" : s.sim.scriptErrors()[0]));

        // The sequence is over: another may start, and an abort ends it.
        check(ksSRqRouteAbort(0, port) == 0 && ksGetLastPortError(port, ksET_NUMBER) == -1,
              "RouteAbort without a route was not refused");
        check(ksSRqRouteDone(0, port) == 0, "RouteDone did not return 0");
    }));
}

TEST(Routing, WaitOnTheRouteStopsForATreatmentAndAbortSendsConnected) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        // The script goes from the treatment straight to Connected, with no cancel or response
        // between them, as the test ends the route itself.
        s.sim.setRouteScript(zsim::RouteScript().treat("PlayAnnouncement").expectConnected());
        const ksPORT port = 6;
        openWithCall(s, port);
        char buf[64];
        ksRQ route = ksSRqRouteStart(0, port, "RP9");
        check(route != 0, "RouteStart refused");
        // The treatment ends the wait long before the ten-second time-out.
        auto t0 = std::chrono::steady_clock::now();
        // The code -11 says the wait was interrupted, not that the route ended: the treatment is
        // still there to be fetched by ksGetRequest.
        check(ksGetReply(route, buf, sizeof buf) == -11, "the route wait did not stop with -11");
        // The limit is 9 s against a time-out of 10 s, so a wait that ran its full length cannot
        // pass.
        check(std::chrono::steady_clock::now() - t0 < 9s, "the route wait ran to its time-out");
        ksRQ treat = ksGetRequest(port, buf, sizeof buf);
        check(treat != 0 && std::string(buf).find("PlayAnnouncement") != std::string::npos, "no treatment");
        ksRQ abort = ksSRqRouteAbort(0, port);
        check(abort != 0, "RouteAbort refused");
        check(s.sim.waitForRequest("Connected", 10s).has_value(), "no Connected after the abort");
        // After the abort the port gives the same -1 as one that never had a route.
        check(ksGetRequest(port, buf, sizeof buf) == 0 && ksGetLastPortError(port, ksET_NUMBER) == -1,
              "the aborted route still takes treatments");
        // Acceptance is enough here; the answer to this last request is not awaited.
        check(ksSRqRouteGet(0, port, "RP10") != 0, "a new route after the abort was refused");
    }));
}

// Outbound dial-out end to end: the registration answer, offers taken
// oldest first, the accepted offer's DialOutInit on the server that offered
// it, and the outbound call's CallEstablished, DialOutError and Failure.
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

const e2e::IniLines kIni = {"log_file_name=kestova", "time_recon_zr=200"};

void expectPassed(const e2e::Outcome& o) {
    if (o.kind != e2e::Outcome::Failed && o.kind != e2e::Outcome::Exited)
        std::filesystem::remove_all(o.dir);
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
}

std::string reply(ksRQ rq, ksRET* rc) {
    char buf[256];
    *rc = ksGetReply(rq, buf, sizeof buf);
    return buf;
}

} // namespace

TEST(DialOut, RegistrationOffersOldestFirstInitAndOutcomes) {
    expectPassed(e2e::runScenario(kIni, [] {
        zsim::Simulator sim;
        zsim::ListenerId a = sim.addListener();
        zsim::ListenerId b = sim.addListener();
        zsim::LoginAnswer login;
        login.options.push_back({"log_file_name", "kestova"});
        login.options.push_back({"load_sharing_zerrins", sim.loadSharingList({a, b})});
        sim.setLogin(login);
        // The library marks an accepted offer's call dialing itself; an echoed
        // Dialing event could land after the driver's CallEstablished.
        sim.setCallEvents("DialOutInit", {});
        sim.start();
        check(ksInitiate("ivr_do") == 1, "ksInitiate failed");
        check(ksConnectionOpen("127.0.0.1", sim.port(a), 20000) == 1, "ksConnectionOpen did not log in");
        check(ksSetTimeout(10000) == 1, "ksSetTimeout refused");

        // The registration answer opens the offer queue (pushed here: the
        // settings layer does not keep dial_out_dns in direct mode yet).
        // The answer names a port the library knows: a call on port 0.
        check(ksSRqNoteCallStart(0, 0, "p0", "1", "2", "") != 0, "call on port 0 refused");
        auto p0 = sim.waitForRequest("NewCall", 10s);
        check(p0.has_value(), "no NewCall on port 0");
        sim.push(p0->conn, zsim::msg::dialOutRegistryResp(p0->msg.callId, "Success"));
        check(e2e::watchUntil([] { return ksSRqGetDialOutData() == 0 && ksGetLastError(ksET_NUMBER) == -13; },
                              10000),
              "no -13 from an empty, registered offer queue");

        // Two offers from the second server, taken oldest first.
        check(e2e::watchUntil([&] { return sim.connections().size() >= 2 && sim.connections()[1].loggedIn; },
                              20000),
              "the second server was not logged in");
        zsim::ConnId offering = 0;
        for (const auto& c : sim.connections())
            if (c.listener == b)
                offering = c.id;
        check(sim.push(offering, zsim::msg::dialOut("100", "5550101", "30", "R1")), "first offer not sent");
        check(sim.push(offering, zsim::msg::dialOut("200", "5550102", "40", "R2")), "second offer not sent");
        ksRQ first = 0;
        check(e2e::watchUntil([&] { return (first = ksSRqGetDialOutData()) != 0; }, 10000), "no offer taken");
        // The second offer travels in a frame of its own: wait for it too.
        ksRQ second = 0;
        check(e2e::watchUntil([&] { return (second = ksSRqGetDialOutData()) != 0; }, 10000),
              "the second offer was not taken");
        check(second != first, "the second offer repeated the first");
        check(ksSRqGetDialOutData() == 0 && ksGetLastError(ksET_NUMBER) == -13,
              "a third take did not give -13");
        ksRET rc = 0;
        std::string text = reply(first, &rc);
        check(rc == 1 && text == "DestNum=5550101 OrigNum=100 TimeToAnswer=30",
              "first offer \"" + text + "\"");
        check(reply(first, &rc) == text && rc == 1, "the offer was not kept for a second ksGetReply");
        text = reply(second, &rc);
        check(rc == 1 && text == "DestNum=5550102 OrigNum=200 TimeToAnswer=40",
              "second offer \"" + text + "\"");

        // An unknown offer is refused; the accepted one goes to the offering server.
        check(ksSRqDialOutDataInit(0, 20, 0) == 0 && ksGetLastPortError(20, ksET_NUMBER) == -7,
              "offer id 0 was not refused with -7");
        uint64_t seq = sim.nextSeq();
        ksRQ init = ksSRqDialOutDataInit(0, 20, first);
        check(init != 0,
              "DialOutInit refused, last error " + std::to_string(ksGetLastPortError(20, ksET_NUMBER)));
        auto di = sim.waitForRequest("DialOutInit", 10s, seq);
        check(di && di->msg.attr("RefID") == "R1", "the server saw no DialOutInit for R1");
        check(di->listener == b, "the DialOutInit went to a server that did not offer the call");

        // A dial-out error on the first call; its offer is then used up.
        check(e2e::watchUntil([] { return ksGetCallStatus(20) == 6; }, 10000),
              "the outbound call is not dialing");
        seq = sim.nextSeq();
        check(ksDialOutError(20, ksDO_NO_TRUNKS) == 0, "ksDialOutError failed");
        auto de = sim.waitForRequest("DialOutError", 10s, seq);
        check(de && de->msg.attr("RefID") == "R1", "no DialOutError with R1");
        check(ksDialOutError(20, ksDO_MISC) == -7, "a second ksDialOutError was not refused with -7");

        // The second offer: dialing, then established once.
        check(ksSRqDialOutDataInit(0, 21, second) != 0, "second DialOutInit refused");
        check(e2e::watchUntil([] { return ksGetCallStatus(21) == 6; }, 10000),
              "the second call is not dialing");
        seq = sim.nextSeq();
        check(ksCallEstablished(21) == 0, "ksCallEstablished failed");
        auto cs = sim.waitForRequest("CallStatus", 10s, seq);
        check(cs && cs->msg.attr("Event") == "Established", "no CallStatus Established");
        check(e2e::watchUntil([] { return ksGetCallStatus(21) == 7; }, 10000),
              "the call did not move to established");
        check(ksCallEstablished(21) == -1, "a second ksCallEstablished was not refused with -1");

        // A third offer ends in a failure report.
        check(sim.push(offering, zsim::msg::dialOut("300", "5550103", "50", "R3")), "third offer not sent");
        ksRQ third = 0;
        check(e2e::watchUntil([&] { return (third = ksSRqGetDialOutData()) != 0; }, 10000), "no third offer");
        check(ksSRqDialOutDataInit(0, 22, third) != 0, "third DialOutInit refused");
        check(e2e::watchUntil([] { return ksGetCallStatus(22) == 6; }, 10000),
              "the third call is not dialing");
        seq = sim.nextSeq();
        check(ksFailure(22, ksFAIL_NO_ANSWER) == 0, "ksFailure failed");
        auto fl = sim.waitForRequest("Failure", 10s, seq);
        check(fl && fl->msg.attr("RefID") == "R3", "no Failure with R3");

        // A new call on a port whose accepted offer was never reported drops
        // the offer's entry instead of keeping it for the life of the process.
        check(sim.push(offering, zsim::msg::dialOut("400", "5550104", "60", "R4")), "fourth offer not sent");
        ksRQ fourth = 0;
        check(e2e::watchUntil([&] { return (fourth = ksSRqGetDialOutData()) != 0; }, 10000),
              "no fourth offer");
        check(reply(fourth, &rc).find("5550104") != std::string::npos && rc == 1, "fourth offer text");
        check(ksSRqDialOutDataInit(0, 23, fourth) != 0, "fourth DialOutInit refused");
        check(ksSRqNoteCallStart(0, 23, "next", "1", "2", "") != 0, "new call on port 23 refused");
        reply(fourth, &rc);
        check(rc == -12, "the replaced call's offer is still kept: " + std::to_string(rc));

        // Reports for ports without an outbound offer send nothing.
        check(ksFailure(30, ksFAIL_BUSY) == -1, "ksFailure without a call was not refused with -1");
        seq = sim.nextSeq();
        check(ksSRqNoteCallStart(0, 31, "in", "1", "2", "") != 0, "inbound call refused");
        auto nc = sim.waitFor(
            [](const zsim::Received& r) { return r.type() == "NewCall" && r.msg.port == 31; }, 10s, seq);
        check(nc.has_value(), "no NewCall");
        sim.push(nc->conn, zsim::msg::callStatus(nc->msg.callId, "Ringing"));
        check(e2e::watchUntil([] { return ksGetCallStatus(31) == 3; }, 10000),
              "the inbound call did not ring");
        seq = sim.nextSeq();
        check(ksDialOutError(31, ksDO_NO_TRUNKS) == -7 && ksGetLastPortError(31, ksET_NUMBER) == -7,
              "ksDialOutError on an inbound call was not refused with -7");
        check(ksFailure(31, ksFAIL_BUSY) == -7, "ksFailure on an inbound call was not refused with -7");
        ksWatch(100);
        check(sim.received("DialOutError").size() == 1 && sim.received("Failure").size() == 1,
              "a refused report reached the server");
    }));
}

TEST(DialOut, NoOfferIsTakenWithoutASuccessfulRegistration) {
    expectPassed(e2e::runScenario(kIni, [] {
        zsim::Simulator sim;
        zsim::ListenerId l = sim.addListener();
        zsim::LoginAnswer login;
        login.options.push_back({"log_file_name", "kestova"});
        sim.setLogin(login);
        // The library marks an accepted offer's call dialing itself; an echoed
        // Dialing event could land after the driver's CallEstablished.
        sim.setCallEvents("DialOutInit", {});
        sim.start();
        check(ksInitiate("ivr_do") == 1, "ksInitiate failed");
        check(ksConnectionOpen("127.0.0.1", sim.port(l), 20000) == 1, "ksConnectionOpen did not log in");
        check(ksSRqNoteCallStart(0, 0, "p0", "1", "2", "") != 0, "call on port 0 refused");
        auto p0 = sim.waitForRequest("NewCall", 10s);
        check(p0.has_value(), "no NewCall on port 0");
        sim.push(p0->conn, zsim::msg::dialOutRegistryResp(p0->msg.callId, "MiscFailure"));
        auto conns = sim.connections();
        sim.push(conns[0].id, zsim::msg::dialOut("1", "2", "3", "R9"));
        ksWatch(300);
        check(ksSRqGetDialOutData() == 0 && ksGetLastError(ksET_NUMBER) == 0,
              "an unregistered take did not give 0 with the last error unchanged");
    }));
}

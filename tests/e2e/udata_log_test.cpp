// User data and the log: with log_print_udata off (pushed at login) and the log
// at its most verbose threshold, no file the library writes holds a key or value
// of a caller's user data; with it on, they appear, so the check can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kestova/kestova.h"
#include "scenario.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using e2e::check;

namespace {

constexpr ksPORT kPort = 6;

// Keys and values that appear nowhere else. The single keys asked for by
// GetKD and DelKD are always shown (SoloKey), so only their values count.
const std::vector<std::string> kSecret = {"Kq7Pin",    "V9xPin01", "Kq7Acct",   "V9xAcct02", "Kq7Card",
                                          "V9xCard03", "Kq7Xfer",  "V9xXfer04", "V9xSolo05"};

void talk(bool printUData) {
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    zsim::LoginAnswer login;
    login.options.push_back({"log_file_name", "kestova"});
    login.options.push_back({"log_print_level", "detail"});
    login.options.push_back({"log_print_udata", printUData ? "true" : "false"});
    sim.setLogin(login);
    sim.start();
    check(ksInitiate("ivr_ud") == 1, "ksInitiate failed");
    check(ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(sim.port(l)), 20000) == 1,
          "ksConnectionOpen did not log in");
    check(ksSetTimeout(10000) == 1, "ksSetTimeout refused");

    uint64_t seq = sim.nextSeq();
    check(ksSRqNoteCallStart(0, kPort, "c6", "100", "200", "") != 0, "NoteCallStart refused");
    auto nc = sim.waitForRequest("NewCall", 10s, seq);
    check(nc.has_value(), "no NewCall");
    sim.push(nc->conn, zsim::msg::callStatus(nc->msg.callId, "Established"));
    check(e2e::watchUntil([] { return ksGetCallStatus(kPort) == 7; }, 10000), "the call was not established");

    char buf[512];
    auto answer = [&](ksRQ rq, const char* what) {
        check(rq != 0, std::string(what) + " refused");
        check(ksGetReply(rq, buf, sizeof buf) == 1, std::string(what) + " not answered");
        return std::string(buf);
    };
    answer(ksSRqUDataAddKD(0, kPort, "Kq7Pin", "V9xPin01"), "AddKD");
    answer(ksSRqUDataAddKD(0, kPort, "SoloKey", "V9xSolo05"), "AddKD solo");
    answer(ksSRqUDataAddList(0, kPort, "|Kq7Acct|V9xAcct02|Kq7Card|V9xCard03"), "AddList");
    check(answer(ksSRqUDataGetKD(0, kPort, "SoloKey"), "GetKD") == "V9xSolo05", "GetKD gave a wrong value");
    check(answer(ksSRqUDataGetList(0, kPort, "|Kq7Acct|Kq7Card"), "GetList").find("V9xCard03") !=
              std::string::npos,
          "GetList lacks a value");
    check(answer(ksSRqUDataGetAll(0, kPort), "GetAll").find("V9xPin01") != std::string::npos,
          "GetAll lacks a value");
    answer(ksSRqUDataDelKD(0, kPort, "SoloKey"), "DelKD");
    seq = sim.nextSeq();
    check(ksSRqCallTransferKVList(0, kPort, "4000", "|Kq7Xfer|V9xXfer04") != 0, "transfer refused");
    check(sim.waitForRequest("OneStepXfer", 10s, seq).has_value(), "no OneStepXfer");
    ksWatch(100);
}

// Every file of the child's directory but its settings file.
std::string everythingWritten(const std::string& dir) {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        if (f.is_regular_file() && f.path().filename() != "kestova.ini")
            all += e2e::readFile(f.path().string());
    return all;
}

class UserDataLog : public ::testing::TestWithParam<bool> {};

TEST_P(UserDataLog, KeysAndValuesReachTheLogOnlyWhenAllowed) {
    const bool on = GetParam();
    e2e::Outcome o =
        e2e::runScenario({"log_file_name=kestova", "log_print_level=detail"}, [on] { talk(on); });
    ASSERT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
    const std::string written = everythingWritten(o.dir);
    ASSERT_NE(written.find("SoloKey"), std::string::npos) << "no log was written in " << o.dir;
    for (const std::string& s : kSecret) {
        if (on)
            EXPECT_NE(written.find(s), std::string::npos) << s << " never logged with log_print_udata on";
        else
            EXPECT_EQ(written.find(s), std::string::npos)
                << s << " logged with log_print_udata off in " << o.dir;
    }
    if (!HasFailure())
        std::filesystem::remove_all(o.dir);
}

INSTANTIATE_TEST_SUITE_P(Setting, UserDataLog, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

} // namespace

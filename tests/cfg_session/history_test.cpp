// The history a restored session asks for: the notifications it missed
// reach the application once, also one the server sent live between the
// restore and its reading of the history request, which the history then
// holds as well; and a missed one the history replays after a newer live
// one is not taken for a repeat.
#include "session_testing.h"

#include "kestova/cfgclient.h"

using namespace sessiontest;

namespace {

std::vector<unsigned> deletions() {
    std::vector<unsigned> numbers;
    for (auto& s : seen())
        if (s.type == CFGObjectDeleted)
            numbers.push_back(s.number);
    return numbers;
}

} // namespace

TEST_F(SessionTest, AReplayedNotificationAlreadyReceivedIsDropped) {
    csim::Simulator sim(options());
    sim.start();
    for (int dbid = 101; dbid <= 105; dbid++) {
        csim::Record dn = csim::Record::object(2);
        dn.set("DBID", std::to_string(dbid));
        dn.set("switchDBID", "3");
        dn.set("number", std::to_string(7000 + dbid));
        sim.world().put(dn);
    }
    cfg_connection_handler* h = make(sim, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    CfgErrorCode code = 0;
    ASSERT_GT(ConfRegisterObjectType(h->get_session_handle(), CFGDN, 0, &code), 0);
    ASSERT_TRUE(pump([] { return count_seen(CFGRegistered) == 1; }));
    std::vector<unsigned> live;
    for (int dbid = 101; dbid <= 103; dbid++)
        live.push_back(sim.objectDeleted(CFGDN, dbid));
    ASSERT_TRUE(pump([] { return deletions().size() == 3; }));
    EXPECT_EQ(live, deletions());

    sim.drop(csim::DropMode::Reset);
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_DISCONNECTED; }));
    // Missed while away.
    unsigned missed = sim.objectDeleted(CFGDN, 104);
    sim.restore();
    // Made after the restore and before the server reads the history
    // request: sent live, and in the history as well.
    unsigned raced = 0;
    sim.addRule(
        41, csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message> normal) {
            raced = sim.objectDeleted(CFGDN, 105);
            csim::Message replay =
                csim::Reply(16).i(10, CFGDN).i(12, 105).i(21, (int32_t)raced).i(26, 0).i(52, 1).message();
            normal.insert(normal.end() - 1, replay);
            return normal;
        }));
    g_lines.clear();
    cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
    cfg_lib_manager::instance()->set_print_function(capture);
    h->set_flag(CHF_RESTORESESSION);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([] { return count_seen(CFGEndHistoryLog) == 1; }));
    ASSERT_NE(0u, raced);
    // Each once: the live one first, then what the history replays.
    live.push_back(raced);
    live.push_back(missed);
    EXPECT_EQ(live, deletions());
    EXPECT_TRUE(has_line("[CFGLIB]:Notification " + std::to_string(raced) + " on socket " +
                         std::to_string(h->get_session_handle()) +
                         " was received already; its replay is dropped\n"));
    // Once the history has ended, numbers are taken as they come.
    EXPECT_EQ(raced, h->get_event_number());
    cfg_lib_manager::instance()->set_print_function(nullptr);
}

// Losses and failures handled as such: a synchronous open whose start-up
// read fails fails with its cause, a restore whose last step finds the
// connection gone leaves the session restorable, and a clean-up asked for
// from inside the application's event function waits for the library to
// return.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "cfg/client/cfg_lib_manager.h"
#include "confopen_testing.h"
#include "kestova/cfgclient.h"
#include "kestova/conn_api.h"

namespace {

using namespace confopentest;

using Losses = ConfTest;

} // namespace

// The start-up read (the session's own application and the servers') is part
// of the open: refused by the server, cut by a reset, ended by the server's
// own Disconnected or left unanswered, the open fails with that cause and
// leaves no session.
TEST_F(Losses, ASynchronousOpenFailsWithTheCauseOfItsStartupRead) {
    struct Case {
        const char* name;
        CfgErrorCode code;
        int tmout;
    };
    const Case cases[] = {
        {"error 6", 6, 0},
        {"reset", CFGConnReadError, 0},
        {"disconnected", CFGForcedDisconnect, 0},
        {"silence", CFGServerNotFound, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Servers s;
        const int before = open_descriptors();
        csim::Simulator& a = s.a;
        if (c.code == 6)
            a.addRule(10, csim::Rule::error(6));
        else if (c.code == CFGConnReadError)
            a.addRule(10, csim::Rule::reset());
        else if (c.code == CFGForcedDisconnect)
            a.addRule(10, csim::Rule::custom([&a](const csim::Exchange&, std::vector<csim::Message>) {
                          a.disconnectClients(CFGForcedDisconnect);
                          return std::vector<csim::Message>{};
                      }));
        else
            a.addRule(10, csim::Rule::never());
        CfgErrorCode code = 0;
        EXPECT_EQ(-1, open(a, &code, c.tmout));
        EXPECT_EQ(c.code, code);
        EXPECT_TRUE(a.waitForRequest(10, 2s).has_value()); // it did get that far
        // Nothing is left of it.
        EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
        EXPECT_TRUE(descriptors_back_to(before)) << open_descriptors() << " against " << before;
        ConfCleanup();
    }
}

// A restore whose registration is answered and whose last step (asking for
// the missed notifications) finds the connection reset fails with 21 and
// leaves the session closed and restorable: a later restore takes it up with
// the notification number it had. A session opened asynchronously (the
// restore brings it back asynchronous) and one opened synchronously alike.
TEST_F(Losses, ARestoreCutAfterItsAnswerLeavesTheSessionRestorable) {
    for (CfgCallMode mode : {CFGAsync, CFGSync}) {
        SCOPED_TRACE(mode);
        g_seen.clear();
        Servers s;
        CfgErrorCode code = 0;
        int h;
        if (mode == CFGAsync) {
            ConfSetAsyncConnection();
            std::string port = std::to_string(s.a.port());
            char host[] = "127.0.0.1", app[] = "app", user[] = "ann", password[] = "pw";
            h = ConfOpenServerEx(host, port.data(), 4, app, nullptr, user, password, &code);
            ASSERT_GE(h, 0) << code;
            ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
            ASSERT_TRUE(pump([] { return count_seen(CFGClientRegistered) == 1; }));
        } else {
            h = open(s.a, &code);
            ASSERT_GE(h, 0) << code;
            ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
        }
        // A notification gives the session a number to restore from; then
        // the server goes.
        ASSERT_NE(0u, s.a.dbDisconnected());
        ASSERT_TRUE(pump([] { return count_seen(CFGDBDisconnected) == 1; }));
        s.a.drop(csim::DropMode::Close);
        ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 1; }));
        const unsigned long number = ConfGetUnsolicitedEventNumberEx(h);
        ASSERT_NE(0u, number);
        s.a.restore();
        // The server answers the restore, then resets the connection. The
        // reset reaches the client between its read of the answer and its
        // next write (refused: 21), or with the answer (the read fails: 22),
        // or after the write (which goes out; the loss shows on the next
        // read). The restore is tried again until the write is the one
        // refused, the reset coming later after a 22 and sooner after a
        // write that went out (a slow client, under an emulator, reads the
        // answer and the reset together); the session is closed after each
        // try, and the rotation takes it to either server.
        int previous = h;
        int tries = 0, late_ms = 0;
        for (code = 0; code != CFGConnWriteError && tries < 40; tries++) {
            for (csim::Simulator* sim : {&s.a, &s.b}) {
                sim->clearRules();
                sim->addRule(40, csim::Rule().then(csim::Rule::ResetAfter, late_ms));
            }
            code = 0;
            int got = ConfRestoreSession(previous, &code);
            if (got == -1) {
                ASSERT_TRUE(code == CFGConnWriteError || code == CFGConnReadError) << code;
                if (code == CFGConnReadError)
                    late_ms = late_ms ? std::min(2 * late_ms, 200) : 1;
                continue;
            }
            late_ms /= 2;
            ASSERT_TRUE(pump(
                [&] { return !cfg_lib_manager::instance()->get_connection_manager().get_handler(got); }));
            previous = got;
        }
        ASSERT_EQ((CfgErrorCode)CFGConnWriteError, code) << tries << " tries";
        for (csim::Simulator* sim : {&s.a, &s.b})
            sim->clearRules();
        // Closed, not gone: restored by the next restore, from its number.
        EXPECT_EQ(number, ConfGetUnsolicitedEventNumberEx(previous));
        uint64_t marks[] = {s.a.lastSeq(), s.b.lastSeq()};
        int h2 = ConfRestoreSession(previous, &code);
        EXPECT_GE(h2, 0) << code;
        if (h2 < 0) { // the next variation still tells
            ConfCleanup();
            continue;
        }
        // The rotation may have taken it to the backup.
        char host[1000], port[1000];
        ASSERT_EQ(1, ConfGetFirstConnectionInfo(h2, host, port));
        bool backup = std::to_string(s.b.port()) == port;
        auto history = (backup ? s.b : s.a).waitForRequest(41, 2s, marks[backup]);
        ASSERT_TRUE(history.has_value());
        EXPECT_EQ((int32_t)number, history->d.getInt(21).value_or(-1));
        EXPECT_EQ(mode, cfg_lib_manager::instance()->get_connection_manager().get_call_mode(h2));
        ConfCleanup();
    }
}

// ConfCleanup from inside the application's event function, run by the
// session's input (asynchronous), by its loss, or by a synchronous call's
// wait, is done once that input or call has returned: nothing of the
// sessions is used after it, and every socket is closed.
TEST_F(Losses, ACleanUpFromTheEventFunctionWaitsForTheLibraryToReturn) {
    struct Case {
        const char* name;
        int on; // the event type whose arrival cleans up
    };
    const Case cases[] = {{"notification", CFGDBDisconnected},
                          {"loss", CFGServerDisconnected},
                          {"synchronous wait", CFGDBConnected}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        Servers s;
        const int before = open_descriptors();
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        int cleaned = 0;
        g_also = [&](CfgEvent* e) {
            if (e->cfgEventType == c.on) {
                ConfCleanup();
                cleaned++;
            }
        };
        if (c.on == CFGDBConnected) {
            ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
            // A notification comes while the call waits for its answer.
            s.a.addRule(38, csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message> normal) {
                            s.a.dbConnected();
                            return normal;
                        }));
            ConfGetOperationalMode(h, &code);
        } else {
            go_async(h);
            if (c.on == CFGDBDisconnected)
                s.a.dbDisconnected();
            else
                s.a.drop(s.a.lastConnection(), csim::DropMode::Reset);
            ASSERT_TRUE(pump([&] { return cleaned == 1; }));
        }
        EXPECT_EQ(1, cleaned);
        g_also = nullptr;
        // The manager was cleaned up: no session is left.
        char host[1000], port[1000];
        EXPECT_EQ(-1, ConfGetFirstConnectionInfo(h, host, port));
        EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
        EXPECT_TRUE(descriptors_back_to(before)) << open_descriptors() << " against " << before;
    }
}

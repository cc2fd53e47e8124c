// The Conf interface end to end against a primary and a backup simulator
// sharing one database: sessions opened synchronously and asynchronously,
// objects read and compared with the simulator's records, notifications
// reaching the application's event function through ConfDispatch on the
// connection library's loop, a close from inside that function, the loss of
// the primary and the reopen on the backup, and the request checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "confopen_testing.h"
#include "csim/simulator.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"
#include "kestova/conn_api.h"

namespace {

using namespace confopentest;

// Every test here starts with an empty event record and a started connection library, and leaves
// no session behind, so counts such as count_seen(...) == 1 are absolute. The helpers open
// sessions from a simulator's endpoint, read objects into plain vectors and compare them with the
// simulator's records. A test that stops at a failed ASSERT can leave a session open; TearDown
// closes it.
class ConfOpen : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument makes setenv replace a value already in the environment, so the tests
        // do not depend on the shell they run from.
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        g_seen.clear();
        g_also = nullptr;
        ASSERT_EQ(0, conn_startup());
    }
    void TearDown() override {
        // The function a test puts here captures that test's locals by reference. They are gone by
        // now, so it is dropped before ConfCleanup, where a late event could still call it.
        g_also = nullptr;
        // Sessions hold connections of the connection library, so they go before conn_cleanup ends
        // it.
        ConfCleanup();
        conn_cleanup();
    }

    // With previous at -1 a new session is opened; with the handle of a lost session the open
    // tries to restore that one. The tree is freed whatever the outcome, so the caller has only
    // the handle and the code to look at.
    int open(const csim::Simulator& s, CfgErrorCode* code, int previous = -1, int tmout = 0) {
        XKVList* t = endpoint(s, tmout);
        int h = ConfOpenServerX(previous, t, code);
        XKVListFree(t);
        return h;
    }

    // The objects of a type and filter, synchronously; empty on failure.
    static std::vector<void*> read(int server, int type, TKVList* filter, CfgErrorCode* code) {
        // The records outlive the list: only their pointers are copied out, and the list is
        // deleted before returning. The caller owns each record and frees it with ConfFreeObject
        // under the same type, as expect_records does. An empty result means either a failure or
        // no match, and only the code tells which.
        LIST* list = ListCreate();
        std::vector<void*> out;
        if (ConfGetObjectInfo(server, type, filter, code, list) == 1)
            for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
                out.push_back(n->pObject);
        else
            EXPECT_EQ(0u, list->nObjectsCount);
        ListDelete(list);
        return out;
    }

    // Every record equals the simulator's, in order; the records are freed.
    static void expect_records(int type, std::vector<void*> got, const std::vector<csim::Record>& want) {
        // The sizes must agree before the loop, which indexes want by the positions of got. A
        // failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_EQ(want.size(), got.size()) << "object type " << type;
        for (size_t i = 0; i < got.size(); i++) {
            // The simulator's record is written as text and unpacked by the library, so that both
            // sides of the comparison are library structures of the same type. The type and delta
            // variables are passed by address and therefore set anew for each record.
            std::string text = csim::encodeRecord(want[i], csim::Enc::Named);
            int t = type, delta = 0;
            void* expected = UnpackCfgObjectFromString(text.c_str(), &t, &delta);
            ASSERT_NE(nullptr, expected) << text;
            EXPECT_EQ(0, ConfCompareObject(type, got[i], expected)) << want[i].describe();
            ConfFreeObject(type, expected, 0);
        }
        for (void* r : got)
            ConfFreeObject(type, r, 0);
    }

    // The caller frees the list with TKVListFree. Values are given as text even for numeric keys,
    // as in "dbid" with "5".
    static TKVList* filter(const char* key, const char* value) {
        TKVList* f = TKVListCreate();
        TKVListAddString(f, key, value);
        return f;
    }

    // Asynchronous from here, with the application's function and
    // ConfDispatch on the loop.
    static void on_loop(int h) {
        ConfSetCallMode(h, CFGAsync);
        ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
        ASSERT_EQ(0, conn_set_input_handler(h, ConfDispatch));
    }

    // Waits up to two seconds for a request with this id that came after the sequence number
    // given. Callers take lastSeq() just before they act, so that a request from an earlier
    // session on the same simulator does not count.
    static bool registration_after(csim::Simulator& sim, uint32_t id, uint64_t after) {
        return sim.waitForRequest(id, 2s, after).has_value();
    }

    // Gives the port of the endpoint the session is on as a number to compare with a simulator's
    // port(), or -1 when the handle has no connection information.
    static int current_port(int h) {
        char host[1000], port[1000];
        return ConfGetFirstConnectionInfo(h, host, port) == 1 ? atoi(port) : -1;
    }
};

// A self-signed certificate for a simulator that demands TLS; the client
// here loads no security module, so it never gets as far as using it.
struct SelfSigned {
    // The paths stay empty and ok stays false when the directory cannot be made; ok turns true
    // only when the openssl command exits with 0. A test checks ok before it uses the paths.
    std::string dir, cert, key;
    bool ok = false;
    SelfSigned() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, and dir is taken from it only after the call.
        char tmpl[] = "/tmp/kestova-confopen-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        ok = system(cmd.c_str()) == 0;
    }
    // The files go first, because rmdir removes only an empty directory. After a constructor that
    // returned early the paths are empty, and the three calls fail without removing anything.
    ~SelfSigned() {
        unlink(cert.c_str());
        unlink(key.c_str());
        rmdir(dir.c_str());
    }
};

// Measured on the steady clock, so that a change of the system time during a test cannot stretch
// or shrink the interval.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST_F(ConfOpen, SynchronousOpenReadsTheApplicationItsIvrPortsAndDnsAndLearnsTheBackup) {
    Servers s;
    // Starts at a value other than 0, so the check after the open proves that success writes 0
    // rather than leaving the variable alone.
    CfgErrorCode code = 99;
    // The tree is built here instead of through open(), which would free it before the defaults
    // written into it could be read.
    XKVList* t = endpoint(s.a);
    int h = ConfOpenServerX(-1, t, &code);
    ASSERT_GE(h, 0) << code;
    EXPECT_EQ(0u, code);
    // The caller's tree got the protocol defaults.
    EXPECT_STREQ("addp", XKVListGetStringValue(t, "protocol", nullptr));
    XKVListFree(t);

    TKVList* f = filter("name", "app");
    expect_records(9, read(h, 9, f, &code), {s.app});
    TKVListFree(f);
    f = filter("dbid", "5");
    expect_records(33, read(h, 33, f, &code), {s.ivr});
    TKVListFree(f);
    // One filter serves two reads, of the ports and of the DNs: a request leaves the caller's
    // filter intact, and the caller frees it afterwards.
    f = filter("ivr_dbid", "5");
    expect_records(32, read(h, 32, f, &code), s.ports);
    expect_records(2, read(h, 2, f, &code), s.dns);
    TKVListFree(f);
    // No object of the type: 1, the list left as it was.
    f = filter("name", "nobody");
    // An empty vector alone could also be a failure; the code of 0 on the next line shows that the
    // request succeeded and found nothing.
    EXPECT_TRUE(read(h, 9, f, &code).empty());
    EXPECT_EQ(0u, code);
    TKVListFree(f);

    char host[1000], port[1000];
    ASSERT_EQ(1, ConfGetFirstConnectionInfo(h, host, port));
    EXPECT_EQ(std::to_string(s.a.port()), port);
    // The open was given the primary's endpoint only. The address after it is the backup's, which
    // the session learned from the server.
    ASSERT_EQ(1, ConfGetNextConnectionInfo(h, host, port));
    EXPECT_STREQ("127.0.0.1", host);
    EXPECT_EQ(std::to_string(s.b.port()), port);
    EXPECT_EQ(-1, ConfGetNextConnectionInfo(h + 1000, host, port));

    // The look-ups see the real session's server.
    EXPECT_NE(nullptr, ConfGetServerVersion(h));
    EXPECT_STRNE("", ConfGetServerSchemaVersion(h));
    EXPECT_EQ(nullptr, ConfGetServerVersion(h + 1000));

    EXPECT_EQ(1, ConfCloseServer(h));
    // The first close removed the session, so the same handle is now unknown and a second close
    // fails instead of touching anything.
    EXPECT_EQ(-1, ConfCloseServer(h));
    // Cleared so that the code checked below can only come from this request.
    code = 0;
    EXPECT_EQ(-1, ConfGetObjectInfo(h, 9, nullptr, &code, nullptr));
    EXPECT_EQ((CfgErrorCode)CFGServerNotFound, code);
}

TEST_F(ConfOpen, TheLookUpsDescribeTheServerOfAnOpenSession) {
    // Up to protocol 362 the version record's text, above it the schema version.
    const std::pair<uint32_t, const char*> cases[] = {{362, "8.1.400.12"}, {363, "8.5.000.01"}};
    for (auto [protocol, expected] : cases) {
        SCOPED_TRACE(protocol);
        Servers s(protocol);
        // The versions are put into the database before the open, because the look-ups answer from
        // what the session learned while opening.
        s.world->with([](csim::Database& db) {
            db.version.major = 8;
            db.version.text = "8.1.400.12";
            db.schemaVersion = "8.5.000.01";
        });
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        CfgServerVersion* v = ConfGetServerVersion(h);
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(8, (int)v->majorVersion);
        EXPECT_STREQ("8.1.400.12", v->szVersion);
        EXPECT_NE(nullptr, ConfGetServerHostID(h));
        EXPECT_STREQ(expected, ConfGetServerSchemaVersion(h));
        // No session, or a closed one.
        EXPECT_EQ(nullptr, ConfGetServerVersion(h + 1000));
        EXPECT_EQ(nullptr, ConfGetServerHostID(-1));
        EXPECT_STREQ("", ConfGetServerSchemaVersion(h + 1000));
        s.a.drop(csim::DropMode::Close);
        ASSERT_EQ(1, ConfSetCallMode(h, CFGAsync));
        // No event function is set in this test, so there is no disconnect event to count. The
        // wait runs the loop and polls the look-up itself until it gives null.
        ASSERT_TRUE(pump([&] { return ConfGetServerVersion(h) == nullptr; }));
        EXPECT_STREQ("", ConfGetServerSchemaVersion(h));
        // Each round has its own servers; the sessions of this one are released before its
        // simulators go out of scope.
        ConfCleanup();
    }
}

TEST_F(ConfOpen, EndpointTextsAreCopiedWithinTheirCaps) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    // Guard bytes after the caps stay untouched.
    char host[CFG_HOST_BUFFER + 8], port[CFG_PORT_BUFFER + 8];
    // Both buffers are eight bytes longer than their caps and filled with 'x'. A copy that pads or
    // writes beyond the cap changes one of the last eight bytes, which the two loops below check.
    memset(host, 'x', sizeof host);
    memset(port, 'x', sizeof port);
    ASSERT_EQ(1, ConfGetFirstConnectionInfo(h, host, port));
    EXPECT_STREQ("127.0.0.1", host);
    for (size_t i = CFG_HOST_BUFFER; i < sizeof host; i++)
        EXPECT_EQ('x', host[i]);
    for (size_t i = CFG_PORT_BUFFER; i < sizeof port; i++)
        EXPECT_EQ('x', port[i]);
    EXPECT_EQ(-1, ConfGetFirstConnectionInfo(h, nullptr, port));
}

// A failed open must return -1 with the right code and leave nothing in the connection manager.
// The table covers a refusal by the server, a server that is down, and one that never answers; the
// last two give the same code.
TEST_F(ConfOpen, FailedOpensLeaveNoSessionBehind) {
    Servers s;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        CfgErrorCode code;
        int tmout;
    };
    // Each arrange runs only after the rules are cleared and the server is restored, so a case
    // never inherits the fault of the one before. The unanswered registration is the only one that
    // needs a time-out, since nothing else would end the wait.
    const Case cases[] = {
        {"login refused", [&] { s.a.addRule(3, csim::Rule::error(CFGLoginIncorrect)); }, CFGLoginIncorrect, 0},
        {"server gone", [&] { s.a.drop(csim::DropMode::Close); }, CFGServerNotFound, 0},
        {"registration unanswered", [&] { s.a.addRule(3, csim::Rule::never()); }, CFGServerNotFound, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.a.clearRules();
        s.a.restore();
        c.arrange();
        CfgErrorCode code = 0;
        EXPECT_EQ(-1, open(s.a, &code, -1, c.tmout));
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
    }
    // An invalid endpoint fails before any socket: 20.
    XKVList* t = endpoint(s.a);
    // The port becomes "20a0", which begins with digits: a reader that stopped at the first letter
    // would take it for 20. The whole text has to be a number, otherwise the open is refused.
    XKVListDeletePair(t, "port");
    XKVListAddString(t, "port", "20a0");
    CfgErrorCode code = 0;
    EXPECT_EQ(-1, ConfOpenServerX(-1, t, &code));
    EXPECT_EQ((CfgErrorCode)CFGWrongAPIParameters, code);
    XKVListFree(t);
    EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
}

// Follows an asynchronous session from an open that returns before the registration is answered,
// through requests whose answers arrive as events, to a close made inside the event function. The
// events are delivered while pump runs the loop, so each wait names the event that ends the step.
TEST_F(ConfOpen, AsynchronousSessionDispatchesOnTheLoopAndClosesFromItsOwnFunction) {
    Servers s;
    ConfSetAsyncConnection();
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    // Only the first open is asynchronous.
    EXPECT_EQ(CFGSync, cfg_lib_manager::instance()->get_connection_manager().get_next_call_mode());
    // The open has returned a handle, but the registration's answer is delivered by the loop.
    // Setting the function and the input handler before the first pump is what lets
    // CFGClientRegistered be counted.
    ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
    ASSERT_EQ(0, conn_set_input_handler(h, ConfDispatch));
    ASSERT_TRUE(pump([] { return count_seen(CFGClientRegistered) == 1; }));

    CfgRequestID r1 = ConfRegisterObjectType(h, 2, 0, &code);
    ASSERT_GT(r1, 0);
    ASSERT_TRUE(pump([] { return count_seen(CFGRegistered) == 1; }));
    // Without a list the objects arrive as events: one CFGObjectInfo for each of the two DNs, then
    // CFGEndObjectList. Waiting for the end first makes the count of 2 below final.
    CfgRequestID r2 = ConfGetObjectInfo(h, 2, nullptr, &code, nullptr);
    EXPECT_EQ(r1 + 1, r2);
    ASSERT_TRUE(pump([] { return count_seen(CFGEndObjectList) == 1; }));
    EXPECT_EQ(2, count_seen(CFGObjectInfo));

    // A change reaches the function with its delta.
    csim::Record delta = csim::Record::delta(2);
    ASSERT_TRUE(delta.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(delta.set("deltaDN.number", "7101"));
    void* seen_delta = nullptr;
    // The event is looked at after the function has returned, so a copy is kept and later freed
    // with ConfFreeEvent. The check of seen_delta keeps a second change from overwriting the only
    // pointer to the first copy.
    g_also = [&](CfgEvent* e) {
        if (e->cfgEventType == CFGObjectInfoChanged && !seen_delta)
            seen_delta = ConfCopyEvent(e);
    };
    ASSERT_NE(0u, s.a.objectChanged(delta));
    ASSERT_TRUE(pump([&] { return seen_delta != nullptr; }));
    auto* ev = static_cast<CfgEvent*>(seen_delta);
    EXPECT_EQ(2, ev->cfgObjectType);
    ASSERT_NE(nullptr, ev->cfgObject);
    ConfFreeEvent(ev);

    // Closed from inside the function: the session lives until ConfDispatch
    // returns, then it is gone.
    bool open_inside = false;
    // Replaces the function above, whose captured seen_delta is no longer needed. ConfCloseServer
    // reports success at once, yet the manager must still hold the session here, because
    // ConfDispatch is working on it further up the stack.
    g_also = [&](CfgEvent* e) {
        if (e->cfgEventType == CFGObjectDeleted) {
            EXPECT_EQ(1, ConfCloseServer(e->cfgServer));
            open_inside = cfg_lib_manager::instance()->get_connection_manager().get_handler() != nullptr;
        }
    };
    s.a.objectDeleted(2, 102);
    ASSERT_TRUE(pump([] { return count_seen(CFGObjectDeleted) == 1; }));
    EXPECT_TRUE(open_inside);
    EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
}

// The handle of the lost session is the thread through this test: it still gives the backup's
// address, and passed as the previous handle it makes the open a restore. The restored session
// must keep its subscription and catch up on the change made while it was away.
TEST_F(ConfOpen, ALostPrimaryIsReopenedOnTheBackup) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    ASSERT_EQ(1, ConfSetCallMode(h, CFGAsync));
    ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
    ASSERT_EQ(0, conn_set_input_handler(h, ConfDispatch));
    ASSERT_GT(ConfRegisterObjectType(h, 2, 0, &code), 0);
    ASSERT_TRUE(pump([] { return count_seen(CFGRegistered) == 1; }));

    s.a.drop(csim::DropMode::Close);
    ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 1; }));
    EXPECT_EQ(-1, ConfCloseServer(h)); // closed already
    // A change made while the session is away reaches it through the history.
    csim::Record missed = csim::Record::delta(2);
    ASSERT_TRUE(missed.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(missed.set("deltaDN.number", "7200"));
    // The change is made through the backup while the client has no connection. Both simulators
    // share one database, so it enters the history that the restored session asks for.
    ASSERT_NE(0u, s.b.objectChanged(missed));
    char host[1000], port[1000];
    ASSERT_EQ(1, ConfGetNextConnectionInfo(h, host, port));
    ASSERT_EQ(std::to_string(s.b.port()), port);
    XKVList* t = endpoint(s.b);
    // The host is replaced by the one the client learned from the primary, so the reopen relies on
    // the session's own knowledge of the backup; the port was already found equal above.
    XKVListDeletePair(t, "host");
    XKVListAddString(t, "host", host);
    int h2 = ConfOpenServerX(h, t, &code);
    XKVListFree(t);
    ASSERT_GE(h2, 0) << code;
    // The backup restored the session rather than registering a new one.
    EXPECT_TRUE(s.b.waitForRequest(40, 2s).has_value());
    EXPECT_FALSE(s.b.waitForRequest(3, 10ms).has_value());
    ASSERT_EQ(1, ConfSetCallMode(h2, CFGAsync));
    // The dispatch function is not set again. The events counted below still arrive, which shows
    // that the restored session took it over from the lost one.
    ASSERT_EQ(0, conn_set_input_handler(h2, ConfDispatch));
    // The history since the session's last notification is asked for, and
    // the restored subscription carries the backup's changes.
    EXPECT_TRUE(s.b.waitForRequest(41, 2s).has_value());
    ASSERT_TRUE(pump([] { return count_seen(CFGObjectInfoChanged) == 1; }));
    csim::Record delta = csim::Record::delta(2);
    ASSERT_TRUE(delta.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(delta.set("deltaDN.number", "7201"));
    ASSERT_NE(0u, s.b.objectChanged(delta));
    ASSERT_TRUE(pump([] { return count_seen(CFGObjectInfoChanged) == 2; }));
    EXPECT_EQ(1, ConfCloseServer(h2));
}

// The first reopen fails with CFGHistoryLogExpired and marks the closed session. That mark makes
// the second open, called with the same handle, register a new session, so a caller can simply try
// again.
TEST_F(ConfOpen, ASessionTheBackupCannotRestoreIsOpenedAfresh) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    ASSERT_EQ(1, ConfSetCallMode(h, CFGAsync));
    ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
    s.a.drop(csim::DropMode::Close);
    ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 1; }));
    // The servers forget the session while it is away.
    s.world->with([](csim::Database& db) { db.sessions.clear(); });
    EXPECT_EQ(-1, open(s.b, &code, h));
    EXPECT_EQ((CfgErrorCode)CFGHistoryLogExpired, code);
    // The closed session stays, marked as one that cannot be restored.
    cfg_connection_handler* closed = cfg_lib_manager::instance()->get_connection_manager().get_closed_handler(h);
    ASSERT_NE(nullptr, closed);
    EXPECT_TRUE(closed->get_flag(CHF_CANNOTRESTORE));
    // Taken after the failed reopen, so that its restore request is not mistaken for one sent by
    // the second open.
    uint64_t before = s.b.lastSeq();
    int h2 = open(s.b, &code, h);
    ASSERT_GE(h2, 0) << code;
    // A registration, not a restore.
    EXPECT_TRUE(s.b.waitForRequest(3, 2s, before).has_value());
    EXPECT_FALSE(s.b.waitForRequest(40, 10ms, before).has_value());
    EXPECT_EQ(1, ConfCloseServer(h2));
}

// Checks both sides of each protocol limit: the route table is refused at 364 and sent at 365, the
// password change refused at 359 and sent at 360. A refused request must fail on the client, with
// nothing reaching the server.
TEST_F(ConfOpen, RequestsAreCheckedAgainstTheServersTypesAndProtocol) {
    struct Case {
        uint32_t protocol;
        const char* what;
        std::function<CfgRequestID(int, CfgErrorCode*)> call;
        bool refused;
    };
    const Case cases[] = {
        {379, "type above the highest", [](int h, CfgErrorCode* c) {
             // The limit is read from the open session, so max + 1 is the first type above
             // whatever the server reported.
             int max = cfg_lib_manager::instance()->get_connection_manager().get_handler(h)
                           ->get_server_schema().server_max_object_type;
             return ConfGetObjectInfo(h, max + 1, nullptr, c, nullptr);
         }, true},
        {379, "type 0 is sent", [](int h, CfgErrorCode* c) { return ConfGetObjectCount(h, 0, nullptr, c); }, false},
        {364, "route table at 364", [](int h, CfgErrorCode* c) { return ConfGetRouteTable(h, c); }, true},
        {365, "route table at 365", [](int h, CfgErrorCode* c) { return ConfGetRouteTable(h, c); }, false},
        {359, "password change at 359",
         [](int h, CfgErrorCode* c) { return ConfChangePassword(h, (char*)"ann", (char*)"pw", (char*)"pw2", c); },
         true},
        {360, "password change at 360",
         [](int h, CfgErrorCode* c) { return ConfChangePassword(h, (char*)"ann", (char*)"pw", (char*)"pw2", c); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Servers s(c.protocol);
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        // In asynchronous mode a call returns its request id without waiting for the answer, so
        // the cases test only whether the request is sent, not what the server makes of it.
        ASSERT_EQ(1, ConfSetCallMode(h, CFGAsync));
        uint64_t before = s.a.lastSeq();
        code = 0;
        CfgRequestID r = c.call(h, &code);
        if (c.refused) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ((CfgErrorCode)CFGUnsupportedObject, code);
            // That nothing was sent can only be shown by waiting, so this wait always lasts its
            // full 50 ms; the accepted case below ends as soon as the request is seen, within two
            // seconds.
            EXPECT_FALSE(s.a.waitFor([](const csim::Exchange& e) { return e.dir == csim::Exchange::In; }, 50ms,
                                     before));
        } else {
            EXPECT_GT(r, 0);
            EXPECT_TRUE(s.a.waitFor([](const csim::Exchange& e) { return e.dir == csim::Exchange::In; }, 2s,
                                    before));
        }
        ConfCleanup();
    }
}

TEST_F(ConfOpen, SynchronousRefusalsLeaveTheCallersArgumentsAlone) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;

    // Not offered, whatever the session.
    EXPECT_EQ(-1, ConfGetExtObjectInfo(h, 9, nullptr, &code, nullptr));
    EXPECT_EQ((CfgErrorCode)CFGUnknownMessage, code);
    EXPECT_EQ(-1, ConfReadServer(h, (char*)"app", &code));
    EXPECT_EQ((CfgErrorCode)CFGUnknownMessage, code);

    // An add the server refuses keeps the caller's record.
    s.a.addRule(7, csim::Rule::error(CFGUniquenessViolation, "Name is not unique"));
    csim::Record dn = object(2, {{"switchDBID", "3"}, {"number", "7001"}, {"type", "1"}});
    int t = 2, delta = 0;
    void* record = UnpackCfgObjectFromString(csim::encodeRecord(dn, csim::Enc::Named).c_str(), &t, &delta);
    ASSERT_NE(nullptr, record);
    // The add takes the address of the caller's pointer and may replace it. The old value is
    // remembered to prove that a refusal leaves the pointer as it was.
    void* mine = record;
    EXPECT_EQ(-1, ConfAddObject(h, 2, &record, &code));
    EXPECT_EQ((CfgErrorCode)CFGUniquenessViolation, code);
    EXPECT_EQ(mine, record);
    EXPECT_STREQ("Name is not unique", ConfGetLastErrorMessage());
    // An accepted one replaces it with the stored copy.
    s.a.clearRules();
    ASSERT_EQ(1, ConfAddObject(h, 2, &record, &code)) << code;
    ASSERT_NE(nullptr, record);
    EXPECT_NE(0, ConfGetIntProperty(2, 2, 34, record));
    ConfFreeObject(2, record, 0);

    // An error after records in one answer: -1, nothing appended.
    s.a.addRule(10, csim::Rule::custom([](const csim::Exchange&, std::vector<csim::Message> normal) {
        // The error goes in before the last message and carries the request id of the first, so it
        // belongs to the same request: records and end become records, error, end. The empty list
        // below shows that records already received are not handed over when the request fails.
        normal.insert(normal.end() - 1, csim::errorReply(normal.front().getInt(2).value_or(0), CFGDBError));
        return normal;
    }));
    LIST* list = ListCreate();
    EXPECT_EQ(-1, ConfGetObjectInfo(h, 2, nullptr, &code, list));
    EXPECT_EQ((CfgErrorCode)CFGDBError, code);
    EXPECT_EQ(0u, list->nObjectsCount);
    ListDelete(list);
}

TEST_F(ConfOpen, AnAnswerAfterASynchronousTimeOutIsDropped) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code, -1, 1);
    ASSERT_GE(h, 0) << code;
    // The session's time-out is one second and the answer comes after 1.5 seconds, so the request
    // has already failed when its answer arrives.
    s.a.addRule(10, csim::Rule().delay(1500));
    LIST* list = ListCreate();
    EXPECT_EQ(-1, ConfGetObjectInfo(h, 2, nullptr, &code, list));
    EXPECT_EQ((CfgErrorCode)CFGServerNotFound, code);
    EXPECT_EQ(0u, list->nObjectsCount);
    ListDelete(list);
    // The late answer arrives while the next request waits.
    s.a.clearRules();
    ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
    // The late DN records must not be taken for this answer: the count is 2, while the old
    // request's CFGEndObjectList goes to the application's function, where the wait below finds
    // it.
    EXPECT_EQ(2, ConfGetObjectCount(h, 2, nullptr, &code)) << code;
    ASSERT_TRUE(pump([] { return count_seen(CFGEndObjectList) >= 1; }, 3000));
}

TEST_F(ConfOpen, ANewPasswordGoesToOneOpenOnly) {
    Servers s;
    ConfSetNewPassword((char*)"newpw");
    std::string port = std::to_string(s.a.port());
    CfgErrorCode code = 0;
    // The new password is set once, before the loop. The first open must use it up and send
    // request 103; the second must send the plain registration 3.
    for (int i = 0; i < 2; i++) {
        uint64_t before = s.a.lastSeq();
        int h = ConfOpenServerEx((char*)"127.0.0.1", (char*)port.c_str(), 4, (char*)"app", nullptr, (char*)"ann",
                                 (char*)"pw", &code);
        ASSERT_GE(h, 0) << code;
        // Either id ends the wait, so a wrong kind of registration shows as a failed comparison
        // with the line received, not as a time-out.
        auto reg = s.a.waitFor([](const csim::Exchange& e) {
            return e.dir == csim::Exchange::In && (e.id() == 3 || e.id() == 103);
        }, 2s, before);
        ASSERT_TRUE(reg.has_value());
        // The second registration carries no new password.
        EXPECT_EQ(i == 0 ? 103u : 3u, reg->id()) << reg->line;
        EXPECT_EQ(1, ConfCloseServer(h));
    }
}

TEST_F(ConfOpen, AnUnsecuredClientRefusedGetsTheCodeAndLeavesNoSession) {
    // Declared before the servers, so it is destroyed after them and the certificate files exist
    // for as long as a simulator may read them.
    SelfSigned tls;
    ASSERT_TRUE(tls.ok);
    Servers s(379, [&](csim::Options& o) {
        o.handshake = csim::Handshake::DemandTls;
        o.certFile = tls.cert;
        o.keyFile = tls.key;
    });
    std::string port = std::to_string(s.a.port());
    struct Refusal {
        const char* what;
        csim::Handshake handshake;
        CfgErrorCode code;
    };
    // The server refuses a registration in the clear; or it demands TLS,
    // which cannot start here (no security module is configured), so the
    // registration is never written.
    const Refusal refusals[] = {
        {"registration refused in the clear", csim::Handshake::Normal, CFGUnsecureConnectionDenied},
        {"TLS demanded, no security module", csim::Handshake::DemandTls, CFGConnWriteError},
    };
    // Every opener releases its failed session once: a second release or
    // none shows under ASan.
    struct Opener {
        const char* what;
        std::function<int(CfgErrorCode*)> open;
    };
    // Each opener is run against both refusals, eight opens in all, because each has its own way
    // out on failure.
    const Opener openers[] = {
        {"ConfOpenServerX", [&](CfgErrorCode* c) { return open(s.a, c); }},
        {"ConfOpenServerX with a time-out", [&](CfgErrorCode* c) { return open(s.a, c, -1, 2); }},
        {"ConfOpenServerEx", [&](CfgErrorCode* c) {
             return ConfOpenServerEx((char*)"127.0.0.1", (char*)port.c_str(), 4, (char*)"app", nullptr,
                                     (char*)"ann", (char*)"pw", c);
         }},
        {"ConfOpenServerNew", [&](CfgErrorCode* c) {
             return ConfOpenServerNew(-1, (char*)"127.0.0.1", (char*)port.c_str(), 4, (char*)"app", nullptr,
                                      (char*)"ann", (char*)"pw", c);
         }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        s.a.configure([&](csim::Options& o) { o.handshake = r.handshake; });
        s.a.clearRules();
        if (r.handshake == csim::Handshake::Normal)
            s.a.addRule(3, csim::Rule::error(CFGUnsecureConnectionDenied));
        for (const Opener& o : openers) {
            SCOPED_TRACE(o.what);
            uint64_t before = s.a.lastSeq();
            CfgErrorCode code = 0;
            EXPECT_EQ(-1, o.open(&code));
            EXPECT_EQ(r.code, code);
            EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
            // With TLS demanded, the registration, which carries the user's name and password,
            // must not have been written in the clear: every message received since the open began
            // has to be the protocol exchange.
            if (r.handshake == csim::Handshake::DemandTls)
                for (auto& e : s.a.exchanges(before))
                    if (e.dir == csim::Exchange::In) {
                        EXPECT_EQ(49u, e.id()) << "only the protocol exchange goes out: " << e.line;
                    }
        }
    }
    // Asynchronously the refusal reaches the application's function and the
    // session goes.
    s.a.configure([](csim::Options& o) { o.handshake = csim::Handshake::Normal; });
    s.a.addRule(3, csim::Rule::error(CFGUnsecureConnectionDenied));
    ConfSetAsyncConnection();
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    on_loop(h);
    // Looks for the code in any event, whatever its type. The session is waited for separately
    // below, since it may still exist while its last event is being delivered.
    ASSERT_TRUE(pump([] {
        for (auto& e : g_seen)
            if (e.code == CFGUnsecureConnectionDenied)
                return true;
        return false;
    }));
    ASSERT_TRUE(pump([&] { return cfg_lib_manager::instance()->get_connection_manager().get_handler(h) == nullptr; }));
    // The backup, which refuses nothing, takes the client.
    int h2 = open(s.b, &code);
    ASSERT_GE(h2, 0) << code;
    EXPECT_EQ(1, ConfCloseServer(h2));
}

// The silent primary gives no error to react to, so only the one-second time-out can end the open;
// the limit of four seconds leaves room for a slow machine. The failed attempt left no session, so
// the backup is opened with -1 as a new one.
TEST_F(ConfOpen, ABlackholedPrimaryTimesOutAndTheBackupTakesTheFirstOpen) {
    Servers s;
    // Listening, but nothing is accepted or answered.
    s.a.drop(csim::DropMode::Blackhole);
    CfgErrorCode code = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, open(s.a, &code, -1, 1));
    EXPECT_EQ((CfgErrorCode)CFGServerNotFound, code);
    EXPECT_LT(seconds_since(t0), 4.0);
    EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler());
    // The integration's backup attempt: a new session on the backup, which
    // names the primary as the one after it.
    int h = open(s.b, &code, -1, 1);
    ASSERT_GE(h, 0) << code;
    EXPECT_EQ(s.b.port(), current_port(h));
    char host[1000], port[1000];
    ASSERT_EQ(1, ConfGetNextConnectionInfo(h, host, port));
    EXPECT_EQ(std::to_string(s.a.port()), port);
    EXPECT_EQ(1, ConfCloseServer(h));
}

TEST_F(ConfOpen, AReopenOnABlackholedPrimaryTimesOutAndTheBackupRestores) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code, -1, 1);
    ASSERT_GE(h, 0) << code;
    on_loop(h);
    ASSERT_GT(ConfRegisterObjectType(h, 2, 0, &code), 0);
    ASSERT_TRUE(pump([] { return count_seen(CFGRegistered) == 1; }));
    s.a.drop(csim::DropMode::Close);
    ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 1; }));
    // The primary comes back unanswering; a change is made on the backup.
    s.a.restore();
    s.a.drop(csim::DropMode::Blackhole);
    csim::Record missed = csim::Record::delta(2);
    ASSERT_TRUE(missed.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(missed.set("deltaDN.number", "7300"));
    ASSERT_NE(0u, s.b.objectChanged(missed));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, open(s.a, &code, h, 1));
    EXPECT_EQ((CfgErrorCode)CFGServerNotFound, code);
    EXPECT_LT(seconds_since(t0), 4.0);
    // The closed session stays reachable under the handle the caller knows.
    ASSERT_NE(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_closed_handler(h));
    EXPECT_EQ(nullptr, cfg_lib_manager::instance()->get_connection_manager().get_handler(h));

    uint64_t before = s.b.lastSeq();
    int h2 = open(s.b, &code, h, 1);
    ASSERT_GE(h2, 0) << code;
    EXPECT_TRUE(registration_after(s.b, 40, before));
    EXPECT_FALSE(s.b.waitForRequest(3, 10ms, before).has_value());
    on_loop(h2);
    ASSERT_TRUE(pump([] { return count_seen(CFGObjectInfoChanged) == 1; }));
    EXPECT_EQ(1, ConfCloseServer(h2));
}

// Takes a session from the primary to the backup and back, with two restores in a row. The last
// one must resume the same session, replay what was missed and keep the subscription alive.
TEST_F(ConfOpen, ARestoreReturnsToThePrimaryOnceTheBackupIsTriedAgain) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    on_loop(h);
    ASSERT_GT(ConfRegisterObjectType(h, 2, 0, &code), 0);
    ASSERT_TRUE(pump([] { return count_seen(CFGRegistered) == 1; }));
    s.a.drop(csim::DropMode::Close);
    ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 1; }));
    int h2 = open(s.b, &code, h);
    ASSERT_GE(h2, 0) << code;
    EXPECT_EQ(s.b.port(), current_port(h2));
    on_loop(h2);

    // The backup goes, the primary is back, and a change is made meanwhile.
    s.b.drop(csim::DropMode::Close);
    // The events are not cleared during the test, so the count is 2: one disconnect from the
    // primary, one from the backup.
    ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 2; }));
    s.a.restore();
    csim::Record missed = csim::Record::delta(2);
    ASSERT_TRUE(missed.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(missed.set("deltaDN.number", "7400"));
    ASSERT_NE(0u, s.a.objectChanged(missed));

    // The rotation gives the backup once more, then moves on to the primary.
    EXPECT_EQ(-1, ConfRestoreSession(h2, &code));
    EXPECT_EQ((CfgErrorCode)CFGServerNotFound, code);
    // The primary saw requests from the first session too; only those after this point belong to
    // the restore.
    uint64_t before = s.a.lastSeq();
    int h3 = ConfRestoreSession(h2, &code);
    ASSERT_GE(h3, 0) << code;
    EXPECT_EQ(s.a.port(), current_port(h3));
    EXPECT_TRUE(registration_after(s.a, 40, before));
    EXPECT_FALSE(s.a.waitForRequest(3, 10ms, before).has_value());
    // The history replays the change, and live ones follow.
    on_loop(h3);
    ASSERT_TRUE(pump([] { return count_seen(CFGObjectInfoChanged) == 1; }));
    csim::Record live = csim::Record::delta(2);
    ASSERT_TRUE(live.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(live.set("deltaDN.number", "7401"));
    ASSERT_NE(0u, s.a.objectChanged(live));
    ASSERT_TRUE(pump([] { return count_seen(CFGObjectInfoChanged) == 2; }));
    EXPECT_EQ(1, ConfCloseServer(h3));
}

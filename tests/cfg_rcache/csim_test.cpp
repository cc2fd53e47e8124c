// The request/record cache over a real session against a primary and a
// backup simulator sharing one database, in both call modes: the IVR tree
// and the applications' servers loaded, the server's notices followed, a
// change made behind the client's back found by a verification, and a lost
// primary ending the run with 1 before the session is reopened on the
// backup and the run resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg_confopen/confopen_testing.h"
#include "csim/simulator.h"
#include "kestova/cfgclient.h"
#include "kestova/conn_api.h"
#include "rcache_testing.h"

using namespace rcachetest;
using confopentest::endpoint;
using confopentest::object;
using confopentest::pump;
using confopentest::Servers;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGetObjectInfo = 10;
constexpr uint32_t kIvrFolder = 77;

class RcacheCsim : public testing::TestWithParam<CfgCallMode> {
protected:
    void SetUp() override {
        confopentest::g_seen.clear();
        ASSERT_EQ(0, conn_startup());
        // Beside the IVR 5 with its ports 11, 12 and their DNs 101, 102:
        // the DNs' switch, a DN the first one routes to, the IVR in a folder
        // and the client's application naming both servers.
        s.world->put(object(CFGSwitch, {{"DBID", "3"}, {"name", "sw1"}, {"type", "1"}, {"state", "1"}}));
        s.world->put(object(
            CFGDN,
            {{"DBID", "103"}, {"switchDBID", "3"}, {"number", "7003"}, {"type", "1"}, {"state", "1"}}));
        ASSERT_TRUE(s.dns[0].set("destDNDBIDs", "103"));
        s.world->put(s.dns[0]);
        s.world->put(s.ivr, kIvrFolder);
        ASSERT_TRUE(s.app.set("appServerDBIDs[+].appServerDBID", "2"));
        s.world->put(s.app);
    }
    void TearDown() override {
        ConfCleanup();
        conn_cleanup();
    }
    bool async() const { return GetParam() == CFGAsync; }

    // A session on the simulator in the test's call mode, its events read
    // by the connection library's loop on this thread. Asynchronous: a
    // first session is opened asynchronously, and a session reopened after
    // a loss opened synchronously and switched.
    int open(const csim::Simulator& sim, int previous = -1) {
        bool async_open = async() && previous == -1;
        if (async_open)
            ConfSetAsyncConnection();
        XKVList* t = endpoint(sim);
        CfgErrorCode code = 0;
        int h = ConfOpenServerX(previous, t, &code);
        XKVListFree(t);
        EXPECT_GE(h, 0) << code;
        if (h < 0 || !async())
            return h;
        EXPECT_EQ(1, ConfSetCallMode(h, CFGAsync));
        EXPECT_EQ(1, ConfSetDispatchFunction(h, confopentest::on_event));
        EXPECT_EQ(0, conn_set_input_handler(h, ConfDispatch));
        if (async_open && !pump([] { return confopentest::count_seen(CFGClientRegistered) == 1; }))
            ADD_FAILURE() << "no registration";
        return h;
    }

    // The IVR by name, its ports by "ivr_dbid", each port's DN by "dbid"
    // from DNDBID with the DN's switch and the DNs it routes to; the
    // application by name with its servers through appServerDBIDs.
    void trees(cfg_rcache& cache) {
        auto* top = new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr1");
        auto* ports = new cfg_rcache_descriptor(2, CFGIVRPort, kDBID, "ivr_dbid", 0);
        auto* dns = new cfg_rcache_descriptor(3, CFGDN, kDNDBID, "dbid", 0);
        *dns + new cfg_rcache_descriptor(4, CFGSwitch, kSwitchDBID, "dbid", 0);
        *dns + new cfg_rcache_descriptor(5, CFGDN, kDestDNDBIDs, "dbid", 0);
        *ports + dns;
        *top + ports;
        auto* app = new cfg_rcache_descriptor(6, CFGApplication, "name", "app");
        *app + new cfg_rcache_descriptor(7, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
        cache.get_descriptor() + top;
        cache.get_descriptor() + app;
    }

    // Runs until the callback heard `last` (asynchronous mode; a
    // synchronous run is over when its call returns).
    bool finish(const Recorder& rec, const std::string& last) {
        return pump([&] { return !rec.log.empty() && rec.log.back() == last; });
    }

    std::string ev(int type, uint32_t dbid, uint32_t record = 0) const {
        return "event " + std::to_string(type) + " dbid " + std::to_string(dbid) + " record " +
               (record ? std::to_string(record) : std::string("none"));
    }
    int answered() const { return async() ? CFGObjectInfo : CFGObjectAdded; }
    // What a load of both trees reports, in the order the requests go out.
    std::vector<std::string> loaded() const {
        std::vector<std::string> out;
        for (auto [type, dbid] : std::vector<std::pair<int, uint32_t>>{{CFGIVR, 5},
                                                                       {CFGApplication, 9},
                                                                       {CFGIVRPort, 11},
                                                                       {CFGIVRPort, 12},
                                                                       {CFGApplication, 1},
                                                                       {CFGApplication, 2},
                                                                       {CFGDN, 101},
                                                                       {CFGDN, 102},
                                                                       {CFGSwitch, 3},
                                                                       {CFGDN, 103}})
            out.push_back(ev(answered(), dbid));
        out.push_back("complete 0");
        return out;
    }
    void load(cfg_rcache& cache, Recorder& rec, int h) {
        ASSERT_EQ(CFGNoError, cache.load(h));
        if (async()) {
            ASSERT_TRUE(finish(rec, "complete 0"));
        }
        ASSERT_EQ(loaded(), rec.log);
        rec.log.clear();
    }

    static std::string number_of(cfg_rcache& cache, uint32_t dbid) {
        cfg_rcache_object* o = cache.get_object(CFGDN, dbid);
        return o ? static_cast<CfgDN*>(*o)->number : "gone";
    }

    Servers s;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, RcacheCsim, testing::Values(CFGSync, CFGAsync),
                         [](const testing::TestParamInfo<CfgCallMode>& i) {
                             return std::string(i.param == CFGSync ? "Sync" : "Async");
                         });

TEST_P(RcacheCsim, LoadsTheIvrTreeAndTheApplicationsServers) {
    int h = open(s.a);
    ASSERT_GE(h, 0);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    cache.set_read_folder(true);
    trees(cache);
    uint64_t before = s.a.lastSeq();
    ASSERT_NO_FATAL_FAILURE(load(cache, rec, h));

    cfg_rcache_record* top = cache.get_container_record(1);
    ASSERT_NE(nullptr, top);
    EXPECT_STREQ("ivr1", static_cast<CfgIVR*>(*top)->name);
    EXPECT_EQ(dbids_of(top->get_container(2)), "11,12");
    cfg_rcache_record* port11 = top->get_container(2)->get_first_record();
    cfg_rcache_record* dn101 = port11->get_container_record(3);
    ASSERT_NE(nullptr, dn101);
    EXPECT_EQ(101u, dn101->get_dbid());
    EXPECT_EQ(dbids_of(dn101->get_container(4)), "3");
    EXPECT_EQ(dbids_of(dn101->get_container(5)), "103");
    // A DN routed to is a leaf: its descriptor has no children.
    EXPECT_EQ(nullptr, dn101->get_container_record(5)->get_container(4));
    // The switch is held once, under both ports' DNs; the second was
    // answered from the store.
    ASSERT_NE(nullptr, cache.get_object(CFGSwitch, 3));
    EXPECT_EQ(2, cache.get_object(CFGSwitch, 3)->get_links_number());
    EXPECT_EQ(3, cache.get_count(CFGDN));
    cfg_rcache_record* app = cache.get_container_record(6);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(dbids_of(app->get_container(7)), "1,2");
    EXPECT_STREQ("confserv_backup", static_cast<CfgApplication*>(*cache.get_object(CFGApplication, 2))->name);
    // The folder the server named for the IVR; the others are in none.
    EXPECT_EQ(kIvrFolder, cache.get_object(CFGIVR, 5)->get_folder_id());
    EXPECT_EQ(0u, cache.get_object(CFGIVRPort, 11)->get_folder_id());
    // Every request asked for the folders.
    int asked = 0;
    for (const csim::Exchange& x : s.a.exchanges(before))
        if (x.dir == csim::Exchange::In && x.id() == kGetObjectInfo) {
            asked++;
            EXPECT_NE(std::string::npos, x.line.find("read_folder_dbid")) << x.line;
        }
    EXPECT_EQ(9, asked); // the second DN's switch came from the store
    EXPECT_EQ(0, cache.get_outstanding_count());
    EXPECT_EQ(1, ConfCloseServer(h));
}

TEST_P(RcacheCsim, AVerificationFindsWhatChangedBehindTheClientsBack) {
    int h = open(s.a);
    ASSERT_GE(h, 0);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    trees(cache);
    ASSERT_NO_FATAL_FAILURE(load(cache, rec, h));
    auto verify = [&] {
        ASSERT_EQ(CFGNoError, cache.verify(h));
        if (async()) {
            ASSERT_TRUE(finish(rec, "complete 101"));
        }
    };
    // Nothing changed: nothing to report between the two marks.
    verify();
    EXPECT_EQ((std::vector<std::string>{"complete 100", "complete 101"}), rec.log);
    rec.log.clear();

    // The database changes without a notice: a DN's number, a DN routed to
    // goes, a third port joins the IVR.
    std::string err;
    ASSERT_TRUE(s.a.command("silent-change 2 101 deltaDN.number=7555", &err)) << err;
    ASSERT_TRUE(s.world->remove(CFGDN, 103));
    s.world->put(
        object(CFGIVRPort,
               {{"DBID", "13"}, {"portNumber", "3"}, {"IVRDBID", "5"}, {"DNDBID", "102"}, {"state", "1"}}));
    verify();
    EXPECT_EQ(
        (std::vector<std::string>{"complete 100", ev(CFGObjectAdded, 13), ev(CFGObjectInfoChanged, 101, 101),
                                  ev(CFGObjectDeleted, 103, 103), "complete 101"}),
        rec.log);
    EXPECT_FALSE(cache.is_verify_mode());
    EXPECT_TRUE(cache.is_primary_status());
    // The main tree took the change and the deletion; an added object is
    // only reported.
    EXPECT_EQ("7555", number_of(cache, 101));
    EXPECT_EQ("gone", number_of(cache, 103));
    EXPECT_EQ(nullptr, cache.get_object(CFGIVRPort, 13));
    cfg_rcache_record* dn101 =
        cache.get_container_record(1)->get_container(2)->get_first_record()->get_container_record(3);
    ASSERT_NE(nullptr, dn101);
    EXPECT_EQ("", dbids_of(dn101->get_container(5)));
    EXPECT_EQ(2, cache.get_object(CFGSwitch, 3)->get_links_number());
    EXPECT_EQ(1, ConfCloseServer(h));
}

TEST_P(RcacheCsim, ALostPrimaryEndsTheRunWithOneAndTheRunResumesOnTheBackup) {
    int h = open(s.a);
    ASSERT_GE(h, 0);
    // Three requests are answered; the fourth is not, and the server goes.
    std::atomic<int> asked{0};
    s.a.addRule(kGetObjectInfo,
                csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message> normal) {
                    if (++asked <= 3)
                        return normal;
                    s.a.after(20, [](csim::Simulator& sim) { sim.drop(csim::DropMode::Close); });
                    return std::vector<csim::Message>{};
                }));
    Recorder rec;
    cfg_rcache cache(0, &rec);
    trees(cache);
    // Asynchronous: the session's report of the lost server ends the run
    // with 1. Synchronous: the run ends with what the request's call
    // reports, the read error of the lost connection.
    CfgErrorCode code = cache.load(h);
    const std::string error = async() ? "error 1" : "error " + std::to_string(CFGConnReadError);
    if (async()) {
        EXPECT_EQ(CFGNoError, code);
        ASSERT_TRUE(finish(rec, error));
    } else {
        EXPECT_EQ((CfgErrorCode)CFGConnReadError, code);
    }
    std::vector<std::string> all = loaded();
    std::vector<std::string> first(all.begin(), all.begin() + 4);
    first.push_back(error);
    EXPECT_EQ(first, rec.log);
    // The request left unanswered waits with the rest.
    EXPECT_EQ(0, cache.get_outstanding_count());
    EXPECT_EQ(4, cache.get_queued_count());
    // A run on the lost session finds no server, in either mode.
    rec.log.clear();
    EXPECT_EQ((CfgErrorCode)CFGServerNotFound, cache.load_cache(h));
    EXPECT_EQ((std::vector<std::string>{"error 1"}), rec.log);
    EXPECT_EQ(4, cache.get_queued_count());

    // Reopened on the backup, the run goes on where it stopped: every object
    // is reported once over both runs.
    int h2 = open(s.b, h);
    ASSERT_GE(h2, 0);
    rec.log.clear();
    ASSERT_EQ(CFGNoError, cache.load_cache(h2));
    if (async()) {
        ASSERT_TRUE(finish(rec, "complete 0"));
    }
    first.pop_back();
    first.insert(first.end(), rec.log.begin(), rec.log.end());
    std::sort(first.begin(), first.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, first);
    EXPECT_EQ(dbids_of(cache.get_container_record(6)->get_container(7)), async() ? "2,1" : "1,2");
    EXPECT_EQ(2, cache.get_object(CFGSwitch, 3)->get_links_number());
    EXPECT_EQ(3, cache.get_count(CFGDN));
    EXPECT_TRUE(cache.is_completed());
    EXPECT_EQ(1, ConfCloseServer(h2));
}

namespace {

// Notices reach the cache as one of the session's dispatchers, which it
// is in asynchronous mode only.
class RcacheCsimNotices : public RcacheCsim {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, RcacheCsimNotices, testing::Values(CFGAsync),
                         [](const testing::TestParamInfo<CfgCallMode>&) { return std::string("Async"); });

TEST_P(RcacheCsimNotices, PushedNoticesAreFollowed) {
    int h = open(s.a);
    ASSERT_GE(h, 0);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    trees(cache);
    ASSERT_NO_FATAL_FAILURE(load(cache, rec, h));
    confopentest::g_seen.clear();
    CfgErrorCode code = 0;
    for (int type : {CFGSwitch, CFGDN, CFGIVRPort})
        ASSERT_GT(ConfRegisterObjectType(h, type, 0, &code), 0) << code;
    ASSERT_TRUE(pump([] { return confopentest::count_seen(CFGRegistered) == 3; }));
    EXPECT_TRUE(rec.log.empty());
    auto heard = [&](size_t n) { return pump([&] { return rec.log.size() >= n; }); };

    // A change of the switch both DNs use: one update, one report per record.
    csim::Record delta = csim::Record::delta(CFGSwitch);
    ASSERT_TRUE(delta.set("deltaSwitch.DBID", "3"));
    ASSERT_TRUE(delta.set("deltaSwitch.name", "sw2"));
    ASSERT_NE(0u, s.a.objectChanged(delta));
    ASSERT_TRUE(heard(2));
    EXPECT_EQ(1, rec.updates);
    EXPECT_STREQ("sw2", static_cast<CfgSwitch*>(*cache.get_object(CFGSwitch, 3))->name);

    delta = csim::Record::delta(CFGDN);
    ASSERT_TRUE(delta.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(delta.set("deltaDN.number", "7101"));
    ASSERT_NE(0u, s.a.objectChanged(delta));
    ASSERT_TRUE(heard(3));
    EXPECT_EQ("7101", number_of(cache, 101));

    // An added port is reported, not taken.
    ASSERT_NE(
        0u, s.a.objectAdded(object(
                CFGIVRPort,
                {{"DBID", "13"}, {"portNumber", "3"}, {"IVRDBID", "5"}, {"DNDBID", "102"}, {"state", "1"}})));
    ASSERT_TRUE(heard(4));
    EXPECT_EQ(nullptr, cache.get_object(CFGIVRPort, 13));

    // A deleted DN leaves with its record and the records under it; the
    // switch stays for the other DN.
    ASSERT_NE(0u, s.a.objectDeleted(CFGDN, 102));
    ASSERT_TRUE(heard(5));
    EXPECT_EQ((std::vector<std::string>{ev(CFGObjectInfoChanged, 3, 3), ev(CFGObjectInfoChanged, 3, 3),
                                        ev(CFGObjectInfoChanged, 101, 101), ev(CFGObjectAdded, 13),
                                        ev(CFGObjectDeleted, 102, 102)}),
              rec.log);
    EXPECT_EQ("gone", number_of(cache, 102));
    cfg_rcache_container* ports = cache.get_container_record(1)->get_container(2);
    cfg_rcache_container::TNode* it;
    ports->begin_record(it);
    EXPECT_EQ("", dbids_of(ports->next_record(it)->get_container(3)));
    EXPECT_EQ(1, cache.get_object(CFGSwitch, 3)->get_links_number());
    EXPECT_EQ(1, ConfCloseServer(h));
}

TEST_P(RcacheCsim, ATypeAboveTheServersHighestEndsTheRunWith32) {
    int h = open(s.a);
    ASSERT_GE(h, 0);
    int max = cfg_lib_manager::instance()
                  ->get_connection_manager()
                  .get_handler(h)
                  ->get_server_schema()
                  .server_max_object_type;
    Recorder rec;
    cfg_rcache cache(0, &rec);
    cache.get_descriptor() + new cfg_rcache_descriptor(1, max + 1, "name", "x");
    uint64_t before = s.a.lastSeq();
    EXPECT_EQ((CfgErrorCode)CFGUnsupportedObject, cache.load(h));
    EXPECT_EQ((std::vector<std::string>{"error " + std::to_string(CFGUnsupportedObject)}), rec.log);
    // Nothing went out; the request waits for a later run.
    EXPECT_FALSE(
        s.a.waitFor([](const csim::Exchange& x) { return x.dir == csim::Exchange::In; }, 20ms, before));
    EXPECT_EQ(1, cache.get_queued_count());
    EXPECT_EQ(1, ConfCloseServer(h));
}

TEST_P(RcacheCsim, AVerificationCutOffByALostPrimaryLeavesTheMainTreeAndIsRepeatedOnTheBackup) {
    int h = open(s.a);
    ASSERT_GE(h, 0);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    trees(cache);
    ASSERT_NO_FATAL_FAILURE(load(cache, rec, h));
    std::string err;
    ASSERT_TRUE(s.a.command("silent-change 2 101 deltaDN.number=7555", &err)) << err;
    // The verification's second request is not answered, and the server goes.
    std::atomic<int> asked{0};
    s.a.addRule(kGetObjectInfo,
                csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message> normal) {
                    if (++asked <= 1)
                        return normal;
                    s.a.after(20, [](csim::Simulator& sim) { sim.drop(csim::DropMode::Close); });
                    return std::vector<csim::Message>{};
                }));
    const std::string error = async() ? "error 1" : "error " + std::to_string(CFGConnReadError);
    CfgErrorCode code = cache.verify(h);
    if (async()) {
        EXPECT_EQ(CFGNoError, code);
        ASSERT_TRUE(finish(rec, error));
    }
    EXPECT_EQ((std::vector<std::string>{"complete 100", error}), rec.log);
    EXPECT_FALSE(cache.is_verify_mode());
    EXPECT_EQ("7001", number_of(cache, 101));
    EXPECT_EQ(3, cache.get_count(CFGDN));
    rec.log.clear();

    int h2 = open(s.b, h);
    ASSERT_GE(h2, 0);
    ASSERT_EQ(CFGNoError, cache.verify(h2));
    if (async()) {
        ASSERT_TRUE(finish(rec, "complete 101"));
    }
    EXPECT_EQ((std::vector<std::string>{"complete 100", ev(CFGObjectInfoChanged, 101, 101), "complete 101"}),
              rec.log);
    EXPECT_EQ("7555", number_of(cache, 101));
    EXPECT_TRUE(cache.is_completed());
    EXPECT_EQ(0, cache.get_outstanding_count());
    EXPECT_EQ(1, ConfCloseServer(h2));
}

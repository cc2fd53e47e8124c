// The object cache over a session opened with ConfOpenServerX, in both call
// modes: the application by name and the DNs of a switch loaded from the
// simulator, a pushed change and a deletion reaching the cache's observer,
// the loss of the primary unbinding the cache and the reopen on the backup
// binding it again.
#include <gtest/gtest.h>

#include <algorithm>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg_cache/cache_testing.h"
#include "confopen_testing.h"

using namespace confopentest;

namespace {

class ConfOpenCache : public testing::TestWithParam<CfgCallMode> {
protected:
    void SetUp() override {
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        g_seen.clear();
        g_also = nullptr;
        ASSERT_EQ(0, conn_startup());
    }
    void TearDown() override {
        ConfCleanup();
        conn_cleanup();
    }

    bool logged(const std::string& line) const {
        return std::find(rec.log.begin(), rec.log.end(), line) != rec.log.end();
    }
    // The loop runs until the line is there.
    bool until_logged(const std::string& line) {
        return pump([&] { return logged(line); });
    }
    // Opens on the simulator in the test's call mode.
    int open_on(const csim::Simulator& s, int previous = -1) {
        XKVList* t = endpoint(s);
        CfgErrorCode code = 0;
        int h = ConfOpenServerX(previous, t, &code);
        XKVListFree(t);
        EXPECT_GE(h, 0) << code;
        if (h < 0)
            return h;
        EXPECT_EQ(1, ConfSetDispatchFunction(h, on_event));
        EXPECT_EQ(0, conn_set_input_handler(h, ConfDispatch));
        if (GetParam() == CFGAsync) {
            EXPECT_EQ(1, ConfSetCallMode(h, CFGAsync));
        }
        return h;
    }
    static bool bound(cfg_handle_t h, cfg_cache& cache) {
        cfg_connection_handler* s = cfg_lib_manager::instance()->get_connection_manager().get_handler(h);
        return s && s->get_dispatch((int)cache.get_id()) == &cache;
    }

    cachetest::Recorder rec;
};

} // namespace

TEST_P(ConfOpenCache, LoadsFollowsChangesAndRebindsAfterAFailover) {
    Servers s;
    int h = open_on(s.a);
    ASSERT_GE(h, 0);
    cfg_cache cache(1, "objects", nullptr);
    cache.set_callback(rec);
    cache.add_folder(new cfg_cache_folder(0, "app", CFGApplication, "name", "app"));
    cache.add_folder(new cfg_cache_folder(1, "dns", CFGDN, "switch_dbid", 3));
    ASSERT_EQ(CFGNoError, cache.load(h));
    ASSERT_TRUE(until_logged("complete"));
    EXPECT_TRUE(logged("add 0:9"));
    EXPECT_TRUE(logged("add 1:101"));
    EXPECT_TRUE(logged("add 1:102"));
    EXPECT_EQ(CCS_LOADED, cache.get_status());
    ASSERT_NE(nullptr, cache.get_folder_object(0));
    EXPECT_STREQ("app", static_cast<CfgApplication*>(cache.get_folder_object(0)->get_object_data())->name);
    EXPECT_TRUE(bound(h, cache));

    CfgErrorCode code = 0;
    ASSERT_GE(ConfRegisterObjectType(h, CFGDN, 0, &code), 1) << code;
    if (GetParam() == CFGAsync) {
        ASSERT_TRUE(pump([] { return count_seen(CFGRegistered) == 1; }));
    }
    csim::Record delta = csim::Record::delta(2);
    ASSERT_TRUE(delta.set("deltaDN.DBID", "101"));
    ASSERT_TRUE(delta.set("deltaDN.number", "7301"));
    ASSERT_NE(0u, s.a.objectChanged(delta));
    ASSERT_TRUE(until_logged("change 1:101"));
    ASSERT_NE(0u, s.a.objectDeleted(2, 102));
    ASSERT_TRUE(until_logged("delete 1:102"));

    // The primary goes: the cache leaves the lost session.
    s.a.drop(csim::DropMode::Close);
    ASSERT_TRUE(pump([] { return count_seen(CFGServerDisconnected) == 1; }));
    EXPECT_FALSE(bound(h, cache));

    // Reopened on the backup, the cache binds to the session again and
    // hears the backup's changes.
    int h2 = open_on(s.b, h);
    ASSERT_GE(h2, 0);
    cache.set_connection(h2);
    EXPECT_TRUE(bound(h2, cache));
    int registered = count_seen(CFGRegistered);
    ASSERT_GE(ConfRegisterObjectType(h2, CFGDN, 0, &code), 1) << code;
    if (GetParam() == CFGAsync) {
        ASSERT_TRUE(pump([&] { return count_seen(CFGRegistered) > registered; }));
    }
    rec.log.clear();
    ASSERT_TRUE(delta.set("deltaDN.number", "7401"));
    ASSERT_NE(0u, s.b.objectChanged(delta));
    ASSERT_TRUE(until_logged("change 1:101"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfOpenCache, testing::Values(CFGSync, CFGAsync),
                         [](const testing::TestParamInfo<CfgCallMode>& i) {
                             return i.param == CFGSync ? std::string("Sync") : std::string("Async");
                         });

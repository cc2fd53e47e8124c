// An object cache loaded through a real session from the simulator, in both
// call modes, and kept current by the session's notifications.
#include "session_testing.h"

#include "cfg/client/cfg_cache.h"
#include "kestova/cfgobjects.h"

using namespace sessiontest;

namespace {

// A full DN record. Its switchDBID of 7 has to agree with the filter value given to the cache
// folder in the test.
csim::Record dn(uint32_t dbid, const std::string& number) {
    csim::Record r = csim::Record::object(2);
    r.set("DBID", std::to_string(dbid));
    r.set("number", number);
    r.set("switchDBID", "7");
    r.set("type", "1");
    r.set("state", "1");
    return r;
}

struct Counting : cfg_cache_callback {
    int complete = 0, errors = 0, changes = 0;
    void on_complete(cfg_cache&) override { complete++; }
    void on_error(cfg_cache&, CfgEvent&) override { errors++; }
    void on_change_object(cfg_cache&, cfg_cache_folder_int&, cfg_cache_object_int&, void*) override { changes++; }
};

// Gives null when the folder or the object is missing, so EXPECT_STREQ fails instead of crashing.
// The text belongs to the cached object and is read afresh after a change.
const char* number_of(cfg_cache_folder_int* f, uint32_t dbid) {
    cfg_cache_object_int* o = f ? f->get_object(CFGDN, dbid) : nullptr;
    return o ? static_cast<CfgDN*>(o->get_object_data())->number : nullptr;
}

} // namespace

TEST_F(SessionTest, CacheLoadsThroughTheSessionAndFollowsChanges) {
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        SCOPED_TRACE(mode);
        csim::Options o = options();
        // 20 records at 7 per frame make three frames of 7, 7 and 6, yet on_complete must come
        // only once.
        o.recordsPerFrame = 7; // several frames per answer
        csim::Simulator sim(o);
        for (uint32_t k = 1; k <= 20; k++)
            sim.world().put(dn(100 + k, std::to_string(5000 + k)));
        sim.start();
        cfg_connection_handler* h = make(sim, mode);
        ASSERT_EQ(CFGNoError, h->connect());
        if (mode == CFGAsync) {
            ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
        }
        ASSERT_EQ(CFGNoError, h->register_object_type(CFGDN, 0, true));
        // Declared before the cache, which holds its address, and so destroyed after it.
        Counting cb;
        cfg_cache cache(5, "dns", &cb);
        cache.add_folder(new cfg_cache_folder(1, "dns", CFGDN, "switch_dbid", 7));
        EXPECT_EQ(CFGNoError, cache.load(h->get_session_handle()));
        if (mode == CFGAsync) {
            // Waiting for an error too ends the wait early on failure; the counts below then tell
            // which it was.
            ASSERT_TRUE(pump([&] { return cb.complete > 0 || cb.errors > 0; }));
        }
        EXPECT_EQ(1, cb.complete);
        EXPECT_EQ(0, cb.errors);
        cfg_cache_folder_int* f = cache.get_folder(1);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(20, f->get_count());
        EXPECT_STREQ("5007", number_of(f, 107));
        // A change pushed by the server reaches the cache through the session.
        csim::Record d = csim::Record::delta(2);
        d.set("deltaDN.DBID", "107");
        d.set("deltaDN.number", "6007");
        sim.objectChanged(d);
        // Pumped in both modes, since the change arrives outside any call of the client.
        ASSERT_TRUE(pump([&] { return cb.changes > 0; }));
        EXPECT_STREQ("6007", number_of(f, 107));
        // The cache object outlives the handler within this iteration, so it is emptied while its
        // session still exists.
        cache.clean();
        manager().destroy_handler(h);
    }
}

// Events reaching the cache: which ObjectInfo events count as answers, and
// the notices of objects added, changed and deleted and of a lost session.
#include <gtest/gtest.h>

#include "cache_testing.h"
#include "kestova/cfgdelta.h"

using namespace cachetest;

namespace {

// A folder that takes every new object of its type, and may act on changes.
class Accepting : public cfg_cache_folder {
public:
    using cfg_cache_folder::cfg_cache_folder;
    bool validate_object(cfg_cache_object_int*) override { return true; }
    // Calls the test's handler when one is set. Calling an empty std::function would throw
    // std::bad_function_call, so a folder without a handler lets the change pass.
    void validate_delta(int type, void* delta, cfg_cache& cache) override {
        if (on_delta)
            on_delta(type, delta, cache);
    }
    std::function<void(int, void*, cfg_cache&)> on_delta;
};

// Diffs two temporary hosts of one DBID; the expected result 1 means that they differ. Both hosts
// are freed before the return, so the delta must not depend on them.
void* host_delta(uint32_t dbid, const char* old_name, const char* new_name) {
    CfgHost* a = host(dbid, old_name);
    CfgHost* b = host(dbid, new_name);
    void* delta = nullptr;
    EXPECT_EQ(ConfDiffObject(CFGHost, a, b, &delta), 1);
    ConfFreeObject(CFGHost, a, 0);
    ConfFreeObject(CFGHost, b, 0);
    return delta;
}

// A cache with host 8 shown in folders 1 and 2 (answered from the store).
struct TwoFolders {
    explicit TwoFolders(CfgCallMode mode = CFGAsync) : session(5, mode, server), cache(0, nullptr, nullptr) {
        cache.set_callback(rec);
        // The record has to be in the store before load(), so that both folders find host 8 there.
        // This leaves no request in session.sent, which tests that count the requests of a later
        // notice rely on.
        stored(cache, CFGHost, host(8, "box"));
        cache.add_folder(new cfg_cache_folder(1, nullptr, CFGHost, "dbid", 8));
        cache.add_folder(new cfg_cache_folder(2, nullptr, CFGHost, "dbid", 8));
        EXPECT_EQ(cache.load(5), CFGNoError);
        rec.log.clear();
    }
    // The order of the members matters: the session is built on the server, and the cache,
    // declared last, is destroyed first, while the session and the recorder it uses still exist.
    Server server;
    FakeSession session;
    Recorder rec;
    cfg_cache cache;
};

} // namespace

// The folder asks for host 8, and each case slips in an event with host 9. As the query does not
// name 9, finding it in the folder shows that the event was counted as an answer.
TEST(CacheAnswers, OnlyAnswersToTheCurrentRequestAreAttached) {
    struct Case {
        const char* what;
        CfgCallMode mode;
        int id_offset; // from the request's id
        bool zero_id;
        int server; // 5 the session, -1 made by the cache itself
        bool attached;
        bool stored; // it reached the cache at all
    } const cases[] = {
        {"asynchronous, its id", CFGAsync, 0, false, 5, true, true},
        // Only the request path counts, and that has no request of the id.
        {"asynchronous, another id", CFGAsync, 1000, false, 5, false, false},
        {"synchronous, another id", CFGSync, 1000, false, 5, true, true},
        {"not from the server", CFGSync, 0, false, -1, false, true},
        {"not from the server, asynchronous", CFGAsync, 0, false, -1, false, true},
        {"a notice's id 0", CFGSync, 0, true, 5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        server.add(CFGHost, host(8, "box"));
        FakeSession session(5, c.mode, server);
        Recorder rec;
        cfg_cache cache(0, nullptr, &rec);
        auto* f = new cfg_cache_folder(1, nullptr, CFGHost, "dbid", 8);
        cache.add_folder(f);
        // Must run after a request has gone out, because it reads the id of the last one sent. An
        // offset of 0 repeats that id, and zero_id overrides the offset.
        auto craft = [&] {
            cfg_event e(CFGObjectInfo, c.server);
            e.event.cfgServer = c.server;
            e.event.cfgRequestID = c.zero_id ? 0 : session.sent.back().id + c.id_offset;
            e.event.cfgObjectType = CFGHost;
            e.event.cfgObject = host(9, "extra");
            session.dispatch(e.event);
        };
        // A synchronous load() returns with its answers already in, so the event has to come from
        // inside the wait. The flag keeps it to one event should the hook run again.
        bool crafted = false;
        session.on_wait = [&] {
            if (!crafted)
                craft();
            crafted = true;
        };
        cache.load(5);
        // An asynchronous load() returns with the request still open. The crafted event goes in
        // before answer_all(), while the request can still be matched.
        if (c.mode == CFGAsync) {
            craft();
            session.answer_all();
        }
        EXPECT_NE(f->get_object(CFGHost, 8), nullptr);
        EXPECT_EQ(f->get_object(CFGHost, 9) != nullptr, c.attached);
        // Not attached, the record stays in the store without a link.
        cfg_cache_object_data* r = cache.get_object_data(CFGHost, 9);
        ASSERT_EQ(r != nullptr, c.stored);
        if (r) {
            EXPECT_EQ(r->get_link_count(), c.attached ? 1u : 0u);
        }
        EXPECT_EQ(cache.get_status(), CCS_LOADED);
    }
}

TEST(CacheAnswers, AnAnswerOfAnotherTypeThanTheFolderIsNotTaken) {
    Server server;
    FakeSession session(5, CFGAsync, server);
    cfg_cache_callback cb;
    cfg_cache cache(0, nullptr, &cb);
    auto* f = new cfg_cache_folder(1, nullptr, CFGHost, "dbid", 8);
    cache.add_folder(f);
    cache.load(5);
    cfg_event e(CFGObjectInfo, 5);
    e.event.cfgRequestID = session.sent.back().id;
    e.event.cfgObjectType = CFGApplication;
    e.event.cfgObject = app(8, "wrong");
    // Request id and DBID both fit the folder's query, so the type is the one thing that can keep
    // the application out.
    session.dispatch(e.event);
    EXPECT_EQ(f->get_count(), 0);
    EXPECT_EQ(cache.get_object_data(CFGApplication, 8)->get_link_count(), 0u);
    session.answer_all();
}

TEST(CacheNotices, AnAddedObjectNoFolderTakesIsDroppedWithItsNewRecord) {
    TwoFolders t;
    t.session.notify(CFGObjectAdded, CFGHost, host(9, "new"));
    EXPECT_EQ(t.cache.get_object_data(CFGHost, 9), nullptr);
    // A record already shown elsewhere stays, its link count as it was.
    t.session.notify(CFGObjectAdded, CFGHost, host(8, "again"));
    cfg_cache_object_data* r = t.cache.get_object_data(CFGHost, 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->get_link_count(), 2u);
    // The notice carried the name "again", yet the record keeps "box": an addition does not
    // overwrite a record that is already held.
    EXPECT_STREQ(static_cast<CfgHost*>(r->object_data)->name, "box");
    EXPECT_TRUE(t.rec.log.empty());
}

TEST(CacheNotices, AnAddedObjectAFolderTakesMayStartALoad) {
    Server server;
    server.add(CFGApplication, app(7, "owner"));
    FakeSession session(5, CFGAsync, server);
    Recorder rec;
    cfg_cache cache(0, nullptr, &rec);
    cache.add_folder(new Accepting(1, "first", CFGHost));
    cache.add_folder(new Accepting(2, "second", CFGHost));
    cache.add_folder(new cfg_cache_folder(3, "plain", CFGHost));
    cache.load(5);
    // Adds a sub-folder to the new object from within the callback, while the notice is still
    // being handled. The test on folder 1 keeps the second accepting folder from adding one too.
    rec.on_add = [](cfg_cache&, cfg_cache_folder_int& f, cfg_cache_object_int& o) {
        if (f.get_folder_id() == 1)
            o.add_folder(new cfg_cache_folder(6, "owner", CFGApplication, "dbid", 7));
    };
    rec.log.clear();
    session.notify(CFGObjectAdded, CFGHost, host(9, "new"));
    // Both accepting folders show it, each through an object of its own.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"add 1:9", "add 2:9"}));
    cfg_cache_object_int* a = cache.get_folder_object(1);
    cfg_cache_object_int* b = cache.get_folder_object(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(cache.get_object_data(CFGHost, 9)->get_link_count(), 2u);
    // Folder 3 has no query but does not override validate_object() either, and the base class
    // does not take the object.
    EXPECT_EQ(cache.get_folder(3)->get_count(), 0);
    // The new sub-folder's query went out at once.
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].pairs, "dbid=7");
    session.answer_all();
    EXPECT_EQ(rec.log.back(), "complete");
    EXPECT_EQ(a->get_folder_object(6)->get_object_dbid(), 7u);
}

TEST(CacheNotices, AChangeUpdatesTheRecordOnceAndTellsEveryObject) {
    TwoFolders t;
    // The two folders share one record, so a single delta changes it for both, while the callback
    // runs once per object.
    t.session.notify(CFGObjectInfoChanged, CFGHost, host_delta(8, "box", "renamed"));
    EXPECT_EQ(t.rec.log, (std::vector<std::string>{"change 1:8", "change 2:8"}));
    EXPECT_STREQ(static_cast<CfgHost*>(t.cache.get_object_data(CFGHost, 8)->object_data)->name, "renamed");
    // A change the callback's filter refuses is ignored entirely.
    t.rec.log.clear();
    // Makes the recorder refuse hosts. The delta is then not applied either, which is why the name
    // stays "renamed".
    t.rec.only_type = CFGApplication;
    t.session.notify(CFGObjectInfoChanged, CFGHost, host_delta(8, "renamed", "ignored"));
    EXPECT_TRUE(t.rec.log.empty());
    EXPECT_STREQ(static_cast<CfgHost*>(t.cache.get_object_data(CFGHost, 8)->object_data)->name, "renamed");
}

TEST(CacheNotices, AChangeOfAnObjectNotHeldIsOfferedToTheFolders) {
    Server server;
    server.add(CFGHost, host(30, "backup"));
    FakeSession session(5, CFGAsync, server);
    Recorder rec;
    cfg_cache cache(0, nullptr, &rec);
    // Folder 3 rebuilds folder 2 on a change, as a primary server's folder
    // does when its backup changes; the walk then meets the new folder 2.
    auto* primary = new Accepting(3, "primary", CFGHost);
    // Replaces folder 2 in the middle of the walk over the folders, so the walk must not rely on a
    // pointer to it taken before this call. load() sends the new folder's query at once.
    primary->on_delta = [](int, void*, cfg_cache& c) {
        c.destroy_folder(c.get_folder(2));
        c.add_folder(new Accepting(2, "backup", CFGHost, "dbid", 30));
        c.load(5);
    };
    cache.add_folder(primary);
    cache.add_folder(new Accepting(2, "old backup", CFGHost));
    cache.load(5);
    int offered_to_new = 0;
    // Folder 3 was added first and is offered the change first, so the old folder 2 is gone before
    // its turn; a call to it would be a failure.
    static_cast<Accepting*>(cache.get_folder(2))->on_delta = [](int, void*, cfg_cache&) { FAIL(); };
    session.notify(CFGObjectInfoChanged, CFGHost, host_delta(40, "x", "y"));
    // Has to be looked up again, since the earlier folder 2 was destroyed. Its handler is still
    // empty, so the first walk passed it without being counted.
    auto* fresh = static_cast<Accepting*>(cache.get_folder(2));
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh->get_name(), "backup");
    fresh->on_delta = [&](int, void*, cfg_cache&) { offered_to_new++; };
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].pairs, "dbid=30");
    session.answer_all();
    EXPECT_EQ(fresh->get_count(), 1);
    // Without this the second notice would rebuild folder 2 once more and leave fresh dangling.
    primary->on_delta = nullptr;
    session.notify(CFGObjectInfoChanged, CFGHost, host_delta(41, "x", "y"));
    EXPECT_EQ(offered_to_new, 1);
}

TEST(CacheNotices, ADeletionRemovesEveryObjectAndTheRecord) {
    TwoFolders t;
    // A deletion carries just the DBID, wrapped by cfg_new_word(), and not a record.
    t.session.notify(CFGObjectDeleted, CFGHost, cfg_new_word(8));
    EXPECT_EQ(t.rec.log, (std::vector<std::string>{"delete 1:8", "delete 2:8"}));
    EXPECT_EQ(t.cache.get_folder(1)->get_count(), 0);
    EXPECT_EQ(t.cache.get_folder(2)->get_count(), 0);
    EXPECT_EQ(t.cache.get_object_data(CFGHost, 8), nullptr);
}

TEST(CacheNotices, ADeletionSkipsObjectsAnEarlierCallbackDestroyed) {
    TwoFolders t;
    // The first deletion also takes the other folder's object away.
    struct Greedy : Recorder {
        void on_delete_object(cfg_cache& c, cfg_cache_folder_int& f, cfg_cache_object_int& o) override {
            Recorder::on_delete_object(c, f, o);
            cfg_cache_folder_int* other = c.get_folder(f.get_folder_id() == 1 ? 2 : 1);
            // Removes folder 2's object while the notice still has it to visit. The log ends with
            // a single entry, because this removal does not itself call on_delete_object().
            other->remove_object(other->get_first_object(), &c);
        }
    } greedy;
    t.cache.set_callback(greedy);
    t.session.notify(CFGObjectDeleted, CFGHost, cfg_new_word(8));
    EXPECT_EQ(greedy.log, (std::vector<std::string>{"delete 1:8"}));
    EXPECT_EQ(t.cache.get_object_data(CFGHost, 8), nullptr);
}

TEST(CacheNotices, ADeletionOfAnUnknownDbidStartsAPendingQuery) {
    TwoFolders t;
    t.server.add(CFGHost, host(12, "later"));
    // Added after load(), so its query has not been sent yet. The notice for 77, which matches
    // nothing, is what sets it going.
    t.cache.add_folder(new cfg_cache_folder(3, nullptr, CFGHost, "dbid", 12));
    t.session.notify(CFGObjectDeleted, CFGHost, cfg_new_word(77));
    EXPECT_TRUE(t.rec.log.empty());
    ASSERT_EQ(t.session.sent.size(), 1u);
    t.session.answer_all();
    EXPECT_EQ(t.cache.get_folder(3)->get_count(), 1);
}

TEST(CacheNotices, EventsWithoutAnObjectOrOfOtherTypesChangeNothing) {
    TwoFolders t;
    for (int type : {CFGObjectAdded, CFGObjectDeleted, CFGObjectInfoChanged, CFGObjectInfo})
        t.session.notify(type, CFGHost, nullptr);
    t.session.notify(CFGObjectCount, CFGHost, nullptr);
    t.cache.on_event(nullptr);
    EXPECT_TRUE(t.rec.log.empty());
    EXPECT_EQ(t.cache.get_object_data(CFGHost, 8)->get_link_count(), 2u);
}

TEST(CacheNotices, ALostSessionUnbindsUntilTheNextLoad) {
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        TwoFolders t(mode);
        // Losing the session takes the cache's dispatcher away but not its pointer to the session.
        // Notices then reach nobody, so host 8 outlives the deletion sent next.
        t.session.lose();
        EXPECT_TRUE(t.session.dispatchers.empty());
        EXPECT_EQ(t.cache.get_connection(), &t.session);
        t.session.notify(CFGObjectDeleted, CFGHost, cfg_new_word(8));
        EXPECT_TRUE(t.rec.log.empty());
        t.session.connected = true;
        EXPECT_EQ(t.cache.load(5), CFGNoError);
        // One dispatcher, not two: loading again must not register the cache twice, or a notice
        // would reach it twice.
        EXPECT_EQ(t.session.dispatchers.size(), 1u);
        t.rec.log.clear();
        t.session.notify(CFGObjectDeleted, CFGHost, cfg_new_word(8));
        EXPECT_EQ(t.rec.log.size(), 2u);
    }
}

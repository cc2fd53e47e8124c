// The load cycle over the scripted session, in both call modes: the requests
// sent, answers from the store, completion, and the failures that end a load.
#include <gtest/gtest.h>

#include "cache_testing.h"

using namespace cachetest;

namespace {

// An entry is the object type's number, a space and the pairs, such as 10 dbid=8 for a host query;
// 9 stands for an application. Failed sends are listed too.
std::vector<std::string> sent_of(const FakeSession& s) {
    std::vector<std::string> out;
    for (const Sent& x : s.sent)
        out.push_back(std::to_string(x.type) + " " + x.pairs);
    return out;
}

class CacheLoad : public testing::TestWithParam<CfgCallMode> {
protected:
    // The cache is built without a callback and given one afterwards, so the log does not begin
    // with "init". The server is filled after the session exists, which is fine because records
    // are looked up when a request is answered.
    CacheLoad() : session(7, GetParam(), server), cache(0, nullptr, nullptr) {
        cache.set_callback(rec);
        server.add(CFGApplication, app(7, "app"));
        server.add(CFGHost, host(8, "box"));
        server.add(CFGApplication, app(20, "srv-a"));
        server.add(CFGApplication, app(21, "srv-b"));
    }
    bool async() const { return GetParam() == CFGAsync; }
    // Lets an asynchronous session answer what is outstanding.
    void drive() {
        // In synchronous mode load has already waited for its answers, so nothing is left to do
        // and the same test body serves both modes.
        if (async())
            session.answer_all();
    }
    // The application by name; its host (4) and servers (6) hang below it.
    void own_application_folders() {
        cache.add_folder(new cfg_cache_folder(0, "app", CFGApplication, "name", "app"));
        rec.on_add = [](cfg_cache& c, cfg_cache_folder_int& f, cfg_cache_object_int& o) {
            // The hook runs for objects at each level. Without this test the host and the two
            // servers would be given the same two folders as well, and the tree would keep
            // growing.
            if (f.get_folder_id() != 0)
                return;
            o.add_folder(new cfg_cache_folder(4, "host", CFGHost, "dbid", 8));
            auto* servers = new cfg_cache_folder(6, "servers", CFGApplication, "dbid", 20);
            // Starts a second query. Without it both DBIDs would be pairs of one filter, and since
            // a record has a single DBID, none could match 20 and 21 together.
            servers->new_filter();
            servers->add_filter("dbid", 21);
            o.add_folder(servers);
            (void)c;
        };
    }

    // The order of these members matters: they are destroyed from the last to the first. The cache
    // goes while its callback and session still exist and can leave the session's dispatchers, and
    // the session goes before the server it refers to.
    Server server;
    FakeSession session;
    Recorder rec;
    cfg_cache cache;
};

} // namespace

TEST_P(CacheLoad, AnApplicationByNameThenItsHostAndServers) {
    own_application_folders();
    // Folder 0 has to be answered first, because the folders for the host and the servers come
    // into being only when the application is added.
    EXPECT_EQ(cache.load(7), CFGNoError);
    EXPECT_EQ(session.sent.size(), async() ? 1u : 4u); // asynchronous: one at a time
    drive();
    EXPECT_EQ(sent_of(session),
              (std::vector<std::string>{"9 name=\"app\"", "10 dbid=8", "9 dbid=20", "9 dbid=21"}));
    EXPECT_EQ(rec.log, (std::vector<std::string>{"add 0:7", "add 4:8", "add 6:20", "add 6:21", "complete"}));
    EXPECT_EQ(cache.get_status(), CCS_LOADED);
    EXPECT_EQ(cache.get_current_folder(), nullptr);
    cfg_cache_object_int* own = cache.get_folder_object(0);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(static_cast<CfgApplication*>(own->get_object_data())->name, "app");
    EXPECT_EQ(own->get_folder(6)->get_count(), 2);
    // Resolved, because objects had arrived by the time the last of its two queries was processed.
    EXPECT_EQ(own->get_folder(6)->get_state(), CFS_RESOLVED);
    EXPECT_EQ(cache.get_connection(), &session);
    EXPECT_EQ(session.dispatchers, (std::vector<cfg_dispatch_interface*>{&cache}));

    // A new folder the store answers asks the server nothing and completes once.
    rec.log.clear();
    // Host 8 came with the first load and is in the store, so the count of requests stays at 4.
    own->add_folder(new cfg_cache_folder(5, "again", CFGHost, "dbid", 8));
    EXPECT_EQ(cache.load(7), CFGNoError);
    drive();
    EXPECT_EQ(session.sent.size(), 4u);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"add 5:8", "complete"}));
    EXPECT_EQ(own->get_folder(5)->get_state(), CFS_UNRESOLVED); // processed before the object came
    EXPECT_EQ(own->get_folder(5)->get_count(), 1);
    EXPECT_EQ(session.dispatchers.size(), 1u); // registered once
}

TEST_P(CacheLoad, NothingToAskCompletesOnceDuringTheCall) {
    // A folder without a filter has nothing to ask and starts as unresolved, so load finds no
    // query.
    cache.add_folder(new cfg_cache_folder(1, "filled", CFGHost));
    EXPECT_EQ(cache.load(7), CFGNoError);
    EXPECT_EQ(cache.get_status(), CCS_LOADED);
    // Checked without drive: even in asynchronous mode the completion comes from inside load,
    // since there is no answer to wait for.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete"}));
    EXPECT_TRUE(session.sent.empty());
    // A failed lookup leaves the cache without a connection, dropping the earlier one, and reports
    // by its return value alone: the log does not grow.
    EXPECT_EQ(cache.load(99), CFGServerNotFound); // no session of that handle
    EXPECT_EQ(cache.get_connection(), nullptr);
    EXPECT_EQ(rec.log.size(), 1u);
}

TEST_P(CacheLoad, QueriesOfOneDbidTheStoreHoldsAreAnsweredThere) {
    // The name differs from the server's application 7, which is "app", so the checks below can
    // tell where the shown record came from.
    stored(cache, CFGApplication, app(7, "held"));
    struct Case {
        const char* key;
        bool asked;
    } const cases[] = {{"dbid", false}, {"DBID", true}};
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        session.sent.clear();
        rec.log.clear();
        // The ids run on because the cache refuses a second top-level folder with an id it already
        // has.
        auto* f = new cfg_cache_folder(id++, nullptr, CFGApplication, c.key, 7);
        cache.add_folder(f);
        EXPECT_EQ(cache.load(7), CFGNoError);
        drive();
        EXPECT_EQ(session.sent.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(f->get_count(), c.asked ? 0 : 1); // the server's answer is filtered by "dbid" only
        // Unresolved in both cases for different reasons: from the store the object arrives after
        // the query was marked processed, and from the server no object arrives.
        EXPECT_EQ(f->get_state(), CFS_UNRESOLVED);
        EXPECT_EQ(rec.log.back(), "complete");
    }
    // The held record is shown, not copied again.
    cfg_cache_object_data* r = cache.get_object_data(CFGApplication, 7);
    EXPECT_STREQ(static_cast<CfgApplication*>(r->object_data)->name, "held");
    // One link, that of the object in the first folder; the DBID query brought no object and so
    // added none.
    EXPECT_EQ(r->get_link_count(), 1u);
}

TEST_P(CacheLoad, AFailedSendEndsTheLoadAndTheNextLoadRetries) {
    own_application_folders();
    session.fail_sends = 1;
    // The send fails inside load, so both modes return its error directly. Nothing was queued, and
    // drive has nothing to answer.
    EXPECT_EQ(cache.load(7), CFGConnWriteError);
    drive();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"error 21"}));
    EXPECT_EQ(session.sent.size(), 1u);
    EXPECT_TRUE(cache.is_completed());
    // The status stays at being loaded although no request is outstanding: is_completed tells
    // whether something is awaited, the status whether the load got through.
    EXPECT_EQ(cache.get_status(), CCS_BEINGLOADED);
    rec.log.clear();
    EXPECT_EQ(cache.load(7), CFGNoError);
    drive();
    // The failed send counts as one, and the retry sends all four queries again from the first: 1
    // + 4 = 5.
    EXPECT_EQ(session.sent.size(), 5u);
    EXPECT_EQ(rec.log.back(), "complete");
    EXPECT_EQ(cache.get_status(), CCS_LOADED);
}

TEST_P(CacheLoad, AnErrorAnswerEndsTheWaitAndNoFurtherRequestGoesOut) {
    own_application_folders();
    session.error_answers = 1;
    // An asynchronous load has returned before the error comes and can report it only through the
    // callback; a synchronous one returns the code.
    EXPECT_EQ(cache.load(7), async() ? CFGNoError : CFGObjectNotFound);
    drive();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"error 10"}));
    EXPECT_EQ(session.sent.size(), 1u);
    EXPECT_TRUE(cache.is_completed());
    if (!async()) {
        // on_error marks the wait as complete, so the session leaves its loop after one pass and
        // does not run up to its bound.
        EXPECT_EQ(session.waits, 1);
    }
    EXPECT_EQ(cache.load(7), CFGNoError);
    drive();
    EXPECT_EQ(cache.get_status(), CCS_LOADED);
}

TEST_P(CacheLoad, ACallbackThatCleansOnErrorEndsTheLoad) {
    own_application_folders();
    rec.clean_on_error = true;
    session.error_answers = 1;
    // The callback destroys the folders while the load is still in progress, so load must not go
    // back to the folder it was asking for.
    EXPECT_EQ(cache.load(7), async() ? CFGNoError : CFGObjectNotFound);
    drive();
    EXPECT_EQ(cache.get_status(), CCS_UNLOADED);
    EXPECT_EQ(cache.get_folder_count(), 0);
    EXPECT_EQ(cache.get_connection_handle(), -1);
    // Cleaning also takes the cache off the session. That happens on the request path, before the
    // dispatcher path copies its list, so the same error does not reach the cache a second time.
    EXPECT_TRUE(session.dispatchers.empty());
    EXPECT_EQ(session.sent.size(), 1u);
}

TEST_P(CacheLoad, TwoFiltersAreTwoRequestsOneAfterTheOther) {
    auto* f = new cfg_cache_folder(1, nullptr, CFGApplication, "dbid", 20);
    f->new_filter();
    f->add_filter("dbid", 21);
    cache.add_folder(f);
    cache.load(7);
    if (async()) {
        EXPECT_EQ(session.sent.size(), 1u);
        session.answer_next(); // the first completion sends the second
        EXPECT_EQ(session.sent.size(), 2u);
        // The folder carries the id of its latest request, which is how the second answer is
        // matched to it.
        EXPECT_EQ(f->get_request_id(), session.sent[1].id);
        session.answer_next();
    }
    EXPECT_EQ(sent_of(session), (std::vector<std::string>{"9 dbid=20", "9 dbid=21"}));
    EXPECT_EQ(f->get_count(), 2);
    EXPECT_EQ(rec.log.back(), "complete");
}

TEST_P(CacheLoad, AnAnswerDeliveredBothWaysIsAttachedOnce) {
    struct Case {
        Route route;
        int objects; // in the folder afterwards
        bool loaded; // the load completed
    };
    // Asynchronous answers count only through the request path; a
    // synchronous one through either, and only the request path completes.
    const Case cases[] = {{kBoth, 1, true}, {kRequest, 1, true}, {kDispatch, async() ? 0 : 1, false}};
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        session.route = c.route;
        // The waits add up over the session, and the case that times out needs the full bound for
        // itself.
        session.waits = 0;
        // The cases use hosts 31, 32 and 33. A DBID from an earlier case would be answered by the
        // store, and no request would go out.
        uint32_t dbid = 30 + id; // a host the store does not hold yet
        server.add(CFGHost, host(dbid, "h"));
        auto* f = new cfg_cache_folder(id++, nullptr, CFGHost, "dbid", (int)dbid);
        cache.add_folder(f);
        CfgErrorCode e = cache.load(7);
        drive();
        EXPECT_EQ(f->get_count(), c.objects);
        EXPECT_EQ(cache.get_status() == CCS_LOADED, c.loaded);
        if (!c.loaded && !async()) {
            EXPECT_EQ(e, CFGServerNotFound); // the session's wait timed out
        }
        // The last case never completes. Removing its folder and whatever is pending keeps one
        // case from affecting the next.
        cache.destroy_folder(f);
        session.pending.clear();
    }
}

TEST_P(CacheLoad, AnotherRequestsCompletionChangesNothing) {
    auto* f = new cfg_cache_folder(1, nullptr, CFGHost, "dbid", 8);
    cache.add_folder(f);
    if (!async()) {
        // Synchronous completions are not matched by id: only the
        // asynchronous case has a foreign one.
        cache.load(7);
        EXPECT_EQ(cache.get_status(), CCS_LOADED);
        return;
    }
    cache.load(7);
    ASSERT_EQ(session.sent.size(), 1u);
    CfgEvent foreign{};
    foreign.cfgServer = 7;
    foreign.cfgEventType = CFGEndObjectList;
    // Far from the single id that is outstanding, so the event cannot be taken for the folder's
    // own completion.
    foreign.cfgRequestID = session.sent[0].id + 1000;
    cache.on_complete(foreign);
    EXPECT_EQ(f->get_state(), CFS_UNPROCESSED);
    EXPECT_EQ(cache.get_status(), CCS_BEINGLOADED);
    EXPECT_EQ(session.sent.size(), 1u);
    // The real end of the list still finds the folder waiting, which shows that the foreign event
    // used nothing up.
    session.answer_all();
    EXPECT_EQ(f->get_state(), CFS_RESOLVED);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"add 1:8", "complete"}));
}

INSTANTIATE_TEST_SUITE_P(BothModes, CacheLoad, testing::Values(CFGSync, CFGAsync),
                         [](const testing::TestParamInfo<CfgCallMode>& i) {
                             // Becomes the suffix of the test names; googletest requires these
                             // suffixes to be unique and without blanks.
                             return i.param == CFGSync ? std::string("Sync") : std::string("Async");
                         });

TEST(CacheLoadSync, AWaitThatEndsUnansweredEndsTheLoadOnce) {
    struct Case {
        const char* what;
        std::function<void(FakeSession&)> setup;
        size_t sends;
    } const cases[] = {
        {"the session times out", [](FakeSession& s) { s.silent = true; }, 1},
        {"the session returns without an answer", [](FakeSession& s) { s.no_wait = true; }, 1},
    };
    // In the first case the session gives up at its bound and returns the error. In the second it
    // returns CFGNoError at once, and the cache has to notice by itself that its request was not
    // completed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        FakeSession session(8, CFGSync, server);
        c.setup(session);
        Recorder rec;
        cfg_cache cache(0, nullptr, &rec);
        cache.add_folder(new cfg_cache_folder(1, nullptr, CFGHost, "dbid", 8));
        EXPECT_EQ(cache.load(8), CFGServerNotFound);
        // "init" appears because the callback is given to the constructor here. The single error
        // shows that the failed wait is reported once.
        EXPECT_EQ(rec.log, (std::vector<std::string>{"init", "error 1"}));
        EXPECT_EQ(session.sent.size(), c.sends);
        // The silent session stops at 51 waits, one past the bound of 50; the one that does not
        // wait stays at 0.
        EXPECT_LE(session.waits, session.wait_bound + 1);
    }
}

TEST(CacheLoadAsync, AFolderDestroyedUnderLoadIsNoLongerCurrent) {
    Server server;
    server.add(CFGApplication, app(7, "app"));
    server.add(CFGHost, host(8, "box"));
    FakeSession session(9, CFGAsync, server);
    Recorder rec;
    rec.on_add = [](cfg_cache&, cfg_cache_folder_int& f, cfg_cache_object_int& o) {
        if (f.get_folder_id() == 0)
            o.add_folder(new cfg_cache_folder(4, "host", CFGHost, "dbid", 8));
    };
    cfg_cache cache(0, nullptr, &rec);
    cache.add_folder(new cfg_cache_folder(0, "app", CFGApplication, "name", "app"));
    cache.load(9);
    session.answer_next(); // the application; the host's request goes out
    ASSERT_EQ(session.sent.size(), 2u);
    cfg_cache_folder_int* host_folder = cache.get_folder_object(0)->get_folder(4);
    ASSERT_EQ(cache.get_current_folder(), host_folder);
    // The application is deleted: its object goes, the folder under load too.
    session.notify(CFGObjectDeleted, CFGApplication, cfg_new_word(7));
    EXPECT_EQ(cache.get_current_folder(), nullptr);
    EXPECT_EQ(cache.get_folder(0)->get_count(), 0);
    session.answer_all(); // the host's answer finds no folder; the load ends
    EXPECT_EQ(cache.get_status(), CCS_LOADED);
    EXPECT_EQ(rec.log.back(), "complete");
    EXPECT_NE(cache.get_object_data(CFGHost, 8), nullptr); // unlinked, for later lookups

    // The cache's own destruction of folders forgets a current one at any depth.
    cache.remove_object_data(cache.get_object_data(CFGHost, 8)); // so the host is asked for again
    // The folder's earlier query has been processed, so it needs a new filter before load has
    // anything to ask.
    cache.get_folder(0)->add_filter("name", "app");
    cache.load(9);
    session.answer_next();
    ASSERT_NE(cache.get_current_folder(), nullptr);
    // The folder under load hangs two levels down, below the application object of this one, so
    // forgetting it takes more than comparing the destroyed folder with the current one.
    cache.destroy_folder(cache.get_folder(0));
    EXPECT_EQ(cache.get_current_folder(), nullptr);
    // The host's request is still outstanding, and its answer now comes for a folder that no
    // longer exists.
    session.answer_all();
}

TEST(CacheFolders, TopLevelFoldersByIdSwapAndDestroy) {
    cfg_cache cache(4, "c", nullptr);
    auto* three = new cfg_cache_folder(3, "three", CFGHost);
    EXPECT_TRUE(cache.add_folder(three));
    // On the stack, because a refused folder stays with the caller; one that is accepted belongs
    // to the cache and must come from new.
    cfg_cache_folder again(3, "again", CFGHost);
    EXPECT_FALSE(cache.add_folder(&again));
    EXPECT_FALSE(cache.add_folder(nullptr));
    cache.swap_folder_ids(3, 2); // only one of them: nothing
    EXPECT_EQ(cache.get_folder(3), three);
    EXPECT_EQ(three->get_folder_id(), 3u);
    auto* two = new cfg_cache_folder(2, "two", CFGHost);
    cache.add_folder(two);
    // The folders stay where they are and exchange numbers, both in the cache's lookup and in what
    // each returns as its own id.
    cache.swap_folder_ids(3, 2);
    EXPECT_EQ(cache.get_folder(2), three);
    EXPECT_EQ(cache.get_folder(3), two);
    EXPECT_EQ(three->get_folder_id(), 2u);
    EXPECT_EQ(two->get_folder_id(), 3u);
    cache.destroy_folder(two);
    EXPECT_EQ(cache.get_folder(3), nullptr);
    EXPECT_EQ(cache.get_folder_count(), 1);
    cache.destroy_folder(&again); // not a folder of the cache: ignored
    EXPECT_EQ(cache.get_folder_count(), 1);
    cache.set_role(CCR_RELOAD);
    // Cleaning drops the folders but keeps what identifies the cache, its role and its id.
    cache.clean();
    EXPECT_EQ(cache.get_role(), CCR_RELOAD);
    EXPECT_EQ(cache.get_folder_count(), 0);
    EXPECT_EQ(cache.get_id(), 4u);
}

TEST(CacheBinding, ACacheServesOneSessionAtATime) {
    Server server;
    FakeSession a(11, CFGSync, server), b(12, CFGAsync, server);
    {
        // The inner scope ends the cache's life before the sessions', so the effect of its
        // destructor on b can be checked.
        cfg_cache cache(0, nullptr, nullptr);
        cache.set_connection(11);
        EXPECT_EQ(a.dispatchers.size(), 1u);
        cache.set_connection(&a, false); // rebinding without dispatch leaves it
        EXPECT_TRUE(a.dispatchers.empty());
        cache.set_connection(11);
        // Binding to another handle takes the cache off the first session before it joins the
        // second, so events of a no longer reach it.
        cache.set_connection(12);
        EXPECT_TRUE(a.dispatchers.empty());
        EXPECT_EQ(b.dispatchers.size(), 1u);
        EXPECT_EQ(cache.get_connection_handle(), 12);
    }
    EXPECT_TRUE(b.dispatchers.empty()); // the destructor leaves it
}

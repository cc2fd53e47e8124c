// Notices of added, changed and deleted objects, and verification against a
// fresh load into a second store, in both call modes.
#include <gtest/gtest.h>

#include "kestova/cfgdelta.h"
#include "rcache_testing.h"

using namespace rcachetest;

namespace {

// Drives a whole cache against a fake server and compares the callbacks it makes, kept as text
// lines in a log. Most tests load a small tree of applications, then send a notice or alter the
// server and call verify, which loads a second tree and compares it with the main one. The fixture
// runs its tests in synchronous and asynchronous mode with the same expectations; the plain tests
// need control over single answers and are asynchronous. The log is cleared after loading, so it
// holds only what the step under test caused.
constexpr cfg_handle_t kHandle = 21;

// The delta from the server's record to a copy changed by `change`.
template <class T, class F> void* delta_of(int type, T* record, F change) {
    // The change is made on a copy, so the record passed in stays as it was. After a notice built
    // this way the fake server still holds the old values.
    auto* changed = static_cast<T*>(ConfCopyObject(type, record, 0));
    change(changed);
    void* delta = nullptr;
    EXPECT_EQ(ConfDiffObject(type, record, changed, &delta), 1);
    // Only the delta is handed on; the changed copy has served its purpose once the two were
    // compared.
    ConfFreeObject(type, changed, 0);
    return delta;
}

// Used in two ways: directly on a server record, so that the next load differs, and inside
// delta_of on a copy, so that the server stays unchanged.
void rename(CfgApplication* a, const char* name) {
    StringDelete(a->name);
    a->name = StringCreate(name);
}

class RcacheNotices : public testing::TestWithParam<CfgCallMode> {
protected:
    // Application 50 lists 51 and 52 as its servers. 53 is on the server but in no list, so it
    // enters the cache only when a test asks for it by DBID.
    RcacheNotices() : session(kHandle, GetParam(), server), cache(0, &rec) {
        server.add(CFGApplication, app(50, "app", {51, 52}));
        server.add(CFGApplication, app(51, "srv-a"));
        server.add(CFGApplication, app(52, "srv-b"));
        server.add(CFGApplication, app(53, "srv-c"));
    }
    bool async() const { return GetParam() == CFGAsync; }
    // A synchronous call has its answers by the time it returns, so there is nothing to deliver.
    // In asynchronous mode the load or verification ends only in here.
    void drive() {
        if (async())
            session.answer_all();
    }
    // The application by name, its servers through appServerDBIDs.
    void app_tree() {
        // The name finds application 50, and the child descriptor then asks for one application
        // per entry in its server list, giving 51 and 52.
        auto* top = new cfg_rcache_descriptor(1, CFGApplication, "name", "app");
        *top + new cfg_rcache_descriptor(2, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
        cache.get_descriptor() + top;
    }
    void load() {
        EXPECT_EQ(cache.load(kHandle), CFGNoError);
        drive();
        // Checking the last entry proves the load ended well before the log is emptied; the object
        // events before it are of no interest to the tests.
        ASSERT_EQ(rec.log.back(), "complete 0");
        rec.log.clear();
    }
    // A notice through the dispatch entry (a synchronous session has none).
    void notify(int event_type, int object_type, void* object) {
        cfg_event e(event_type, kHandle);
        e.event.cfgObjectType = object_type;
        e.event.cfgObject = object;
        cache.on_event(&e.event);
    }
    // Follows the first record of container 1 without a null check, so application 50 must be in
    // the main tree when this is called.
    std::string servers() { return dbids_of(cache.get_container_record(1)->get_container(2)); }
    // Reads the object in the main store, and gives null if the store does not hold that DBID.
    const char* main_name(uint32_t dbid) {
        cfg_rcache_object* o = cache.get_object(CFGApplication, dbid);
        return o ? static_cast<CfgApplication*>(*o)->name : nullptr;
    }

    // The order matters: session takes server and cache takes rec when constructed. Members are
    // destroyed in reverse, so the cache goes while the recorder, session and server still exist.
    Server server;
    FakeSession session;
    Recorder rec;
    cfg_rcache cache;
};

INSTANTIATE_TEST_SUITE_P(Modes, RcacheNotices, testing::Values(CFGSync, CFGAsync),
                         [](const testing::TestParamInfo<CfgCallMode>& i) {
                             return std::string(i.param == CFGSync ? "Sync" : "Async");
                         });

} // namespace

TEST_P(RcacheNotices, AChangeUpdatesOnceAndIsReportedPerRecordInLinkOrder) {
    // Three descriptors ask for the same DBID, so the store holds one object with three records
    // linked to it, in the order 1, 2, 3.
    for (int id = 1; id <= 3; id++)
        cache.get_descriptor() + new cfg_rcache_descriptor(id, CFGApplication, "dbid", 51);
    load();
    std::vector<int> parents;
    std::vector<std::string> names;
    // Reads the name at the moment of the call, which shows whether the object was updated before
    // or after the report. It accepts a null record because the notices for unheld objects further
    // down reach it as well.
    rec.on_event_hook = [&](cfg_rcache&, CfgEvent*, cfg_rcache_record* r) {
        parents.push_back(r ? r->get_parent_id() : -1);
        names.push_back(r ? static_cast<CfgApplication*>(*r)->name : "");
    };
    auto* srv = static_cast<CfgApplication*>(server.find(CFGApplication, 51));
    notify(CFGObjectInfoChanged, CFGApplication,
           delta_of(CFGApplication, srv, [](CfgApplication* a) { rename(a, "srv-a2"); }));
    // The object is shared, so the delta must be applied once, not once for each of the three
    // records.
    EXPECT_EQ(rec.updates, 1);
    EXPECT_EQ(rec.log, std::vector<std::string>(3, "event 5 dbid 51 record 51"));
    EXPECT_EQ(parents, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(names, std::vector<std::string>(3, "srv-a2")); // each call after the update
    EXPECT_STREQ(main_name(51), "srv-a2");

    // Notices for objects the cache does not hold are passed on and change nothing.
    rec.log.clear();
    parents.clear();
    auto* other = static_cast<CfgApplication*>(server.find(CFGApplication, 53));
    notify(CFGObjectInfoChanged, CFGApplication,
           delta_of(CFGApplication, other, [](CfgApplication* a) { rename(a, "x"); }));
    // A deletion notice carries just the DBID as a single word, not a record.
    notify(CFGObjectDeleted, CFGApplication, cfg_new_word(53));
    // The notice gets a copy, and the server keeps its own record.
    notify(CFGObjectAdded, CFGApplication, ConfCopyObject(CFGApplication, other, 0));
    EXPECT_EQ(rec.log, (std::vector<std::string>{"event 5 dbid 53 record none", "event 4 dbid 53 record none",
                                                 "event 3 dbid 53 record none"}));
    EXPECT_EQ(cache.get_object(CFGApplication, 53), nullptr); // an added object is not taken
    EXPECT_EQ(rec.updates, 1);
}

TEST_P(RcacheNotices, ADeletionIsReportedPerRecordBeforeEachGoes) {
    cache.get_descriptor() + new cfg_rcache_descriptor(1, CFGApplication, "dbid", 51);
    cache.get_descriptor() + new cfg_rcache_descriptor(2, CFGApplication, "dbid", 51);
    load();
    std::vector<int> links;
    // Looks at the cache from inside the callback: the record being reported must still be linked,
    // in its container, and its object still in the store, so that a client can read it one last
    // time.
    rec.on_event_hook = [&](cfg_rcache& c, CfgEvent*, cfg_rcache_record* r) {
        links.push_back(r->get_object().get_links_number());
        EXPECT_EQ(r->get_parent()->get_first_record(), r); // still in its container
        EXPECT_EQ(c.get_object(CFGApplication, 51), &r->get_object());
    };
    notify(CFGObjectDeleted, CFGApplication, cfg_new_word(51));
    EXPECT_EQ(rec.log, std::vector<std::string>(2, "event 4 dbid 51 record 51"));
    // The count falls from 2 to 1 between the calls, so the first record is gone before the second
    // is reported.
    EXPECT_EQ(links, (std::vector<int>{2, 1}));
    EXPECT_EQ(cache.get_object(CFGApplication, 51), nullptr);
    EXPECT_EQ(cache.get_container_record(1), nullptr);
    EXPECT_EQ(cache.get_container_record(2), nullptr);

    // An object without records leaves silently.
    rec.log.clear();
    rec.on_event_hook = nullptr;
    // Puts an object into the store directly, without a descriptor or record, so there is nothing
    // to report the deletion for.
    ASSERT_NE(cache.create_object(CFGApplication, server.find(CFGApplication, 53)), nullptr);
    notify(CFGObjectDeleted, CFGApplication, cfg_new_word(53));
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(cache.get_object(CFGApplication, 53), nullptr);
}

TEST_P(RcacheNotices, ADeletionEndsOnceARecordBelowTookTheObjectWithIt) {
    // Application 51, and below its record application 51 again.
    auto* top = new cfg_rcache_descriptor(1, CFGApplication, "dbid", 51);
    *top + new cfg_rcache_descriptor(2, CFGApplication, kDBID, "dbid", 0);
    cache.get_descriptor() + top;
    load();
    // The child descriptor asks by the record's own DBID, which puts a second record of the same
    // object below the first.
    ASSERT_EQ(cache.get_object(CFGApplication, 51)->get_links_number(), 2);
    notify(CFGObjectDeleted, CFGApplication, cfg_new_word(51));
    // Destroying the top record also destroys the one below it, and with that the last link and
    // the object. The walk over the records must notice this and stop, which is why there is one
    // event and not two.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"event 4 dbid 51 record 51"}));
    EXPECT_EQ(cache.get_object(CFGApplication, 51), nullptr);
    EXPECT_EQ(cache.get_container_record(1), nullptr);
}

// Uses the fake session's separate object and end steps to slip a deletion in between them. The
// request then ends while the record it would build on no longer exists.
TEST(RcacheNoticesAsync, ARecordDeletedBeforeItsRequestEndsIsNotUsed) {
    Server server;
    server.add(CFGApplication, app(50, "app", {51, 52}));
    server.add(CFGApplication, app(51, "srv-a", {53}));
    server.add(CFGApplication, app(52, "srv-b", {53}));
    server.add(CFGApplication, app(53, "srv-c"));
    FakeSession session(kHandle, CFGAsync, server);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    auto* top = new cfg_rcache_descriptor(1, CFGApplication, "dbid", 50);
    auto* servers = new cfg_rcache_descriptor(2, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
    *servers + new cfg_rcache_descriptor(3, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
    *top + servers;
    cache.get_descriptor() + top;
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    // Answers the request for application 50 alone, after which the request for its first server
    // is out.
    session.answer(session.last_id());
    // The first server's answer: its object arrives, is deleted, then the
    // answer ends; the request builds nothing under the destroyed record.
    CfgRequestID first = session.sent[1].id;
    session.object(first, CFGApplication, ConfCopyObject(CFGApplication, server.find(CFGApplication, 51), 0));
    session.notify(CFGObjectDeleted, CFGApplication, cfg_new_word(51));
    // Taken before the first server's request ends, because the request for 52 is expected to go
    // out after that point.
    size_t before = session.sent.size();
    session.end(first);
    session.answer_all();
    // Had the deleted record been used, a third request would follow, for server 53 below 51.
    EXPECT_EQ(session.sent.size(), before + 2); // 52, then 52's server: nothing for 51's
    EXPECT_EQ(dbids_of(cache.get_container_record(1)->get_container(2)), "52");
    EXPECT_EQ(rec.log.back(), "complete 0");
}

TEST_P(RcacheNotices, AVerificationReportsAddsChangesDeletionsBetween100And101) {
    app_tree();
    load();
    // On the server: 52 goes, 51 and 50 change, 53 joins the list.
    auto* own = static_cast<CfgApplication*>(server.find(CFGApplication, 50));
    // The connection entry has to be fetched before its node is removed, since the node is the
    // only way to reach it here. ListRemoveNode unlinks the node and the entry is then freed
    // separately.
    void* gone = own->appServerDBIDs->pNodeTail->pObject;
    ListRemoveNode(own->appServerDBIDs, own->appServerDBIDs->pNodeTail);
    ConfFreeStruct(1038, gone);
    auto* c = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
    c->appServerDBID = 53;
    // The server's list is now 51 and 53, while the main tree still has 51 and 52.
    ListAddTail(own->appServerDBIDs, c);
    server.remove(CFGApplication, 52);
    rename(static_cast<CfgApplication*>(server.find(CFGApplication, 51)), "srv-a2");
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    // A synchronous verification is over when the call returns, so the mode is still on here only
    // in asynchronous mode.
    EXPECT_TRUE(cache.is_verify_mode() == async());
    drive();
    // Additions come first, then changes, then deletions. The added object has no record in the
    // main tree, so it is reported without one.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 100", "event 3 dbid 53 record none",
                                                 "event 5 dbid 50 record 50", "event 5 dbid 51 record 51",
                                                 "event 4 dbid 52 record 52", "complete 101"}));
    EXPECT_FALSE(cache.is_verify_mode());
    EXPECT_TRUE(cache.is_primary_status());
    // The tree loses 52 but does not gain 53: a comparison updates and removes what the main tree
    // holds and only reports what is new.
    EXPECT_EQ(servers(), "51");
    EXPECT_STREQ(main_name(51), "srv-a2");
    EXPECT_EQ(cache.get_object(CFGApplication, 53), nullptr);
    EXPECT_EQ(cache.get_object(CFGApplication, 52), nullptr);
    // The data of application 50 was updated all the same, so its list has the two entries 51 and
    // 53 although the tree below it holds only 51.
    EXPECT_EQ(
        static_cast<CfgApplication*>(*cache.get_object(CFGApplication, 50))->appServerDBIDs->nObjectsCount,
        2u);

    // Nothing differs now but the server's 53, which the main tree lacks.
    rec.log.clear();
    // 53 is reported again because it was not taken the first time; the change to 50 and 51 and
    // the loss of 52 are already in the main store and stay quiet.
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    drive();
    EXPECT_EQ(rec.log,
              (std::vector<std::string>{"complete 100", "event 3 dbid 53 record none", "complete 101"}));
}

TEST_P(RcacheNotices, AVerificationWithoutDifferencesReportsOnly100And101) {
    app_tree();
    load();
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    drive();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 100", "complete 101"}));
    EXPECT_EQ(servers(), "51,52");
    // The second load must not leave its own record for application 50 in the main container.
    EXPECT_EQ(cache.get_container(1)->get_count(), 1);
}

TEST_P(RcacheNotices, AFailedVerificationLeavesTheMainTreeAsItWas) {
    app_tree();
    load();
    // Gives the verification a real difference to find, so the unchanged name at the end proves
    // that nothing was carried over.
    rename(static_cast<CfgApplication*>(server.find(CFGApplication, 51)), "srv-a2");
    if (async()) {
        EXPECT_EQ(cache.verify(kHandle), CFGNoError);
        // The top answer succeeds and the following request fails, so the verification tree is
        // half built when it is dropped.
        session.answer(session.last_id());
        session.error(session.last_id(), CFGError, CFGObjectNotFound);
    } else {
        session.sync_error = CFGObjectNotFound;
        EXPECT_EQ(cache.verify(kHandle), CFGObjectNotFound);
    }
    // Even a failed verification reports 100 first, but the error takes the place of 101 and no
    // differences are listed.
    EXPECT_EQ(rec.log,
              (std::vector<std::string>{"complete 100", "error " + std::to_string(CFGObjectNotFound)}));
    EXPECT_FALSE(cache.is_verify_mode());
    EXPECT_EQ(servers(), "51,52");
    EXPECT_STREQ(main_name(51), "srv-a");
    // Nothing of the discarded tree is left to send.
    EXPECT_EQ(cache.get_queued_count(), 0);
    rec.log.clear();
    // With an empty queue the load completes within the call, so no drive is needed even in
    // asynchronous mode.
    EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 0"}));
}

TEST_P(RcacheNotices, AComparisonWhoseDeletionTakesFurtherObjectsReportsEachOnce) {
    app_tree();
    // Loads 53 as a record of its own beside application 50, so that one deletion remains after
    // the one that takes the servers along.
    cache.get_descriptor() + new cfg_rcache_descriptor(3, CFGApplication, "dbid", 53);
    load();
    // Application 50 goes with its servers' records; 53 goes too.
    server.remove(CFGApplication, 50);
    server.remove(CFGApplication, 53);
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    drive();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 100", "event 4 dbid 50 record 50",
                                                 "event 4 dbid 53 record 53", "complete 101"}));
    EXPECT_EQ(cache.get_count(CFGApplication), 0);
}

TEST(RcacheVerifyAsync, ASecondVerifyAbandonsTheFirst) {
    Server server;
    server.add(CFGApplication, app(50, "app", {51}));
    server.add(CFGApplication, app(51, "srv-a"));
    FakeSession session(kHandle, CFGAsync, server);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    auto* top = new cfg_rcache_descriptor(1, CFGApplication, "name", "app");
    *top + new cfg_rcache_descriptor(2, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
    cache.get_descriptor() + top;
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    session.answer_all();
    rec.log.clear();
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    session.answer(session.last_id()); // the first verification's top answer
    // The outstanding request belongs to the first verification and asks for server 51.
    EXPECT_EQ(cache.get_outstanding_count(), 1);
    EXPECT_EQ(cache.verify(kHandle), CFGNoError); // the first one's outstanding request stays
    // The old request for 51 and the new one for application 50. The old answer still has to be
    // taken in when it comes, without feeding either tree.
    EXPECT_EQ(cache.get_outstanding_count(), 2);
    session.answer_all();
    EXPECT_EQ(cache.get_outstanding_count(), 0);
    // One 100 for two calls of verify: it is sent when a verification reaches its end, not when it
    // starts, so the abandoned one leaves no trace in the log.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 100", "complete 101"}));
    EXPECT_EQ(dbids_of(cache.get_container_record(1)->get_container(2)), "51");
    EXPECT_FALSE(cache.is_verify_mode());
}

TEST(RcacheVerifyAsync, MainTreeAnswersDuringAVerificationStayInTheMainStore) {
    Server server;
    server.add(CFGApplication, app(50, "app", {51}));
    server.add(CFGApplication, app(51, "srv-a"));
    FakeSession session(kHandle, CFGAsync, server);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    auto* top = new cfg_rcache_descriptor(1, CFGApplication, "name", "app");
    *top + new cfg_rcache_descriptor(2, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
    cache.get_descriptor() + top;
    EXPECT_EQ(cache.load(kHandle), CFGNoError); // the main tree's request is out
    // Called before the main tree has any answer, so from here on requests of both trees are open
    // together and each answer must go to the store its request belongs to.
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    session.answer_all();
    EXPECT_FALSE(cache.is_verify_mode());
    // The main records link main objects, alive after the verification store went.
    cfg_rcache_record* own = cache.get_container_record(1);
    ASSERT_NE(own, nullptr);
    // Compares addresses and not contents, since an object from the verification store would hold
    // equal data but be gone by now.
    EXPECT_EQ(&own->get_object(), cache.get_object(CFGApplication, 50));
    EXPECT_STREQ(static_cast<CfgApplication*>(*own)->name, "app");
    EXPECT_STREQ(static_cast<CfgApplication*>(*own->get_container_record(2))->name, "srv-a");
    // Both trees fetch 50 and 51, yet each object is expected in the log once.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"event 6 dbid 50 record none", "event 6 dbid 51 record none",
                                                 "complete 100", "complete 101"}));
}

TEST(RcacheVerifyAsync, NoticesDuringAVerificationChangeOnlyItsStoreAndAreReportedAtTheEnd) {
    Server server;
    server.add(CFGApplication, app(50, "app", {51, 52}));
    server.add(CFGApplication, app(51, "srv-a"));
    server.add(CFGApplication, app(52, "srv-b"));
    FakeSession session(kHandle, CFGAsync, server);
    Recorder rec;
    cfg_rcache cache(0, &rec);
    auto* top = new cfg_rcache_descriptor(1, CFGApplication, "name", "app");
    *top + new cfg_rcache_descriptor(2, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
    cache.get_descriptor() + top;
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    session.answer_all();
    rec.log.clear();
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    // The changed object has to be in the verification store already, so that the notice below has
    // something to update there.
    session.answer(session.last_id()); // application 50 into the verification store
    auto* srv = static_cast<CfgApplication*>(server.find(CFGApplication, 50));
    session.notify(CFGObjectInfoChanged, CFGApplication,
                   delta_of(CFGApplication, srv, [](CfgApplication* a) { rename(a, "app2"); }));
    session.notify(CFGObjectAdded, CFGApplication, app(60, "new"));
    EXPECT_TRUE(rec.log.empty());
    // The lookup still gives the main object, with its old name, while the verification is
    // running.
    EXPECT_STREQ(static_cast<CfgApplication*>(*cache.get_object(CFGApplication, 50))->name, "app");
    session.answer_all();
    // The notices show up as ordinary differences: 60 is in the verification store but not in the
    // main one, and the names of 50 differ.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 100", "event 3 dbid 60 record none",
                                                 "event 5 dbid 50 record 50", "complete 101"}));
    EXPECT_STREQ(static_cast<CfgApplication*>(*cache.get_object(CFGApplication, 50))->name, "app2");
    EXPECT_EQ(cache.get_object(CFGApplication, 60), nullptr);

    // A lost server during a verification: 100, then the error.
    rec.log.clear();
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    // Drops the unanswered requests from the fake session, as a lost connection would; no answer
    // follows the notice.
    session.pending.clear();
    session.notify(CFGServerDisconnected, 0, nullptr);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 100", "error 1"}));
    EXPECT_FALSE(cache.is_verify_mode());
    // The main tree outlives the lost connection and keeps both servers.
    EXPECT_EQ(dbids_of(cache.get_container_record(1)->get_container(2)), "51,52");
}

TEST_P(RcacheNotices, ACallbackThatClearsTheCacheDuringTheComparison) {
    app_tree();
    cache.get_descriptor() + new cfg_rcache_descriptor(3, CFGApplication, "dbid", 53);
    load();
    // Application 50 still lists 52, so the fresh load also asks for a server that is no longer
    // there and must complete regardless.
    server.remove(CFGApplication, 52);
    server.remove(CFGApplication, 53);
    // Empties the cache in the middle of the comparison. Whatever the comparison meant to visit
    // next is gone when the callback returns, so it must not rely on records or objects it looked
    // up earlier.
    rec.on_event_hook = [](cfg_rcache& c, CfgEvent* e, cfg_rcache_record*) {
        if (e->cfgEventType == CFGObjectDeleted)
            c.clear();
    };
    EXPECT_EQ(cache.verify(kHandle), CFGNoError);
    drive();
    // 52 is missing from the server too, but it was cleared away before its turn and gets no
    // event. The closing 101 still comes.
    EXPECT_EQ(rec.log,
              (std::vector<std::string>{"complete 100", "event 4 dbid 53 record 53", "complete 101"}));
    EXPECT_EQ(cache.get_count(CFGApplication), 0);
    EXPECT_FALSE(cache.is_verify_mode());
}

// Load runs over the fake session in both call modes: the requests a tree
// makes, answers from the store, operation ids, run ends and failures.
#include <gtest/gtest.h>

#include "rcache_testing.h"

using namespace rcachetest;

namespace {

constexpr cfg_handle_t kHandle = 7;

// These tests run once per call mode against the same data. A synchronous load handles the whole
// chain of requests before it returns; an asynchronous one sends the first, and drive() answers
// until the run ends. Expectations can therefore be shared after drive(), while the event type for
// an answered object comes from answered_type().
class RcacheLoad : public testing::TestWithParam<CfgCallMode> {
protected:
    // Port 12 belongs to IVR 2 and must not turn up for IVR 1; its DN 22 and the DN 99 that DN 40
    // routes to do not exist. DNs 20 and 21 share switch 30.
    RcacheLoad() : session(kHandle, GetParam(), server), cache(3, &rec) {
        server.add(CFGIVR, ivr(1, "ivr-1"));
        server.add(CFGIVRPort, port(10, 1, 20, "p10"));
        server.add(CFGIVRPort, port(11, 1, 21, "p11"));
        server.add(CFGIVRPort, port(12, 2, 22, "p12"));
        server.add(CFGDN, dn(20, 30, "7020"));
        server.add(CFGDN, dn(21, 30, "7021"));
        server.add(CFGDN, dn(40, 30, "7040", {20, 21, 99}));
        server.add(CFGSwitch, sw(30, "sw"));
        server.add(CFGApplication, app(50, "app", {51, 52}));
        server.add(CFGApplication, app(51, "srv-a"));
        server.add(CFGApplication, app(52, "srv-b"));
    }
    bool async() const { return GetParam() == CFGAsync; }
    void drive() {
        if (async())
            session.answer_all();
    }
    // An IVR by name, its ports by "ivr_dbid", each port's DN, the DN's switch.
    void ivr_tree() {
        // The first number is the id by which the container is fetched later; a child's third
        // argument is the attribute read from its parent. IVR 1 gives ivr_dbid=1, port 10 then
        // gives dbid=20, and DN 20 gives dbid=30.
        auto* top = new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr-1");
        auto* ports = new cfg_rcache_descriptor(2, CFGIVRPort, kDBID, "ivr_dbid", 0);
        auto* dns = new cfg_rcache_descriptor(3, CFGDN, kDNDBID, "dbid", 0);
        *dns + new cfg_rcache_descriptor(4, CFGSwitch, kSwitchDBID, "dbid", 0);
        *ports + dns;
        *top + ports;
        cache.get_descriptor() + top;
    }
    int answered_type() const { return async() ? CFGObjectInfo : CFGObjectAdded; }
    std::string ev(uint32_t dbid) const {
        return "event " + std::to_string(answered_type()) + " dbid " + std::to_string(dbid) + " record none";
    }

    Server server;
    FakeSession session;
    Recorder rec;
    cfg_rcache cache;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, RcacheLoad, testing::Values(CFGSync, CFGAsync),
                         [](const testing::TestParamInfo<CfgCallMode>& i) {
                             return std::string(i.param == CFGSync ? "Sync" : "Async");
                         });

TEST_P(RcacheLoad, AnIvrItsPortsTheirDnsAndSwitches) {
    ivr_tree();
    std::vector<int> servers;
    rec.on_event_hook = [&](cfg_rcache&, CfgEvent* e, cfg_rcache_record*) {
        servers.push_back(e->cfgServer);
    };
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    EXPECT_EQ(session.sent.size(), async() ? 1u : 5u); // asynchronous: one at a time
    drive();
    // Requests run level by level: both ports' DNs are asked for before a switch. DNs 20 and 21
    // both name switch 30, so dbid=30 is sent once.
    EXPECT_EQ(sent_of(session), (std::vector<std::string>{"33 name=\"ivr-1\"", "32 ivr_dbid=1", "2 dbid=20",
                                                          "2 dbid=21", "1 dbid=30"}));
    // The second DN's switch is held: answered from the store, unannounced.
    EXPECT_EQ(rec.log,
              (std::vector<std::string>{ev(1), ev(10), ev(11), ev(20), ev(21), ev(30), "complete 0"}));
    EXPECT_EQ(servers, std::vector<int>(6, kHandle));
    // Seven against six events: the extra one is switch 30's second record, under DN 21, which is
    // answered from the store.
    EXPECT_EQ(rec.loads, 7);
    cfg_rcache_record* top = cache.get_container_record(1);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(static_cast<CfgIVR*>(*top)->name, "ivr-1");
    EXPECT_EQ(dbids_of(top->get_container(2)), "10,11");
    cfg_rcache_record* p11 = top->get_container(2)->get_record(11);
    EXPECT_EQ(dbids_of(p11->get_container(3)), "21");
    EXPECT_EQ(dbids_of(p11->get_container(3)->get_first_record()->get_container(4)), "30");
    EXPECT_EQ(cache.get_object(CFGSwitch, 30)->get_links_number(), 2);
    EXPECT_EQ(cache.get_count(CFGDN), 2);
    EXPECT_TRUE(cache.is_completed());
    EXPECT_EQ(session.dispatchers.size(), async() ? 1u : 0u);
}

TEST_P(RcacheLoad, ListsOfStructuresAndOfDbids) {
    // The parent attribute is a list here, and one request is made per element. The application's
    // elements are structures, so kAppServerDBID names the field to read inside each; the DN's
    // list holds plain DBIDs and needs no such field.
    auto* apps = new cfg_rcache_descriptor(1, CFGApplication, "name", "app");
    *apps + new cfg_rcache_descriptor(2, CFGApplication, kAppServerDBIDs, "dbid", kAppServerDBID);
    auto* dns = new cfg_rcache_descriptor(3, CFGDN, "dbid", 40);
    *dns + new cfg_rcache_descriptor(4, CFGDN, kDestDNDBIDs, "dbid", 0);
    cache.get_descriptor() + apps;
    cache.get_descriptor() + dns;
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    // Both top requests go first, then servers 51 and 52, then DNs 20, 21 and 99. Finding nothing
    // for 99 is no error, and the run still completes.
    EXPECT_EQ(sent_of(session),
              (std::vector<std::string>{"9 name=\"app\"", "2 dbid=40", "9 dbid=51", "9 dbid=52", "2 dbid=20",
                                        "2 dbid=21", "2 dbid=99"}));
    EXPECT_EQ(dbids_of(cache.get_container_record(1)->get_container(2)), "51,52");
    EXPECT_EQ(dbids_of(cache.get_container_record(3)->get_container(4)), "20,21"); // 99 is not there
    EXPECT_EQ(rec.log.back(), "complete 0");
}

TEST_P(RcacheLoad, ElementRequestsReadOtherAttributesFromTheParent) {
    // The list segment takes the element; the switch comes from the parent
    // DN itself, not from the first word of its record.
    auto* top = new cfg_rcache_descriptor(1, CFGDN, "dbid", 40);
    // The filter mixes three sources: a list element, an attribute of the parent DN and a
    // constant. Element 20 gives dbid=20;switch_dbid=30;state=1, and the last two pairs repeat for
    // 21 and 99.
    auto* f = new cfg_cache_filter;
    *f + cfg_cache_filter_segment((uint32_t)kDestDNDBIDs, "dbid", 0) +
        cfg_cache_filter_segment((uint32_t)kSwitchDBID, "switch_dbid", 0) +
        cfg_cache_filter_segment("state", 1);
    *top + new cfg_rcache_descriptor(2, CFGDN, f);
    // An element request without any pair is not sent (it would ask for
    // every application).
    auto* apps = new cfg_rcache_descriptor(3, CFGApplication, "dbid", 50);
    *apps + new cfg_rcache_descriptor(4, CFGApplication, kAppServerDBIDs, "dbid", kName);
    cache.get_descriptor() + top;
    cache.get_descriptor() + apps;
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    EXPECT_EQ(sent_of(session), (std::vector<std::string>{
                                    "2 dbid=40", "9 dbid=50", "2 dbid=20;switch_dbid=30;state=1",
                                    "2 dbid=21;switch_dbid=30;state=1", "2 dbid=99;switch_dbid=30;state=1"}));
    EXPECT_EQ(rec.log.back(), "complete 0");
}

TEST_P(RcacheLoad, NothingToAskEndsTheRunAtOnce) {
    struct Case {
        const char* what;
        std::function<void(cfg_rcache&, Recorder&)> set_up;
    } const cases[] = {
        {"no top descriptor", [](cfg_rcache&, Recorder&) {}},
        {"every descriptor refused",
         [](cfg_rcache& c, Recorder& r) {
             c.get_descriptor() + new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr-1");
             r.refused = {1};
         }},
        {"a filter that yields no pair",
         [](cfg_rcache& c, Recorder&) {
             c.get_descriptor() + new cfg_rcache_descriptor(1, CFGDN, kDBID, "dbid", 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        cfg_rcache fresh(1, &r);
        c.set_up(fresh, r);
        session.sent.clear();
        EXPECT_EQ(fresh.load(kHandle), CFGNoError);
        // Nothing is sent, so no answer could end the run; load itself has to report complete 0
        // before it returns, in both modes, hence no drive().
        EXPECT_EQ(r.log, (std::vector<std::string>{"complete 0"}));
        EXPECT_TRUE(session.sent.empty());
    }
}

TEST_P(RcacheLoad, HeldObjectsAreAnsweredFromTheStoreWithTheApplicationsRecord) {
    rec.own_records = true;
    auto* first = new cfg_rcache_descriptor(1, CFGDN, "dbid", 20);
    *first + new cfg_rcache_descriptor(2, CFGSwitch, kSwitchDBID, "dbid", 0);
    cache.get_descriptor() + first;
    cache.get_descriptor() + new cfg_rcache_descriptor(3, CFGDN, "dbid", 20);
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    // The second request for DN 20 asks nothing; its record is built by the
    // application and the object is shared.
    EXPECT_EQ(sent_of(session), (std::vector<std::string>{"2 dbid=20", "1 dbid=30"}));
    // Three records: DN 20 under descriptors 1 and 3, and switch 30. Two of them are announced,
    // since the second DN 20 comes from the store.
    EXPECT_EQ(rec.loads, 3);
    EXPECT_EQ(rec.log, (std::vector<std::string>{
                           "event " + std::to_string(answered_type()) + " dbid 20 record 20",
                           "event " + std::to_string(answered_type()) + " dbid 30 record 30", "complete 0"}));
    cfg_rcache_record* again = cache.get_container_record(3);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(dynamic_cast<AppRecord*>(again), nullptr);
    EXPECT_EQ(&again->get_object(), &cache.get_container_record(1)->get_object());
    EXPECT_EQ(cache.get_object(CFGDN, 20)->get_links_number(), 2);
}

TEST_P(RcacheLoad, AnObjectStaysUntilItsLastRecordGoes) {
    // DN 20, then below it DN 20 again (its own DBID).
    auto* top = new cfg_rcache_descriptor(1, CFGDN, "dbid", 20);
    *top + new cfg_rcache_descriptor(2, CFGDN, kDBID, "dbid", 0);
    // The child request reads dbid=20 from its parent, an object already held, so it is answered
    // from the store and DN 20 gets two links.
    cache.get_descriptor() + top;
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    cfg_rcache_object* o = cache.get_object(CFGDN, 20);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->get_links_number(), 2);
    cache.get_container_record(1)->remove_container(2);
    EXPECT_EQ(cache.get_object(CFGDN, 20), o);
    EXPECT_EQ(o->get_links_number(), 1);
    // A second load adds a second record under the same container.
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    // load adds to what is there and does not replace it; a caller who wants a fresh tree has to
    // call clear first.
    EXPECT_EQ(dbids_of(cache.get_container(1)), "20,20");
    cache.clear();
    EXPECT_EQ(cache.get_object(CFGDN, 20), nullptr);
    EXPECT_EQ(cache.get_container(1), nullptr);
}

TEST_P(RcacheLoad, OperationIdsFirstFiftyInPushOrderKeptOverFailedRuns) {
    cache.get_descriptor() + new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr-1");
    // Static because a lambda converts to a plain function pointer only if it captures nothing,
    // and a static needs no capture. It keeps its text between the two modes, so it is cleared
    // first.
    static std::string traced;
    traced.clear();
    cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
    cfg_lib_manager::instance()->set_print_function([](int, char* format, char*) {
        // The raw format string is stored, not the formatted text, so the search below looks for a
        // literal %d.
        traced += format;
        return 0;
    });
    session.fail_sends = 1000;
    EXPECT_EQ(cache.load(kHandle), CFGConnWriteError);
    // Fifty ids fit, and the 51st is dropped with a trace. With false no new request is built, so
    // these calls retry the one that load left queued.
    for (int id = 1; id <= 51; id++)
        EXPECT_EQ(cache.load_object(kHandle, 1, nullptr, false, id), CFGConnWriteError);
    // The library manager is a shared instance, so tracing has to be switched off again or later
    // tests would inherit it.
    cfg_lib_manager::instance()->set_print_function(nullptr);
    cfg_lib_manager::instance()->set_verbose_mode(CVT_NONE);
    EXPECT_EQ(rec.log, std::vector<std::string>(52, "error " + std::to_string(CFGConnWriteError)));
    EXPECT_NE(traced.find("operation id %d dropped"), std::string::npos);
    EXPECT_EQ(cache.get_queued_count(), 1); // the failing request stays first

    session.fail_sends = 0;
    rec.log.clear();
    EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
    drive();
    // Ids kept over the failed runs are reported together by the first run that succeeds, 1 to 50
    // in push order, with no complete 0 among them.
    std::vector<std::string> expected{ev(1)};
    for (int id = 1; id <= 50; id++)
        expected.push_back("complete " + std::to_string(id));
    EXPECT_EQ(rec.log, expected);
    EXPECT_EQ(session.sent.size(), 53u);

    rec.log.clear();
    EXPECT_EQ(cache.load_object(kHandle, 1, nullptr, false, 0), CFGNoError);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"complete 0"}));
}

TEST(RcacheIds, DispatchIdIsTheCacheIdPlus50000) {
    struct Case {
        int id;
        int dispatch_id;
    } const cases[] = {{0, 50000}, {7, 50007}, {-1, 49999}};
    for (const Case& c : cases) {
        cfg_rcache cache(c.id, nullptr);
        EXPECT_EQ(cache.get_dispatch_id(), c.dispatch_id);
        EXPECT_EQ(cache.get_id(), c.id);
    }
}

TEST_P(RcacheLoad, UnknownDescriptorAndRequestsWithoutContainer) {
    ivr_tree();
    EXPECT_EQ(cache.load_object(kHandle, 9, nullptr, true, 5), CFGWrongAPIParameters);
    EXPECT_TRUE(rec.log.empty());
    EXPECT_TRUE(session.sent.empty());
    // A request without a container (no parent record) ends the run with 14
    // and is dropped: the next run is not stuck behind it.
    EXPECT_EQ(cache.load_object(kHandle, 1, nullptr, true, 5), CFGIncompleteObjectData);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"error 14"}));
    EXPECT_EQ(cache.get_queued_count(), 0);
    // The failed run did not complete operation 5, so its id was kept; this run has nothing to
    // send and reports it.
    EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"error 14", "complete 5"}));
    EXPECT_TRUE(session.sent.empty());
}

TEST_P(RcacheLoad, PreparedObjectRequestGoesWithTheNextRun) {
    ivr_tree();
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    cfg_rcache_record* top = cache.get_container_record(1);
    // This queues port 12 under the IVR. The next two calls leave nothing behind: one has no
    // parent record, the other names a descriptor that does not exist.
    cache.prepare_object_request(2, top, 12);
    cache.prepare_object_request(2, nullptr, 12);
    cache.prepare_object_request(8, top, 12);
    EXPECT_EQ(cache.get_queued_count(), 1);
    size_t before = session.sent.size();
    // With false the ports are not asked for as a whole again; the queued request goes out alone,
    // followed by one for port 12's DN 22, which finds nothing.
    EXPECT_EQ(cache.load_object(kHandle, 2, top, false, 4), CFGNoError);
    drive();
    EXPECT_EQ(session.sent.size(), before + 2); // the port, then its DN
    EXPECT_EQ(session.sent[before].pairs, "dbid=12");
    // Port 12 belongs to IVR 2 on the server, yet it lands under IVR 1: the record goes to the
    // parent the request was prepared with.
    EXPECT_EQ(dbids_of(top->get_container(2)), "10,11,12");
    EXPECT_EQ(rec.log.back(), "complete 4");
}

TEST_P(RcacheLoad, ReadFolderAddsItsPair) {
    cache.set_read_folder(true);
    ivr_tree();
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    // The folder id comes with an asynchronous answer, so the IVR's request is answered by hand
    // with 900 before drive() handles the rest. Synchronous answers bring no folder here and the
    // id stays 0.
    if (async())
        session.answer(session.last_id(), 900);
    drive();
    EXPECT_EQ(session.sent[0].pairs, "name=\"ivr-1\";read_folder_dbid=1");
    EXPECT_EQ(session.sent[1].pairs, "ivr_dbid=1;read_folder_dbid=1");
    EXPECT_EQ(cache.get_object(CFGIVR, 1)->get_folder_id(), async() ? 900u : 0u);
}

TEST_P(RcacheLoad, SessionFailuresEndTheRunAndTheNextRunResends) {
    ivr_tree();
    struct Case {
        const char* what;
        std::function<void()> fail;
        CfgErrorCode returned;
        CfgErrorCode reported;
    } const cases[] = {
        {"no session", [] {}, CFGServerNotFound, CFGServerNotFound},
        {"the send fails", [this] { session.fail_sends = 1; }, CFGConnWriteError, CFGConnWriteError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.log.clear();
        c.fail();
        int handle = strcmp(c.what, "no session") == 0 ? 99 : kHandle;
        EXPECT_EQ(cache.load(handle), c.returned);
        EXPECT_EQ(rec.log, (std::vector<std::string>{"error " + std::to_string(c.reported)}));
        // Still one after the second case: load does not add a second IVR request while one is
        // waiting from a failed run.
        EXPECT_EQ(cache.get_queued_count(), 1);
    }
    rec.log.clear();
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    EXPECT_EQ(rec.log.back(), "complete 0");
    EXPECT_EQ(rec.log.size(), 7u);
}

TEST_P(RcacheLoad, ACopyThatIsTheAnsweredRecordItselfIsTakenOver) {
    // The application's copy is now the event's own record, so ownership has to pass to the cache.
    // If the event freed it as well, the cache would be left with a dangling pointer.
    rec.take_records = true;
    ivr_tree();
    std::vector<void*> answered;
    rec.on_event_hook = [&](cfg_rcache&, CfgEvent* e, cfg_rcache_record*) {
        answered.push_back(e->cfgObject);
    };
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    drive();
    EXPECT_EQ(rec.log.back(), "complete 0");
    ASSERT_EQ(answered.size(), 6u);
    // The cache keeps the very records it was handed; the events gave them up.
    EXPECT_EQ(cache.get_object(CFGIVR, 1)->object_data, answered[0]);
    EXPECT_EQ(cache.get_object(CFGIVRPort, 11)->object_data, answered[2]);
    // Six copies for seven records: switch 30's second record shares the stored object and needs
    // no copy.
    EXPECT_EQ(rec.copies, 6);
}

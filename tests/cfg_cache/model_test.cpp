// The cache's data model: folder queries and states, objects and their
// links to shared records, the search for the next query, the callback's
// defaults, and the printed dump.
#include <gtest/gtest.h>

#include "cache_testing.h"

using namespace cachetest;

namespace {

// The pairs of the query the folder would send now ("" when none).
std::string query(cfg_cache_folder& f) {
    // The composed message belongs to the caller. Composing does not move the folder on, so asking
    // twice gives the same text; set_processed is what moves it to the next filter. With no query
    // left the message is null, the cast gives null too, and the result is "".
    std::unique_ptr<cfg_output_message> m(f.compose_request());
    auto* g = dynamic_cast<msg_getobjectinfo*>(m.get());
    return g ? std::to_string(g->objecttype) + " " + pairs_of(g->filter) : "";
}

// The two lists run in parallel: processed[i] is what set_processed returns after queries[i], true
// just for the last one.
struct QueryCase {
    const char* what;
    std::function<void(cfg_cache_folder&)> build;
    std::vector<std::string> queries; // asked in turn, set_processed after each
    std::vector<bool> processed;
};

} // namespace

TEST(CacheFolder, QueriesAreAskedInTurnAndTheStateFollows) {
    const QueryCase cases[] = {
        {"one pair by constructor", [](cfg_cache_folder&) {}, {"9 dbid=5"}, {true}},
        {"three filters",
         [](cfg_cache_folder& f) {
             // Each new_filter starts another query, so with the constructor's dbid=5 this makes
             // three, asked as 5, 6 and 7.
             f.new_filter();
             f.add_filter("dbid", 6);
             f.new_filter();
             f.add_filter("dbid", 7);
         },
         {"9 dbid=5", "9 dbid=6", "9 dbid=7"},
         {false, false, true}},
        {"pairs without new_filter share a query",
         [](cfg_cache_folder& f) { f.add_filter("name", "app"); },
         {"9 dbid=5;name=\"app\""},
         {true}},
        {"empty text goes out as -1",
         [](cfg_cache_folder& f) { f.add_filter("name", ""); },
         {"9 dbid=5;name=-1"},
         {true}},
        {"add after new_filter goes to the last filter, the first stays current",
         [](cfg_cache_folder& f) {
             // The pairs go into the new filter while the first, dbid=5, is still the one to be
             // asked; adding does not move the current position.
             f.new_filter();
             f.add_filter("dbid", 8);
             f.add_filter("name", "x");
         },
         {"9 dbid=5", "9 dbid=8;name=\"x\""},
         {false, true}},
        {"a segment by operator+",
         [](cfg_cache_folder& f) { f + cfg_cache_filter_segment("name", "y"); },
         {"9 dbid=5;name=\"y\""},
         {true}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a folder that already has the query dbid=5, which is why that pair
        // leads in the expected lists.
        cfg_cache_folder f(1, "f", CFGApplication, "dbid", 5);
        c.build(f);
        EXPECT_EQ(f.get_state(), CFS_UNPROCESSED);
        for (size_t i = 0; i < c.queries.size(); i++) {
            EXPECT_EQ(query(f), c.queries[i]);
            // For three filters this gives false, false, true: it says whether the folder is
            // finished, not whether the call succeeded.
            EXPECT_EQ(f.set_processed(), c.processed[i]);
        }
        EXPECT_EQ(f.get_state(), CFS_UNRESOLVED); // no object arrived
        EXPECT_EQ(f.get_current_filter(), nullptr);
        EXPECT_EQ(query(f), "");
    }
}

TEST(CacheFolder, StatesOfConstructionProcessingAndCleaning) {
    cfg_cache_folder plain(1, nullptr, CFGHost);
    // Without a filter there is nothing to process, so the folder skips the unprocessed state. Its
    // request id is -1 until it sends something, and a null name reads as "".
    EXPECT_EQ(plain.get_state(), CFS_UNRESOLVED);
    EXPECT_EQ(plain.get_request_id(), -1);
    EXPECT_STREQ(plain.get_name(), "");
    EXPECT_EQ(plain.compose_request(), nullptr);
    EXPECT_TRUE(plain.set_processed()); // no filter at all: done

    // Declared before the folders, so it outlives the objects in them that link to it. It belongs
    // to no cache, which is why clean gets a null one.
    cfg_cache_object_data record(CFGHost, nullptr);
    record.object_data = host(8, "h");
    cfg_cache_folder one(2, "one", CFGHost, "dbid", 8);
    ASSERT_TRUE(one.add_object(new cfg_cache_object(record)));
    EXPECT_TRUE(one.set_processed());
    // The same step that led to unresolved in the cases above gives resolved here, because an
    // object is present when the last query is marked processed.
    EXPECT_EQ(one.get_state(), CFS_RESOLVED);
    // Cleaning after the last query: empty, no filters, nothing to ask.
    one.clean(nullptr);
    EXPECT_EQ(one.get_state(), CFS_UNRESOLVED);
    EXPECT_EQ(one.get_count(), 0);
    EXPECT_EQ(one.get_filters().count(), 0);

    // Cleaning in the middle restarts from the first filter still there.
    cfg_cache_folder two(3, "two", CFGHost, "dbid", 1);
    two.new_filter();
    two.add_filter("dbid", 2);
    // False, as the second filter is still to come; the folder now stands at dbid=2, and cleaning
    // has to take it back to dbid=1.
    EXPECT_FALSE(two.set_processed());
    EXPECT_EQ(query(two), "10 dbid=2");
    two.clean(nullptr);
    EXPECT_EQ(two.get_state(), CFS_UNPROCESSED);
    EXPECT_EQ(query(two), "10 dbid=1");
    // The object destroyed by cleaning took its link with it, while the record itself remains.
    EXPECT_EQ(record.get_link_count(), 0u);
}

TEST(CacheFolder, ObjectsByTypeAndDbidAndCopiedFilters) {
    // Records a and b share DBID 7 and differ in name, so that an object refused for its DBID can
    // be told from the one that is held.
    cfg_cache_object_data a(CFGApplication, nullptr), b(CFGApplication, nullptr), h(CFGHost, nullptr);
    a.object_data = app(7, "a");
    b.object_data = app(7, "b");
    h.object_data = host(8, "h");
    cfg_cache_folder f(1, "apps", CFGApplication);
    // The folder owns an object it has accepted, so this one comes from new. The other two are
    // refused and can live on the stack.
    auto* first = new cfg_cache_object(a);
    cfg_cache_object second(b), other(h);
    EXPECT_TRUE(f.add_object(first));
    EXPECT_EQ(first->get_parent_folder(), &f);
    EXPECT_FALSE(f.add_object(&second)); // DBID held: the first stays
    EXPECT_FALSE(f.add_object(&other));  // another type
    EXPECT_FALSE(f.add_object(nullptr));
    EXPECT_EQ(f.get_object(CFGApplication, 7), first);
    // The lookup needs type and DBID together: 7 is held, but as an application.
    EXPECT_EQ(f.get_object(CFGHost, 7), nullptr);
    EXPECT_EQ(f.get_first_object(), first);
    // The object has the same DBID as the one that is held. The count of 1 afterwards shows that
    // removal goes by the object itself and not by its DBID.
    f.remove_object(&second, nullptr); // not held here: untouched
    EXPECT_EQ(f.get_count(), 1);
    f.remove_object(first, nullptr);
    EXPECT_EQ(f.get_count(), 0);
    EXPECT_EQ(a.get_link_count(), 0u);

    cfg_cache_folder source(2, nullptr, CFGHost, "dbid", 4);
    source.add_filter("name", "n");
    source.new_filter();
    source.add_filter("dbid", 5);
    cfg_cache_folder copy(3, nullptr, CFGHost);
    // The copy keeps the grouping and the order, so two pairs remain one query and the second
    // filter is asked after it. The folder had no filter of its own and becomes one with something
    // to ask.
    copy.copy_filters(source);
    EXPECT_EQ(query(copy), "10 dbid=4;name=\"n\"");
    EXPECT_FALSE(copy.set_processed());
    EXPECT_EQ(query(copy), "10 dbid=5");
}

TEST(CacheRecords, LinksStoreAndRemoval) {
    cfg_cache cache(1, "c", nullptr);
    CfgApplication* a = app(7, "first");
    cfg_cache_object_data* r = cache.add_object_data(CFGApplication, a);
    ASSERT_NE(r, nullptr);
    // The caller keeps its record and frees it below, while the store keeps its own copy.
    EXPECT_NE(r->object_data, a); // a copy
    CfgApplication* later = app(7, "later");
    // The first record of a DBID wins: the same pointer comes back and the name stays "first".
    EXPECT_EQ(cache.add_object_data(CFGApplication, later), r);
    EXPECT_STREQ(static_cast<CfgApplication*>(r->object_data)->name, "first");
    ConfFreeObject(CFGApplication, a, 0);
    ConfFreeObject(CFGApplication, later, 0);

    // Links in order, duplicates allowed, one removed at a time.
    cfg_cache_object_int* x = reinterpret_cast<cfg_cache_object_int*>(0x1000);
    cfg_cache_object_int* y = reinterpret_cast<cfg_cache_object_int*>(0x2000);
    for (auto* o : {x, y, x})
        EXPECT_TRUE(r->add_link(o));
    EXPECT_FALSE(r->add_link(nullptr));
    EXPECT_EQ(r->get_link_count(), 3u);
    // Takes away the earliest match only: x, y, x becomes y, x, which the iteration below
    // confirms.
    r->remove_link(x);
    cfg_cache_link_iterator it;
    EXPECT_EQ(r->begin_link(it), y);
    EXPECT_EQ(r->next_link(it), x);
    EXPECT_EQ(r->next_link(it), nullptr);
    r->remove_link(y);
    r->remove_link(x);
    EXPECT_EQ(r->get_link_count(), 0u);

    // Destroyed without the cache, an object leaves its record unlinked in
    // the store; with the cache, the last one takes the record along.
    cfg_cache_folder f(1, "f", CFGApplication);
    auto* o1 = new cfg_cache_object(*r);
    ASSERT_TRUE(f.add_object(o1));
    // Without a cache the object cannot reach the store, so the record stays there with no links.
    f.remove_object(o1, nullptr);
    EXPECT_EQ(cache.get_object_data(CFGApplication, 7), r);
    EXPECT_EQ(r->get_link_count(), 0u);
    auto* o2 = new cfg_cache_object(*r);
    auto* o3 = new cfg_cache_object(*r);
    cfg_cache_folder g(2, "g", CFGApplication);
    ASSERT_TRUE(f.add_object(o2));
    ASSERT_TRUE(g.add_object(o3));
    EXPECT_EQ(r->get_link_count(), 2u);
    // Two objects share the record, so removing the first with the cache leaves it in place. The
    // second removal drops the last link and the record goes as well.
    f.remove_object(o2, &cache);
    EXPECT_EQ(cache.get_object_data(CFGApplication, 7), r);
    g.remove_object(o3, &cache);
    EXPECT_EQ(cache.get_object_data(CFGApplication, 7), nullptr);
    EXPECT_EQ(cache.get_type_store(CFGApplication)->get_count(), 0);
}

TEST(CacheFolder, TheNextQueryIsFoundDepthFirst) {
    cfg_cache cache(1, nullptr, nullptr);
    auto* top = new cfg_cache_folder(1, "top", CFGApplication);
    cache.add_folder(top);
    auto* o1 = new cfg_cache_object(*stored(cache, CFGApplication, app(1, "a")));
    auto* o2 = new cfg_cache_object(*stored(cache, CFGApplication, app(2, "b")));
    top->add_object(o1);
    top->add_object(o2);
    // The top folder has no filter and its objects have no folders yet, so the search finds
    // nothing.
    EXPECT_EQ(top->get_unprocessed(), nullptr);
    auto* resolved = new cfg_cache_folder(4, "resolved", CFGHost);
    // Both folders have the id 4, which is allowed because ids have to be unique only below one
    // object.
    auto* pending = new cfg_cache_folder(4, "pending", CFGHost, "dbid", 9);
    ASSERT_TRUE(o1->add_folder(resolved));
    cfg_cache_folder same_id(4, "same id", CFGHost);
    EXPECT_FALSE(o1->add_folder(&same_id));
    ASSERT_TRUE(o2->add_folder(pending));
    EXPECT_EQ(pending->get_parent(), o2);
    // The search goes down through the first object, finds its folder without a query, and goes on
    // to the second object.
    EXPECT_EQ(top->get_unprocessed(), pending);
    EXPECT_EQ(o2->get_folder(4), pending);
    EXPECT_EQ(o2->get_folder_object(4), nullptr);
    // Folder ids and object DBIDs alternate from the top: folder 1, the object with DBID 2, its
    // folder 4.
    EXPECT_EQ(cache.path_of(pending), (cfg_cache::folder_path{1, 2, 4}));
    EXPECT_EQ(cache.resolve({1, 2, 4}), pending);
    // No object with DBID 3 is in folder 1, and a path that breaks off anywhere resolves to null.
    EXPECT_EQ(cache.resolve({1, 3, 4}), nullptr);
    // A folder outside the tree has no path.
    cfg_cache_folder loose(1, "loose", CFGHost);
    EXPECT_TRUE(cache.path_of(&loose).empty());
    o2->destroy_folder(pending, cache);
    EXPECT_EQ(top->get_unprocessed(), nullptr);
}

// Past 64 and 1,024 entries a folder's objects and a type's records are
// moved into larger tables: order, lookups and removal survive each move.
TEST(CacheFolder, LargeFoldersAndStoresKeepOrderAndLookups) {
    cfg_cache cache(1, "c", nullptr);
    cfg_cache_folder f(1, "apps", CFGApplication);
    // Large enough to pass both table sizes even with a third of the entries taken out along the
    // way.
    const uint32_t n = 1100;
    for (uint32_t i = 1; i <= n; i++) {
        CfgApplication* a = app(i, "a");
        cfg_cache_object_data* r = cache.add_object_data(CFGApplication, a);
        ConfFreeObject(CFGApplication, a, 0);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(f.add_object(new cfg_cache_object(*r)));
        // The object holds its record's only link, so removing it with the cache takes the record
        // out of the store too. Both tables thus get gaps while they grow.
        if (i % 3 == 0) // removed as the tables grow
            f.remove_object(f.get_object(CFGApplication, i), &cache);
    }
    // 1100 / 3 is 366 in integer division, which leaves 734 objects.
    EXPECT_EQ(f.get_count(), (int32_t)(n - n / 3));
    cfg_cache_object_iterator it;
    uint32_t expect = 1;
    // The expected DBID steps over multiples of three. The last object is 1100, not a multiple, so
    // the count ends at 1101, which is n + 1.
    for (cfg_cache_object_int* o = f.begin_object(it); o; o = f.next_object(it), expect++) {
        if (expect % 3 == 0)
            expect++;
        ASSERT_EQ(o->get_object_dbid(), expect);
    }
    EXPECT_EQ(expect, n + 1);
    for (uint32_t i = 1; i <= n; i++) {
        EXPECT_EQ(f.get_object(CFGApplication, i) != nullptr, i % 3 != 0) << i;
        EXPECT_EQ(cache.get_object_data(CFGApplication, i) != nullptr, i % 3 != 0) << i;
    }
    // Given the cache, cleaning drops the last link of each record, and the store empties with the
    // folder.
    f.clean(&cache);
    EXPECT_EQ(cache.get_object_data(CFGApplication, 1), nullptr);
}

TEST(CacheCallback, DefaultsMakeAndPlaceObjectsAndFolders) {
    cfg_cache_callback cb;
    cfg_cache cache(1, nullptr, &cb);
    // Creating a folder does not add it to the cache, so the test owns it and has to free it.
    std::unique_ptr<cfg_cache_folder_int> f(cb.create_folder(cache, 6));
    EXPECT_EQ(f->get_folder_id(), 6u);
    EXPECT_EQ(f->get_folder_type(), 0);
    EXPECT_EQ(f->get_state(), CFS_UNRESOLVED);
    EXPECT_EQ(f->get_current_filter(), nullptr);
    CfgEvent e{};
    EXPECT_TRUE(cb.filter_event(e));
    EXPECT_FALSE(cb.need_reload(cache));

    cfg_cache_object_data* r = stored(cache, CFGHost, host(8, "h"));
    cfg_cache_folder hosts(2, nullptr, CFGHost);
    cfg_cache_object_int* o = cb.create_object(cache, *r, nullptr);
    EXPECT_EQ(o->get_object_dbid(), 8u);
    // The link is made when the object is created, before a folder holds it.
    EXPECT_EQ(r->get_link_count(), 1u);
    cb.on_add_object(cache, hosts, *o);
    EXPECT_EQ(hosts.get_first_object(), o);
    // Destroys the object, so o must not be used from here on; its DBID is looked up in the store
    // instead.
    cb.on_delete_object(cache, hosts, *o);
    EXPECT_EQ(hosts.get_count(), 0);
    EXPECT_EQ(cache.get_object_data(CFGHost, 8), r); // destroyed without the cache
}

TEST(CacheCallback, InitRunsOnceFromTheConstructorOnly) {
    Recorder rec;
    cfg_cache cache(1, nullptr, &rec);
    // Setting the same callback again does not repeat init, so the log keeps its single entry.
    cache.set_callback(rec);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"init"}));
}

TEST(CachePrint, TheDumpLinesAreExact) {
    cfg_cache cache(3, "c", nullptr);
    auto* apps = new cfg_cache_folder(1, "apps", CFGApplication);
    cache.add_folder(apps);
    auto* o = new cfg_cache_object(*stored(cache, CFGApplication, app(7, "a")));
    apps->add_object(o);
    auto* hosts = new cfg_cache_folder(4, "hosts", CFGHost);
    o->add_folder(hosts);
    hosts->add_object(new cfg_cache_object(*stored(cache, CFGHost, host(8, "h"))));
    // Type 99 has no name in the client, so the dump prints a substitute for it, and a null folder
    // name comes out as empty brackets.
    cache.add_folder(new cfg_cache_folder(2, nullptr, 99));
    // Created after the tree was built, so the captured text holds the dump and nothing from
    // building it.
    Trace trace;
    cache.print();
    // The indent grows by two blanks per level, starting at 1 for a top-level folder and reaching
    // 13 for the host object, the deepest line.
    auto blanks = [](int n) { return std::string((size_t)n, ' '); };
    EXPECT_EQ(trace.text(),
              "Cache ==> id : [3], name : [c]\n" + blanks(1) +
                  "FOLDER ==> id : [1], name : [apps], type : [CfgApplication]\n" + blanks(3) +
                  "Objects :\n" + blanks(5) + "Object ==> DBID : [7]\n" + blanks(7) + "Folders :\n" +
                  blanks(9) + "FOLDER ==> id : [4], name : [hosts], type : [CfgHost]\n" + blanks(11) +
                  "Objects :\n" + blanks(13) + "Object ==> DBID : [8]\n" + "\n" + "\n" + blanks(1) +
                  "FOLDER ==> id : [2], name : [], type : [Unknown object]\n" + "\n");
    // Every blank of an indent is a piece of its own.
    EXPECT_EQ(trace.lines()[1], " ");
    // Piece 0 is the cache's heading and piece 1 the single blank of the indent, so the folder's
    // own text is piece 2.
    EXPECT_EQ(trace.lines()[2], "FOLDER ==> id : [1], name : [apps], type : [CfgApplication]\n");
}

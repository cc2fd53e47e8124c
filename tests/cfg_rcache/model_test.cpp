// The building blocks: the filter pair rules, the list segment, the stores,
// containers and records and what each takes with it when it goes.
#include <gtest/gtest.h>

#include "rcache_testing.h"

using namespace rcachetest;

namespace {

// Runs the building blocks of the cache one at a time, without a server session. Filter segments
// are turned into key and value pairs by a request and compared as text, and descriptors are built
// into trees and searched by id. The later tests follow lifetime: an object counts the records
// linked to it, a record belongs to a container, and a container belongs to a record above it or
// stands alone. Tearing down any of these has to update the others, so the tests check link
// counts, store contents and requests after every removal.
struct SegmentCase {
    const char* what;
    cfg_cache_filter_segment segment;
    // Index into the procs array that the test builds for each row, so the order there and the
    // numbers here must stay in step.
    int processor; // 0 none, 1 the DN, 2 a DBID element, 3 a string element, 4 a connection element
    unsigned long style;
    // The whole expected filter as pairs_of prints it, with text values in quotes and numbers
    // bare; an empty string means the segment added nothing.
    const char* pairs;
};

} // namespace

// Each row gets a fresh request, so the pairs compared come from that row's segment alone. The
// five processors are rebuilt each time over the same four sources, and the row picks one by
// index.
TEST(RcacheRequest, FilterSegmentRules) {
    // DBID 5, switch 0 and number 7001 are the values the rows with processor 1 read back. The 0
    // lets one value be tried under two keys: under dbid it adds nothing, under switch_dbid it
    // gives switch_dbid=0.
    CfgDN* d = dn(5, 0, "7001");
    CfgDN* named = dn(6, 12, nullptr);
    // The element processors read straight from these variables: 42 for the DBID, integer and
    // enumeration styles, x-1 for the string style, and 77 through the connection structure below.
    uint32_t word = 42;
    char text[] = "x-1";
    auto* conn = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
    conn->appServerDBID = 77;
    const SegmentCase cases[] = {
        {"dbid of 0 adds nothing", {(uint32_t)kSwitchDBID, "dbid", 0}, 1, 0, ""},
        {"another key adds the 0", {(uint32_t)kSwitchDBID, "switch_dbid", 0}, 1, 0, "switch_dbid=0"},
        {"dbid above 0", {(uint32_t)kDBID, "dbid", 0}, 1, 0, "dbid=5"},
        {"a text attribute", {(uint32_t)kNumber, "number", 0}, 1, 0, "number=\"7001\""},
        {"an attribute the record lacks", {(uint32_t)kIVRDBID, "ivr_dbid", 0}, 1, 0, ""},
        {"an attribute without a processor", {(uint32_t)kDBID, "dbid", 0}, 0, 0, ""},
        {"a constant empty text goes as -1", {"name", ""}, 0, 0, "name=-1"},
        {"a constant text", {"name", "abc"}, 1, 0, "name=\"abc\""},
        {"a constant integer", {"dbid", 9}, 0, 0, "dbid=9"},
        {"element of a list of DBIDs", {(uint32_t)kDestDNDBIDs, "dbid", 0}, 2, 0x220, "dbid=42"},
        {"element of a list of integers", {(uint32_t)kDestDNDBIDs, "k", 0}, 2, 0x120, "k=42"},
        {"element of a list of enumeration values", {(uint32_t)kDestDNDBIDs, "k", 0}, 2, 0x28, "k=42"},
        {"element of a list of strings", {(uint32_t)kDestDNDBIDs, "name", 0}, 3, 0x420, "name=\"x-1\""},
        {"element of another list style", {(uint32_t)kDestDNDBIDs, "k", 0}, 2, 0x820, ""},
        {"element of a list of structures",
         {(uint32_t)kAppServerDBIDs, "dbid", (uint32_t)kAppServerDBID},
         4,
         0x22,
         "dbid=77"},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        cfg_rcache_request r(nullptr);
        cfgobj_processor dnp(COCT_OBJECT, CFGDN, d);
        cfgobj_processor dbid_elem(COCT_STRUCT, 0, &word);
        cfgobj_processor text_elem(COCT_STRUCT, 0, text);
        cfgobj_processor conn_elem(COCT_STRUCT, 1038, conn);
        // Entry 0 is a null processor. An attribute segment then has no record to read and adds no
        // pair, while a constant such as dbid=9 needs none.
        cfgobj_processor* procs[] = {nullptr, &dnp, &dbid_elem, &text_elem, &conn_elem};
        cfg_cache_filter_segment seg = c.segment;
        // The style decides how the element is read. The same word 42 gives a pair under 0x220,
        // 0x120 and 0x28 and nothing under 0x820.
        r.add_filter_segment(seg, procs[c.processor], c.style);
        ASSERT_NE(r.get_filter(), nullptr); // made by the first segment, whatever it adds
        EXPECT_EQ(pairs_of(r.get_filter()), c.pairs);
    }
    {
        // A null text adds no pair; the short forms add one each.
        cfg_rcache_request r(nullptr);
        // DN 6 was made with a null number, so the attribute exists in the record type but has no
        // text to send.
        cfgobj_processor p(COCT_OBJECT, CFGDN, named);
        cfg_cache_filter_segment seg((uint32_t)kNumber, "number", 0);
        r.add_filter_segment(seg, &p, 0);
        r.add_filter_segment("dbid", 3ul);
        r.add_filter_segment("name", (char*)"n");
        // Of the six calls in this block three add nothing: the null number above, this null key
        // and the null text after it. That leaves dbid, name and the repeated dbid, in call order.
        r.add_filter_segment(nullptr, (char*)"n");
        r.add_filter_segment("name", (char*)nullptr);
        r.add_filter_segment("dbid", 3ul); // a key may occur twice
        EXPECT_EQ(pairs_of(r.get_filter()), "dbid=3;name=\"n\";dbid=3");
    }
    // The records are freed here, after the requests and processors that point at them have left
    // scope.
    ConfFreeObject(CFGDN, d, 0);
    ConfFreeObject(CFGDN, named, 0);
    ConfFreeStruct(1038, conn);
}

// Each row builds a filter, gives it to a descriptor and asks which segment runs over a list
// attribute. The segment is recognised by its key, so the rows with two segments use two different
// keys.
TEST(RcacheDescriptor, ListSegmentOnlyForListAttributesTheSchemaKnows) {
    struct Case {
        const char* what;
        // A factory rather than a ready filter, so each filter is created just before the
        // descriptor that receives it.
        std::function<cfg_cache_filter*()> make;
        const char* key; // of the list segment, or null
    } const cases[] = {
        {"a list of DBIDs",
         [] {
             auto* f = new cfg_cache_filter;
             *f + cfg_cache_filter_segment("name", "a") +
                 cfg_cache_filter_segment((uint32_t)kDestDNDBIDs, "dbid", 0);
             return f;
         },
         "dbid"},
        {"a list of structures after a plain attribute",
         [] {
             // The plain attribute comes first under the key app_dbid; a lookup that simply took
             // the first segment would return that key instead of dbid.
             auto* f = new cfg_cache_filter;
             *f + cfg_cache_filter_segment((uint32_t)kDBID, "app_dbid", 0) +
                 cfg_cache_filter_segment((uint32_t)kAppServerDBIDs, "dbid", (uint32_t)kAppServerDBID);
             return f;
         },
         "dbid"},
        {"a plain DBID attribute",
         [] {
             // kDNDBID is a single DBID and not a list, so the key dbid alone must not make it a
             // list segment.
             auto* f = new cfg_cache_filter;
             *f + cfg_cache_filter_segment((uint32_t)kDNDBID, "dbid", 0);
             return f;
         },
         nullptr},
        {"an attribute the schema lacks",
         [] {
             auto* f = new cfg_cache_filter;
             *f + cfg_cache_filter_segment(999999u, "dbid", 0);
             return f;
         },
         nullptr},
        {"constants only",
         [] {
             // A constant segment carries attribute id 0, so there is no attribute to look up in
             // the schema.
             auto* f = new cfg_cache_filter;
             *f + cfg_cache_filter_segment("dbid", 3);
             return f;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg_rcache_descriptor d(1, CFGDN, c.make());
        cfg_cache_filter_segment* s = d.get_list_segment();
        if (!c.key) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s->filter_key.CStr(), c.key);
        }
    }
    // A descriptor made from a flag has no filter at all, so the lookup has to cope with a null
    // filter.
    cfg_rcache_descriptor root(RDF_TOP);
    EXPECT_EQ(root.get_list_segment(), nullptr);
}

// Builds root with children 1 and 4, where 1 holds 2 and 2 holds 3. Looking up 3 from the root
// therefore has to descend three levels.
TEST(RcacheDescriptor, ConstructorsTreeAndLookup) {
    cfg_rcache_descriptor root(RDF_TOP);
    root + new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr-1");
    auto* ports = new cfg_rcache_descriptor(2, CFGIVRPort, kDBID, "ivr_dbid", 0);
    *ports + new cfg_rcache_descriptor(3, CFGDN, kDNDBID, "dbid", 0);
    // The branch is attached after it already has its own child, and through a lookup from the
    // root, so the tree may be assembled in any order.
    root.get_descriptor(1)->operator+(ports);
    root + new cfg_rcache_descriptor(4, CFGSwitch, "dbid", 12);
    // Id 0 finds the root itself, which was given a flag and no id.
    EXPECT_EQ(root.get_descriptor(0), &root);
    EXPECT_EQ(root.get_flag(), RDF_TOP);
    EXPECT_EQ(root.get_filter(), nullptr);
    EXPECT_EQ(root.get_descriptor(3)->get_object_type(), CFGDN);
    EXPECT_EQ(root.get_descriptor(4)->get_id(), 4);
    EXPECT_EQ(root.get_descriptor(5), nullptr);
    auto seg = [&](int id) {
        return root.get_descriptor(id)->get_filter()->segments.get_first_node()->Value;
    };
    // A text constant keeps -1 as its integer beside the text. That matches the name=-1 expected
    // for an empty text in FilterSegmentRules.
    EXPECT_EQ(seg(1).integer_value, -1);
    EXPECT_STREQ(seg(1).str_value.CStr(), "ivr-1");
    // An attribute segment holds the attribute id, with -1 and an empty text in the value fields.
    EXPECT_EQ(seg(2).attr_id, kDBID);
    EXPECT_EQ(seg(2).integer_value, -1);
    EXPECT_TRUE(seg(2).str_value.IsEmpty());
    EXPECT_EQ(seg(4).integer_value, 12);
    // Attribute id 0 marks a constant; the value 12 is then taken from integer_value.
    EXPECT_EQ(seg(4).attr_id, 0u);
}

// Two objects are made from the same DN so that they share DBID 5 but differ in address. This
// separates the duplicate check, which goes by DBID, from removal, which wants the very object
// held.
TEST(RcacheStore, OneObjectPerDbidAndNoRemovalWhileLinked) {
    cfg_rcache cache(0, nullptr);
    cfg_rcache_object_store store;
    CfgDN* d = dn(5, 1, "1");
    auto* a = new cfg_rcache_object(CFGDN, d, nullptr);
    auto* b = new cfg_rcache_object(CFGDN, d, nullptr);
    EXPECT_NE(a->object_data, d); // a deep copy
    EXPECT_TRUE(store.add_object(a));
    EXPECT_FALSE(store.add_object(b));
    EXPECT_FALSE(store.add_object(nullptr));
    EXPECT_EQ(store.get_object(CFGDN, 5), a);
    EXPECT_EQ(store.get_count(CFGDN), 1);
    EXPECT_FALSE(store.remove_object(b)); // not the object held
    EXPECT_STREQ(static_cast<CfgDN*>(*a)->number, "1");
    {
        // The record links itself to the object on construction and unlinks at the end of the
        // block. In between the store must refuse to give the object up, or the record would be
        // left pointing at an object outside the store.
        cfg_rcache_record r(*a, cache);
        EXPECT_EQ(a->get_links_number(), 1);
        EXPECT_FALSE(store.remove_object(a));
        EXPECT_EQ(store.get_object(CFGDN, 5), a);
        EXPECT_EQ(static_cast<CfgDN*>(r)->DBID, 5u);
        EXPECT_EQ(r.get_object_type(), CFGDN);
    } // the record's cache does not hold `a`: it stays
    EXPECT_EQ(a->get_links_number(), 0);
    EXPECT_TRUE(store.remove_object(a));
    EXPECT_EQ(store.get_object(CFGDN, 5), nullptr);
    // Both objects were made here and are not in the store at this point, so the test deletes them
    // itself.
    delete a;
    delete b;
    ConfFreeObject(CFGDN, d, 0);

    cfg_rcache_object empty;
    EXPECT_EQ(empty.object_type, 0);
    EXPECT_EQ(empty.object_data, nullptr);
    EXPECT_EQ(empty.get_links_number(), 0);
}

TEST(RcacheObject, RecordsLeaveTheLinkChainInAnyOrderAndTheRestKeepTheirOrder) {
    // Four records on one object, removed in each of these orders; after
    // every removal the walk gives the others in the order they were linked
    // and the count follows, and a record linked then goes last.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 2, 0, 3}, {2, 0, 3, 1}, {3, 0, 2, 1}};
    for (const auto& order : orders) {
        cfg_rcache cache(0, nullptr);
        CfgDN* d = dn(7, 0, "7");
        cfg_rcache_object* o = cache.create_object(CFGDN, d);
        // create_object made its own copy, so the source can go at once while the object is still
        // in use.
        ConfFreeObject(CFGDN, d, 0);
        cfg_rcache_container c(*new cfg_rcache_descriptor(1, CFGDN, "dbid", 7));
        std::vector<cfg_rcache_record*> made;
        for (int i = 0; i < 4; i++) {
            made.push_back(new cfg_rcache_record(*o, cache));
            c.add_record(*made.back());
        }
        std::vector<int> left = {0, 1, 2, 3};
        // Turns the link chain into indexes into made, so the result can be compared with left
        // directly.
        auto walk = [&] {
            std::vector<int> seen;
            cfg_rcache_link_iterator it;
            for (cfg_rcache_record* r = o->begin_record(it); r; r = o->next_record(it))
                seen.push_back((int)(std::find(made.begin(), made.end(), r) - made.begin()));
            return seen;
        };
        // Stops one short of the full order so that one record keeps the object alive. For the
        // order 1, 2, 0, 3 the walks give 0 2 3, then 0 3, then 3.
        for (size_t k = 0; k + 1 < order.size(); k++) {
            c.destroy_record(*made[order[k]]);
            made[order[k]] = nullptr; // its memory may serve the next record
            left.erase(std::find(left.begin(), left.end(), order[k]));
            ASSERT_EQ(walk(), left) << "after removing " << order[k];
            ASSERT_EQ(o->get_links_number(), (int)left.size());
            // The object must stay in the cache, at the same address, as long as one record links
            // to it.
            ASSERT_EQ(cache.get_object(CFGDN, 7), o);
        }
        made.push_back(new cfg_rcache_record(*o, cache));
        c.add_record(*made.back());
        left.push_back(4);
        // The new record has index 4, so after the order 1, 2, 0, 3 the walk is expected to give 3
        // 4.
        EXPECT_EQ(walk(), left);
        c.destroy_record(*made[left[0]]);
        c.destroy_record(*made[4]); // the last record: the object goes
        EXPECT_EQ(cache.get_object(CFGDN, 7), nullptr);
        delete &c.get_descriptor();
    }
}

// Two containers share DN 1, while DN 2 hangs only below the record in the second one. Deleting
// the second must run down through its record, the child container and that container's record,
// and drop just the object whose last link went.
TEST(RcacheContainer, DestroyingAContainerTakesItsRecordsAndTheirObjects) {
    cfg_rcache cache(0, nullptr);
    cfg_rcache_descriptor top(1, CFGDN, "dbid", 1);
    cfg_rcache_descriptor child(2, CFGDN, kDNDBID, "dbid", 0);
    CfgDN* d1 = dn(1, 0, "1");
    CfgDN* d2 = dn(2, 0, "2");
    cfg_rcache_object* shared = cache.create_object(CFGDN, d1);
    cfg_rcache_object* own = cache.create_object(CFGDN, d2);
    auto* keep = new cfg_rcache_container(top);
    auto* gone = new cfg_rcache_container(top);
    keep->add_record(*new cfg_rcache_record(*shared, cache));
    auto* r = new cfg_rcache_record(*shared, cache);
    gone->add_record(*r);
    cfg_rcache_container* sub = r->create_container(child);
    // A second call with the same descriptor returns the existing container instead of making
    // another.
    EXPECT_EQ(r->create_container(child), sub);
    EXPECT_EQ(sub->get_parent(), r);
    sub->add_record(*new cfg_rcache_record(*own, cache));
    // The argument 2 is the id of the child descriptor, and the 2 expected back is the DBID of the
    // DN stored there.
    EXPECT_EQ(r->get_container_record(2)->get_dbid(), 2u);
    EXPECT_EQ(r->get_parent_id(), 1);
    EXPECT_EQ(shared->get_links_number(), 2);
    // The request points at the inner container, which is destroyed before the request is. It must
    // be told, so that both getters return null rather than a freed container.
    auto* pending = new cfg_rcache_request(sub);
    EXPECT_EQ(pending->get_descriptor(), &child);
    delete gone;
    EXPECT_EQ(cache.get_object(CFGDN, 1), shared); // still linked from `keep`
    EXPECT_EQ(shared->get_links_number(), 1);
    EXPECT_EQ(cache.get_object(CFGDN, 2), nullptr); // its last record went
    EXPECT_EQ(pending->get_container(), nullptr);
    EXPECT_EQ(pending->get_descriptor(), nullptr);
    delete pending;
    delete keep;
    EXPECT_EQ(cache.get_object(CFGDN, 1), nullptr);
    ConfFreeObject(CFGDN, d1, 0);
    ConfFreeObject(CFGDN, d2, 0);
}

// The request remembers the records it added to the container. Whenever one leaves the container,
// the request has to drop it too, since it would otherwise process a freed record.
TEST(RcacheContainer, RecordsLeaveInAnyOrderAndRequestsForgetThem) {
    cfg_rcache cache(0, nullptr);
    cfg_rcache_descriptor top(1, CFGDN, "dbid", 1);
    cfg_rcache_container c(top);
    std::vector<CfgDN*> records;
    std::vector<cfg_rcache_record*> made;
    auto* request = new cfg_rcache_request(&c);
    for (uint32_t i = 1; i <= 5; i++) {
        records.push_back(dn(i, 0, "n"));
        cfg_rcache_object* o = cache.create_object(CFGDN, records.back());
        made.push_back(new cfg_rcache_record(*o, cache));
        // Adding through the request puts the record into the container as well, as the two checks
        // after the loop show.
        request->add_record(made.back());
    }
    EXPECT_EQ(dbids_of(&c), "1,2,3,4,5");
    EXPECT_EQ(request->get_record_count(), 5);
    c.destroy_record(*made[2]);
    c.destroy_record(*made[0]);
    // remove_record only detaches: the record survives without a parent and the test deletes it
    // further down. Indexes 2, 0 and 4 are DBIDs 3, 1 and 5, so 2 and 4 remain.
    c.remove_record(*made[4]);
    EXPECT_EQ(made[4]->get_parent(), nullptr);
    EXPECT_EQ(dbids_of(&c), "2,4");
    // The lookup goes by DBID, and DBID 4 sits at index 3.
    EXPECT_EQ(c.get_record(4), made[3]);
    EXPECT_EQ(c.get_record(3), nullptr);
    // The records that left the container, destroyed or not, left the
    // request: processing it reads none of them, and the one still alive
    // may go later without the request noticing.
    EXPECT_EQ(request->get_record_count(), 2);
    request->process_request(cache);
    delete made[4];
    EXPECT_EQ(request->get_record_count(), 2);
    delete request;
    EXPECT_EQ(dbids_of(&c), "2,4");
    for (CfgDN* d : records)
        ConfFreeObject(CFGDN, d, 0);
}

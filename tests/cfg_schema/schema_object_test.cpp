// The schema object itself: add operations, the records' append operators,
// and the one shared instance.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SchemaWalk.h"
#include "cfg/schema/cfglib_schema.h"

namespace {

TEST(SchemaObject, AddingAnIdTwiceKeepsTheFirstRecord) {
    // A new schema already holds the built-in records, so the ids below clash at once. Additions
    // stay in this local object and do not touch the shared instance.
    cfglib_schema s;
    // Null tells the caller that the id was taken; the style read next is the built-in one and not
    // the 0x0101 offered here.
    EXPECT_EQ(s.add_syntax(0, 0x0101, 7), nullptr);
    EXPECT_EQ(s.get_syntax(0)->style, 0x0401u);
    EXPECT_EQ(s.add_attribute(89, "other", 1, 0, 0), nullptr);
    EXPECT_EQ(text(s.get_attribute(89)->name), "name");
    EXPECT_EQ(s.add_class(1, "Other", 4), nullptr);
    EXPECT_EQ(text(s.get_class(1)->name), "CfgSwitch");

    // The same id in different tables is no clash.
    cfglib_class* extra = s.add_brief(1, "CfgSwitch", 12);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(s.get_brief(1), extra);
    // The three built-in briefs and the one just added.
    EXPECT_EQ(s.brief_count(), 4);

    // A new record goes after every record entered before it.
    ASSERT_NE(s.add_error(500, "Extra", nullptr, -1, 2, 9), nullptr);
    cfglib_schema::error_table::TNode* cursor = nullptr;
    // Ends up as the final record the cursor returns, which has to be the one just added.
    const cfglib_error* last = nullptr;
    for (const cfglib_error* e = s.get_error(cursor); e; e = s.get_error(cursor))
        last = e;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, 500u);
    EXPECT_EQ(last->error_class, -1);
    EXPECT_TRUE(last->description.IsEmpty()); // null text stored empty
}

TEST(SchemaObject, EnumerationKeepsTheFirstPairOfAnId) {
    cfglib_schema s;
    cfglib_enumerator* e = s.add_enumerator(100, "Colours");
    ASSERT_NE(e, nullptr);
    *e + cfglib_enumpair(1, "Red", 0) + cfglib_enumpair(2, "Green", 5) + cfglib_enumpair(1, "Crimson", 9);
    // Three pairs were appended, but the second one with id 1 was dropped.
    EXPECT_EQ(e->enum_pairs.count(), 2);
    EXPECT_EQ(text(e->get_pair(1)->name), "Red");
    EXPECT_EQ(e->get_pair(1)->style, 0u);
    EXPECT_EQ(e->get_pair(2)->style, 5u);
    EXPECT_EQ(e->get_pair(3), nullptr);
}

TEST(SchemaObject, AppendsChainInOrderAndShareTheirTexts) {
    cfglib_schema s;
    cfglib_class* c = s.add_structure(2000, "Test", 8);
    ASSERT_NE(c, nullptr);
    // A named object, so that the list's copy can be told from it by address below.
    cfglib_property first(89, 0, 0, 0, CPS_DEFAULT, "x", nullptr);
    *c + first + cfglib_property(34, 4, 370, 0, CPS_KEY, nullptr, "id") +
        cfglib_property(89, 8, 0, 0, 0, "", "");
    // Unlike the pairs of an enumeration, properties may repeat an attribute: 89 is in the list
    // twice, and in the order appended.
    EXPECT_EQ(propertyAttrs(c), (std::vector<uint32_t>{89, 34, 89}));
    // The first property of an attribute counts, and it is the list's copy.
    const cfglib_property* p = c->get_property(89);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->offset, 0u);
    EXPECT_NE(p, &first);
    // The pointers are compared, not the characters: copying a property into the list must not
    // copy its text.
    EXPECT_EQ(p->default_value.CStr(), first.default_value.CStr()); // one shared buffer
    EXPECT_EQ(text(c->get_property(34)->pack_name), "id");
    EXPECT_TRUE(c->attrs.get_last_node()->Value.pack_name.IsEmpty());

    cfglib_message* m = s.add_message(500, 13, "MSGTEST");
    ASSERT_NE(m, nullptr);
    for (uint32_t i = 0; i < 25; ++i) // past the first spool of 10
        *m + cfglib_messageparam(i, 1, 0);
    EXPECT_EQ(m->params.count(), 25);
    uint32_t expect = 0;
    for (auto* n = m->params.get_first_node(); n; n = m->params.get_next_node(n))
        EXPECT_EQ(n->Value.attr_id, expect++);
    // Asking for the node after null gives null and does not start again at the front.
    EXPECT_EQ(m->params.get_next_node(nullptr), nullptr);
}

TEST(SchemaObject, SharedInstanceIsBuiltOnceForConcurrentCallers) {
    constexpr int kThreads = 8;
    // Serves as a starting gate: each thread adds one and spins until all eight have arrived, so
    // that their first calls to instance() overlap as far as possible.
    std::atomic<int> ready{0};
    std::vector<const cfglib_schema*> seen(kThreads, nullptr);
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> counts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            const cfglib_schema& s = cfglib_schema::instance();
            seen[t] = &s;
            counts[t] = s.pid_count() + s.attribute_count() + s.structure_count();
        });
    // Joining makes each thread's writes visible here, so the results may be read only after this
    // loop.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Equal addresses show that every caller got the same object.
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(counts[t], 64 + 514 + 45); // every reader sees the whole build
    }
}

} // namespace

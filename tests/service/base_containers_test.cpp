// CGHash, CGHashEx, CGList and the intrusive list.
#include <gtest/gtest.h>

#include <new>

#include <string>
#include <vector>

#include "kv_testing.h"
#include "service/base/GHashExT.h"
#include "service/base/GHashT.h"
#include "service/base/GListT.h"
#include "service/base/linklistex.h"

// Fails the next non-throwing array allocation while armed: the containers'
// only such allocations are their bucket arrays and node blocks.
static int g_fail_next_nothrow_array = 0;

// Replaces the global operator for the whole test binary, so the containers' calls arrive here.
// The counter drops by one per refused call: armed with 2, the next two allocations fail and the
// third goes through. It is a plain int, so arm it from single-threaded tests.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (g_fail_next_nothrow_array > 0) {
        g_fail_next_nothrow_array--;
        return nullptr;
    }
    // The throwing form allocates as new[] does, so delete[] (and a
    // sanitizer's bookkeeping) sees a matching pair.
    try {
        // This function is noexcept, so a bad_alloc leaving this call would end the process; the
        // catch turns it into the null that callers of the nothrow form expect.
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Follows the node chain rather than the buckets, so the result shows insertion order. The keys
// must convert to int.
template <class H> std::vector<int> keys_of(const H& h) {
    std::vector<int> out;
    for (auto* n = h.get_first_node(); n; n = h.get_next_node(n))
        out.push_back((int)n->Key);
    return out;
}

// Sizes of zero or less fall back to 100, and 200000 is cut to 102400. Before the first add the
// table has as many buckets as nodes.
TEST(BaseHash, SizesFromConstruction) {
    struct Case {
        int32_t size, expect_nodes;
        int initialized;
    } cases[] = {{0, 100, 1},   {-5, 100, 1},        {1, 1, 1},
                 {250, 250, 1}, {102400, 102400, 1}, {200000, 102400, 1}};
    for (const Case& c : cases) {
        CGHash<int, int> h(c.size, 10);
        EXPECT_EQ(h.is_initialized(), c.initialized) << c.size;
        EXPECT_EQ(h.size(), c.expect_nodes) << c.size;
        EXPECT_EQ(h.bucket_count(), c.expect_nodes) << c.size;
    }
}

TEST(BaseHash, AddFindEraseAndOrder) {
    CGHash<int, std::string> h(100, 100);
    for (int k : {5, 1, 9, 3, 7})
        ASSERT_NE(h.push_back(k, "v" + std::to_string(k)), nullptr);
    EXPECT_EQ(h.push_back(9, "dup"), nullptr) << "a present key is refused";
    EXPECT_EQ(h[9]->Value, "v9");
    EXPECT_EQ(h.count(), 5);
    EXPECT_EQ(keys_of(h), (std::vector<int>{5, 1, 9, 3, 7}));
    EXPECT_EQ(h.erase(9), 0);
    EXPECT_EQ(h.erase(9), -1);
    EXPECT_EQ(h.erase(static_cast<CGHash<int, std::string>::TNode*>(nullptr)), -1);
    EXPECT_EQ(h.exist_node(9), 0);
    ASSERT_NE(h.push_back(9, "again"), nullptr);
    EXPECT_EQ(keys_of(h), (std::vector<int>{5, 1, 3, 7, 9})) << "a new key goes to the end";
    auto* last = h.find_node(9);
    EXPECT_EQ(h.get_prev_node(last)->Key, 7);
    EXPECT_EQ(h.clear(), 0);
    EXPECT_EQ(h.count(), 0);
    EXPECT_EQ(h.get_first_node(), nullptr);
    EXPECT_EQ(h.find_node(5), nullptr);
    ASSERT_NE(h.push_back(5, "x"), nullptr);
    EXPECT_EQ(h.size(), 100) << "cleared nodes are reused, not reallocated";
}

// The remainder is taken with the key's own sign first, then reduced again as unsigned. For -1: -1
// % 100 is -1, read as 4294967295, and 4294967295 % 100 gives 95. For -100 the first remainder is
// already 0, so the bucket is 0; converting the key to unsigned before dividing would give 96
// instead.
TEST(BaseHash, SignedKeysBucketByReducedRemainder) {
    CGHash<int, int> h(100, 100);
    struct Case {
        int key;
        uint32_t bucket;
    } cases[] = {{-1, 95}, {-100, 0}, {0, 0}, {99, 99}, {100, 0}, {-7, 89}};
    for (const Case& c : cases)
        EXPECT_EQ(h.bucket_index(c.key), c.bucket) << c.key;
    CGHash<unsigned, int> u(100, 100);
    EXPECT_EQ(u.bucket_index(0xFFFFFFFFu), 0xFFFFFFFFu % 100);
}

TEST(BaseHash, GrowthKeepsEveryKeyAndAvoidsRehashingEachStep) {
    CGHash<int, int> h(100, 100);
    for (int k = 0; k < 100; k++)
        ASSERT_NE(h.push_back(k * 7 - 300, k), nullptr);
    EXPECT_EQ(h.size(), 100);
    ASSERT_NE(h.push_back(100000, 1), nullptr) << "the 101st key grows the spool";
    EXPECT_EQ(h.size(), 200);
    EXPECT_EQ(h.bucket_count(), 200);
    for (int k = 0; k < 100; k++)
        ASSERT_NE(h.find_node(k * 7 - 300), nullptr) << k;
    // Small steps: the buckets grow by half again or more, so they run ahead
    // of the node count and most growth steps leave them alone.
    CGHash<int, int> small(10, 5);
    // Growing by half from 10 takes about 16 bucket changes to pass 5000, while the spool takes
    // 998 steps of 5; the limit of 20 tells the two apart.
    int changes = 0, last = small.bucket_count();
    for (int k = 0; k < 5000; k++) {
        ASSERT_NE(small.push_back(k, k), nullptr);
        if (small.bucket_count() != last) {
            changes++;
            last = small.bucket_count();
        }
    }
    EXPECT_GE(small.bucket_count(), small.size());
    EXPECT_LT(changes, 20);
    for (int k = 0; k < 5000; k++)
        ASSERT_EQ(small.find_node(k)->Value, k);
}

// The requested 200000 is cut to the cap, so the first 102400 adds need no growth and the next one
// has nowhere to grow.
TEST(BaseHash, NodeCapIsReportedAndKeepsTheTable) {
    kvtest::PrintCapture capture;
    CGHash<int, int> h(200000, 100);
    for (int k = 0; k < 102400; k++)
        ASSERT_NE(h.push_back(k, k), nullptr);
    EXPECT_EQ(h.push_back(-1, 0), nullptr);
    EXPECT_EQ(h.push_back(-2, 0), nullptr);
    EXPECT_EQ(h.count(), 102400);
    EXPECT_EQ(h.find_node(51234)->Value, 51234) << "a refused growth keeps the table";
    EXPECT_EQ(h.is_initialized(), 1);
    const std::string& text = capture.text();
    size_t at = text.find("node limit 102400");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("node limit", at + 1), std::string::npos) << "reported once";
}

// A growth asks for the bucket array first and the node block second, and the failure counter
// picks which of them fail. Larger buckets are optional, since several keys can share one; new
// nodes are not, since the new key needs one.
TEST(BaseHash, FailedBucketGrowthKeepsTheOldBuckets) {
    CGHash<int, int> h(10, 5);
    for (int k = 0; k < 10; k++)
        ASSERT_NE(h.push_back(k, k), nullptr);
    g_fail_next_nothrow_array = 1; // the larger bucket array
    ASSERT_NE(h.push_back(10, 10), nullptr) << "the nodes still come; the old buckets serve";
    EXPECT_EQ(h.bucket_count(), 10);
    EXPECT_EQ(h.size(), 15);
    for (int k = 0; k <= 10; k++)
        ASSERT_EQ(h.find_node(k)->Value, k);
    // Keys 11 to 14 use up the 15 nodes, so the next add has to grow.
    for (int k = 11; k < 15; k++)
        ASSERT_NE(h.push_back(k, k), nullptr);
    g_fail_next_nothrow_array = 2; // buckets and nodes: this add fails, nothing else
    EXPECT_EQ(h.push_back(15, 15), nullptr);
    EXPECT_EQ(h.is_initialized(), 1);
    EXPECT_EQ(h.count(), 15);
    for (int k = 0; k < 15; k++)
        ASSERT_EQ(h.find_node(k)->Value, k);
    ASSERT_NE(h.push_back(15, 15), nullptr) << "the next growth works again";
    EXPECT_GE(h.bucket_count(), h.size());
    EXPECT_EQ(h.find_node(3)->Value, 3);
}

// A table of keys that are not numbers: G_UUID-like keys through operator%.
struct Name {
    int a;
    bool operator==(const Name& o) const { return a == o.a; }
};
// Picks the bucket for a Name, while operator== tells apart names that share one. The 50 adds
// below outgrow the initial 10 nodes, so the keys must still be found after the table has grown.
int operator%(const Name& n, int base) {
    return n.a % base;
}

TEST(BaseHash, KeysWithTheirOwnRemainder) {
    CGHash<Name, int> h(10, 10);
    for (int i = 0; i < 50; i++)
        ASSERT_NE(h.push_back(Name{i}, i * 2), nullptr);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(h.find_node(Name{i})->Value, i * 2);
}

// Counts the nodes handed to the free hook. During the base destructor a virtual call reaches the
// base version, so nodes released that late are not counted here.
struct CountingHash : CGHashEx<int, int> {
    using CGHashEx::CGHashEx;
    int freed = 0;
    void on_free_node(TNode*) override { freed++; }
};

// Buckets come from size divided by load, raised to a prime: 100 at load 2.0 needs 50 and gets 53.
// The growth step is size times grow, at least 1: 1 * 0.5 truncates to 0 and becomes 1. Loads of
// 0.0 and 10.0 are both replaced by 1.0.
TEST(BaseHashEx, SizesFollowThePrimeTable) {
    struct Case {
        int32_t size;
        float grow, load;
        int buckets, grow_by;
        float load_used;
    } cases[] = {
        {4096, 0.5f, 1.0f, 4099, 2048, 1.0f}, {50, 0.5f, 1.0f, 53, 25, 1.0f},  {10, 0.0f, 0.0f, 11, 1, 1.0f},
        {10, 0.5f, 10.0f, 11, 5, 1.0f},       {100, 0.5f, 2.0f, 53, 50, 2.0f}, {1, 0.5f, 1.0f, 3, 1, 1.0f},
    };
    for (const Case& c : cases) {
        CGHashEx<int, int> h(c.size, c.grow, c.load);
        EXPECT_TRUE(h.is_created());
        EXPECT_EQ(h.bucket_count(), c.buckets) << c.size;
        EXPECT_EQ(h.grow_by(), c.grow_by) << c.size;
        EXPECT_FLOAT_EQ(h.load_factor(), c.load_used) << c.size;
    }
    EXPECT_EQ(gservice_detail::hash_size_for(0, 1.0f), 0);
    EXPECT_EQ(gservice_detail::hash_size_for(20000000, 1.0f), 13316089);
}

TEST(BaseHashEx, GrowthResizesAndKeepsKeys) {
    CGHashEx<int, int> h(4096, 0.5f, 1.0f);
    for (int k = 0; k < 4097; k++)
        ASSERT_NE(h.push_back(k, -k), nullptr);
    // The 4097th key found the 4096 nodes used up: the spool grew by 2048 to 6144, and the buckets
    // moved to a prime that holds as many at load 1.0.
    EXPECT_EQ(h.size(), 6144);
    EXPECT_EQ(h.bucket_count(), 6521);
    for (int k = 0; k < 4097; k++)
        ASSERT_EQ(h.find_node(k)->Value, -k);
    EXPECT_EQ(h.create(10, 0.5f, 1.0f), -1) << "a second create is refused";
}

TEST(BaseHashEx, FreeHookAndDestroy) {
    CountingHash h(20, 0.5f, 1.0f);
    // Ten keys, -5 to 4, so key 3 is present. The first erase frees one node, the second finds
    // nothing and calls no hook, and clear frees the other nine: 1 + 9 = 10.
    for (int k = -5; k < 5; k++)
        h.push_back(k, k);
    EXPECT_EQ(h.erase(3), 0);
    EXPECT_EQ(h.freed, 1);
    EXPECT_EQ(h.erase(3), -1);
    EXPECT_EQ(h.freed, 1);
    EXPECT_EQ(h.clear(), 0);
    EXPECT_EQ(h.freed, 10);
    EXPECT_EQ(h.count(), 0);
    for (int k = 0; k < 30; k++)
        ASSERT_NE(h.push_back(k, k), nullptr) << "cleared nodes return to the spool";
    EXPECT_EQ(keys_of(h).front(), 0);
    // Unlike clear, destroy leaves a table that refuses adds and finds nothing until create is
    // called again.
    h.destroy();
    EXPECT_FALSE(h.is_created());
    EXPECT_EQ(h.push_back(1, 1), nullptr);
    EXPECT_EQ(h.find_node(1), nullptr);
    EXPECT_EQ(h.create(10, 0.5f, 1.0f), 0);
    EXPECT_NE(h.push_back(1, 1), nullptr);
}

// The second argument is ignored and the product is returned unreduced. Multiplying as unsigned
// wraps, where signed overflow would be undefined: key 70000049 gives 2170001519, which becomes
// -2124965777 as int.
struct ModHash : CGHashEx<int, int> {
    using CGHashEx::CGHashEx;
    // Negative results too: the table reduces them as unsigned.
    int hash_function(const int& key, int) override { return (int)((uint32_t)key * 31u); }
};

TEST(BaseHashEx, OverriddenHashFunction) {
    ModHash h(10, 0.5f, 1.0f);
    for (int k = 0; k < 200; k++)
        ASSERT_NE(h.push_back(k * 10000007, k), nullptr);
    for (int k = 0; k < 200; k++)
        ASSERT_EQ(h.find_node(k * 10000007)->Value, k);
}

TEST(BaseList, SpoolAndOrder) {
    CGList<int> l(3, 2);
    for (int v : {10, 20, 30, 40})
        ASSERT_NE(l.push_back(v), nullptr);
    EXPECT_EQ(l.count(), 4);
    EXPECT_EQ(l.get_last_node()->Value, 40);
    EXPECT_EQ(l.erase(20), 0);
    EXPECT_EQ(l.erase(20), -1);
    EXPECT_EQ(l.exist_node(30), 1);
    // 20 is gone, so the list is 10, 30, 40; 15 goes behind 10, and a null position puts 5 at the
    // front.
    l.insert_after(l.find_node(10), 15);
    l.insert_after(nullptr, 5);
    std::vector<int> seen;
    for (auto* n = l.get_first_node(); n; n = l.get_next_node(n))
        seen.push_back(n->Value);
    EXPECT_EQ(seen, (std::vector<int>{5, 10, 15, 30, 40}));
    EXPECT_EQ(l.get_prev_node(l.find_node(15))->Value, 10);
    EXPECT_EQ(l.clear(), 0);
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.get_first_node(), nullptr);
}

TEST(BaseList, LargeInitialSizeStartsEmpty) {
    CGList<int> l(60000, 100);
    EXPECT_TRUE(l.spool_empty()) << "60,000 + 60,000 is over the budget";
    ASSERT_NE(l.push_back(1), nullptr) << "the first add grows by the step";
    for (int i = 0; i < 1000; i++)
        ASSERT_NE(l.push_back(i), nullptr);
    EXPECT_EQ(l.count(), 1001);
    // At the cap from the start: no step fits beside the initial size.
    CGList<int> capped(200000, 10);
    EXPECT_EQ(capped.push_back(1), nullptr);
    EXPECT_EQ(CGList<int>(10, 0).grow(-1), -1);
}

// The link lives inside the item, and the lists here work on items from the test's stack. An item
// must outlive its stay in a list and can sit in one list at a time.
struct Item : LINKITEM {
    explicit Item(int v) : value(v) {}
    int value;
};

// The virtual destructor usually places a vtable pointer ahead of the LINKITEM part, so the item's
// address and its link's address differ. Converting back from the link takes static_cast, not a
// reinterpreting cast.
struct Virtual : LINKITEM {
    virtual ~Virtual() = default;
    int value = 0;
};

// EnumItem(nullptr) starts at the head and EnumItem(i) steps on without unlinking, so a test can
// call this between changes.
std::vector<int> values(LINKLISTEX<Item>& l) {
    std::vector<int> out;
    for (Item* i = l.EnumItem(nullptr); i; i = l.EnumItem(i))
        out.push_back(i->value);
    return out;
}

TEST(BaseLinkList, EndsAndTail) {
    Item a(1), b(2), c(3), d(4);
    LINKLISTEX<Item> l;
    EXPECT_EQ(l.EnumItem(nullptr), nullptr);
    EXPECT_EQ(l.GetItem(), nullptr);
    EXPECT_EQ(l.GetEndItem(), nullptr);
    l.AppendItem(&a);
    // GetItem unlinks the head. Here the list becomes empty, so the tail has to return to the
    // header; otherwise b would be appended behind the removed a and be lost.
    EXPECT_EQ(l.GetItem(), &a);
    l.AppendItem(&b);
    EXPECT_EQ(l.PeekItem(), &b);
    l.AppendItem(&c);
    EXPECT_EQ(values(l), (std::vector<int>{2, 3}));
    EXPECT_EQ(l.RemoveItem(&c), &c);
    l.AppendItem(&d);
    EXPECT_EQ(values(l), (std::vector<int>{2, 4})) << "the tail moved back to b";
    EXPECT_EQ(l.RemoveItem(&c), nullptr);
    EXPECT_EQ(l.GetEndItem(), &d);
    l.AppendItem(&c);
    EXPECT_EQ(values(l), (std::vector<int>{2, 3}));
    EXPECT_EQ(l.ItemCount(), 2);
}

TEST(BaseLinkList, PutInsertFindPrev) {
    Item a(1), b(2), c(3), d(4);
    LINKLISTEX<Item> l;
    // Putting the first item at the front must also set the tail, so that the append of c lands
    // behind b.
    l.PutItem(&b);
    l.AppendItem(&c);
    EXPECT_EQ(values(l), (std::vector<int>{2, 3}));
    l.InsertItem(&a, nullptr);
    l.InsertItem(&d, &c);
    EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3, 4}));
    Item e(5);
    l.AppendItem(&e);
    EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3, 4, 5})) << "an insert at the end became the tail";
    // The first item and a stranger both give null, so a null result does not prove that an item
    // is absent.
    EXPECT_EQ(l.PrevItem(&a), nullptr);
    EXPECT_EQ(l.PrevItem(&c), &b);
    EXPECT_EQ(l.FindItem(&d), &d);
    Item stranger(9);
    EXPECT_EQ(l.FindItem(&stranger), nullptr);
    EXPECT_EQ(l.PrevItem(&stranger), nullptr);
    EXPECT_EQ(l.PopUpNext(&b), &c);
    EXPECT_EQ(values(l), (std::vector<int>{1, 2, 4, 5}));
}

TEST(BaseLinkList, ZeroedHeaderAndItemsBehindAVtable) {
    // A zeroed header has a null tail, whereas a drained one has its tail pointing at the header,
    // as checked below. Both mean empty, and append has to accept both.
    _LINKLIST raw = {nullptr, nullptr};
    Virtual v1, v2;
    v1.value = 1;
    v2.value = 2;
    _AppendListItem(&raw, &v1);
    _AppendListItem(&raw, &v2);
    EXPECT_EQ(_ItemCount(&raw), 2);
    EXPECT_EQ(static_cast<Virtual*>(_GetListItem(&raw))->value, 1);
    EXPECT_EQ(static_cast<Virtual*>(_GetListItem(&raw))->value, 2);
    EXPECT_EQ(_GetListItem(&raw), nullptr);
    EXPECT_EQ(raw.tail, &raw);
    _AppendListItem(nullptr, &v1);
    _AppendListItem(&raw, nullptr);
    EXPECT_EQ(_ItemCount(nullptr), 0);
    EXPECT_EQ(_ItemCount(&raw), 0);
}

} // namespace

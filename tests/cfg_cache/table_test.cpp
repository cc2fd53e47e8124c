// The caches' keyed table against a plain model (a vector in insertion order):
// lookups, the walk's order, removal during a walk and from the front, the
// closing up of removed entries, and keys that come back after removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "cfg/client/cfg_cache_table.h"

namespace {

template <class K> struct Model {
    std::vector<std::pair<K, int>> entries;
    std::set<K> keys;
    bool has(K k) const { return keys.count(k) != 0; }
    void add(K k, int v) {
        entries.emplace_back(k, v);
        keys.insert(k);
    }
    void erase(K k) {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == k; }),
                      entries.end());
        keys.erase(k);
    }
    void clear() {
        entries.clear();
        keys.clear();
    }
};

// The walk, and with `lookups` each key's look-up.
template <class K>
void expect_same(cfg_cache_table<K, int>& t, const Model<K>& m, const std::vector<K>& keys, bool lookups) {
    ASSERT_EQ(t.count(), (int32_t)m.entries.size());
    size_t i = 0;
    for (auto* n = t.get_first_node(); n; n = t.get_next_node(n), i++) {
        ASSERT_LT(i, m.entries.size());
        ASSERT_EQ(n->Key, m.entries[i].first) << "walk position " << i;
        ASSERT_EQ(n->Value, m.entries[i].second);
    }
    ASSERT_EQ(i, m.entries.size());
    for (K k : lookups ? keys : std::vector<K>{}) {
        auto* n = t.find_node(k);
        ASSERT_EQ(n != nullptr, m.has(k));
        if (n) {
            ASSERT_EQ(n->Key, k);
        }
    }
}

// Random additions (some of keys held), removals by key and by position,
// and now and then an emptying; checked against the model after each step.
template <class K> void random_run(const std::vector<K>& keys, uint32_t seed) {
    cfg_cache_table<K, int> t(3, 0.5f, 1.0f);
    Model<K> m;
    std::mt19937 rng(seed);
    int value = 0;
    for (int step = 0; step < 3000; step++) {
        K k = keys[rng() % keys.size()];
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
            bool held = m.has(k);
            // A key known to be new goes in as well without its look-up.
            auto* n = !held && step % 2 ? t.push_new(k, ++value) : t.push_back(k, ++value);
            ASSERT_EQ(n == nullptr, held) << "step " << step;
            if (!held)
                m.add(k, value);
            break;
        }
        case 5:
        case 6:
            ASSERT_EQ(t.erase(k), m.has(k) ? 0 : -1);
            m.erase(k);
            break;
        case 7:
        case 8:
            if (auto* n = t.find_node(k)) {
                ASSERT_EQ(t.erase(n), 0);
                ASSERT_EQ(t.erase(n), -1); // removed already
            }
            m.erase(k);
            break;
        default:
            if (rng() % 50 == 0) {
                t.clear();
                m.clear();
            }
            break;
        }
        expect_same(t, m, keys, step % 8 == 0);
    }
}

} // namespace

TEST(CacheTable, MatchesTheModelForNumberAndPointerKeys) {
    std::vector<uint32_t> dbids;
    for (uint32_t i = 0; i < 300; i++)
        dbids.push_back(i < 200 ? 100000 + i : i * 7919u); // a run, then scattered
    random_run(dbids, 1);
    random_run(dbids, 2);
    static int cells[120];
    std::vector<int*> pointers;
    for (int& c : cells)
        pointers.push_back(&c);
    random_run(pointers, 3);
}

TEST(CacheTable, AWalkMayRemoveWhereItStandsAndTheFrontEmptiesInTurn) {
    cfg_cache_table<uint32_t, int> t(4, 0.5f, 1.0f);
    for (uint32_t i = 1; i <= 5000; i++)
        ASSERT_NE(t.push_back(i, (int)i), nullptr);
    // Every even key leaves during one walk; the walk still meets each odd one.
    std::vector<uint32_t> met;
    for (auto* n = t.get_first_node(); n; n = t.get_next_node(n)) {
        met.push_back(n->Key);
        if (n->Key % 2 == 0)
            t.erase(n);
    }
    ASSERT_EQ(met.size(), 5000u);
    EXPECT_EQ(t.count(), 2500);
    // Removed entries outnumber none yet; adding now closes them up and the
    // order of those left holds, the new ones after them.
    for (uint32_t i = 1; i <= 2400; i += 2)
        t.erase(i);
    for (uint32_t i = 6000; i < 6100; i++)
        ASSERT_NE(t.push_back(i, (int)i), nullptr);
    uint32_t expect = 2401;
    for (auto* n = t.get_first_node(); n; n = t.get_next_node(n)) {
        ASSERT_EQ(n->Key, expect);
        expect = expect == 4999 ? 6000 : expect < 5000 ? expect + 2 : expect + 1;
        ASSERT_EQ(t.find_node(n->Key), n);
    }
    EXPECT_EQ(expect, 6100u);
    // Emptied from the front, one entry at a time.
    int left = t.count();
    while (auto* n = t.get_first_node()) {
        ASSERT_EQ(t.erase(n), 0);
        left--;
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.find_node(2401), nullptr);
    // A key that left can be added again.
    ASSERT_NE(t.push_back(2401, 1), nullptr);
    EXPECT_EQ(t.get_first_node()->Key, 2401u);
}

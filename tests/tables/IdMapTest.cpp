// The id map behind the request, port and call-id tables, against a reference
// map over random runs: consecutive ids, sliding windows and ids that share
// their low bits.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

#include "tables/IdMap.h"

namespace {

struct Record {
    explicit Record(uint32_t k) : key(k), text("record " + std::to_string(k)) {}
    Record(const Record&) = delete;
    uint32_t key;
    std::string text;
};

void check(IdMap<Record>& map, const std::unordered_map<uint32_t, std::string>& ref, uint32_t probe) {
    ASSERT_EQ(map.size(), ref.size());
    auto it = ref.find(probe);
    Record* rec = map.find(probe);
    if (it == ref.end()) {
        ASSERT_EQ(rec, nullptr) << probe;
    } else {
        ASSERT_NE(rec, nullptr) << probe;
        ASSERT_EQ(rec->text, it->second);
    }
}

TEST(IdMapTest, AgreesWithAReferenceMap) {
    const auto keyOf = [](int kind, std::mt19937& rng, uint32_t& next) -> uint32_t {
        switch (kind) {
        case 0:
            return next++; // consecutive
        case 1:
            return (rng() % 64) << 20; // same low bits
        case 2:
            return rng() % 512; // dense and reused
        default:
            return static_cast<uint32_t>(rng()); // anything
        }
    };
    for (int kind = 0; kind < 4; ++kind) {
        std::mt19937 rng(kind + 1);
        IdMap<Record> map;
        std::unordered_map<uint32_t, std::string> ref;
        uint32_t next = 3;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t key = keyOf(kind, rng, next);
            if (rng() % 3 != 0 && !ref.count(key)) {
                Record& r = map.emplace(key, key);
                ASSERT_EQ(r.key, key);
                ref.emplace(key, r.text);
            } else {
                // Remove the key, or one from the sliding window's old end.
                const uint32_t victim = kind == 0 && next > 300 ? next - 300 + rng() % 50 : key;
                ASSERT_EQ(map.erase(victim), ref.erase(victim) == 1) << victim;
            }
            check(map, ref, key);
            check(map, ref, static_cast<uint32_t>(rng()) % (next + 1000));
            if (HasFatalFailure())
                return;
        }
        for (const auto& [k, text] : ref)
            ASSERT_NE(map.find(k), nullptr) << k;
        size_t seen = 0;
        map.forEach([&](uint32_t k, Record& r) {
            EXPECT_EQ(k, r.key);
            ++seen;
        });
        EXPECT_EQ(seen, ref.size());
    }
}

TEST(IdMapTest, RecordsKeepTheirAddresses) {
    IdMap<Record> map;
    Record* first = &map.emplace(1, 1);
    for (uint32_t k = 2; k < 5000; ++k)
        map.emplace(k, k);
    EXPECT_EQ(map.find(1), first);
    EXPECT_EQ(first->text, "record 1");
    map.clear();
    EXPECT_EQ(map.find(1), nullptr);
    EXPECT_TRUE(map.empty());
}

// A map emptied after a burst gives its pool and index back: it starts over
// and works as before, records made after it keep their addresses, and a
// small map that empties keeps going on what it has.
TEST(IdMapTest, AnEmptiedMapStartsOver) {
    IdMap<Record> map;
    std::unordered_map<uint32_t, std::string> ref;
    for (int round = 0; round < 3; ++round) {
        const uint32_t base = 1000u * static_cast<uint32_t>(round);
        const uint32_t burst = round == 1 ? 10 : 3000; // the second round stays small
        for (uint32_t k = base; k < base + burst; ++k)
            ref.emplace(k, map.emplace(k, k).text);
        Record* kept = map.find(base);
        for (uint32_t k = base + 1; k < base + burst; ++k) {
            ASSERT_TRUE(map.erase(k));
            ref.erase(k);
        }
        ASSERT_EQ(map.find(base), kept) << "a live record moved";
        ASSERT_TRUE(map.erase(base));
        ref.erase(base);
        ASSERT_TRUE(map.empty());
        ASSERT_EQ(map.find(base), nullptr);
        size_t seen = 0;
        map.forEach([&](uint32_t, Record&) { ++seen; });
        ASSERT_EQ(seen, 0u);
        // Mixed work on the emptied map.
        std::mt19937 rng(static_cast<unsigned>(round) + 7);
        for (int step = 0; step < 2000; ++step) {
            const uint32_t key = rng() % 300;
            if (rng() % 2 != 0 && !ref.count(key))
                ref.emplace(key, map.emplace(key, key).text);
            else
                ASSERT_EQ(map.erase(key), ref.erase(key) == 1) << key;
            check(map, ref, key);
            if (HasFatalFailure())
                return;
        }
        for (auto it = ref.begin(); it != ref.end(); it = ref.erase(it))
            ASSERT_TRUE(map.erase(it->first));
    }
}

} // namespace

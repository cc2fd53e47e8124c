// CGHash against std::unordered_map: build a table of N keys, then find each
// once. Prints the ratio (unordered_map time / CGHash time) for each N.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/base/GHashT.h"

namespace {

// Measures building a hash table and looking up every key, for CGHash and std::unordered_map in
// turn. Both benchmarks take their keys from the same fixed-seed xorshift generator, so they see
// identical input, and the top bit is masked off to keep keys non-negative. Generation happens
// before the timed loop. The reporter keeps each run's time by name, and main pairs the names by
// key count to print the ratios.
std::vector<int> keys_for(int n) {
    std::vector<int> keys((size_t)n);
    uint32_t x = 2463534242u;
    for (auto& k : keys) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        k = (int)(x & 0x7FFFFFFF);
    }
    return keys;
}

void BM_CGHash(benchmark::State& state) {
    std::vector<int> keys = keys_for((int)state.range(0));
    for (auto _ : state) {
        // A new table each iteration makes every build start empty; its construction and
        // destruction are therefore timed too, as in BM_UnorderedMap.
        CGHash<int, int> h; // the usual 100 nodes and steps of 100
        for (int k : keys)
            h.push_back(k, k);
        long sum = 0;
        for (int k : keys) {
            auto* n = h.find_node(k);
            // Each value equals its key, so the sum does not depend on which entry is found should
            // masking produce a repeated key.
            sum += n ? n->Value : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size());
}

void BM_UnorderedMap(benchmark::State& state) {
    std::vector<int> keys = keys_for((int)state.range(0));
    for (auto _ : state) {
        std::unordered_map<int, int> h;
        for (int k : keys)
            h.emplace(k, k);
        long sum = 0;
        for (int k : keys) {
            auto it = h.find(k);
            sum += it != h.end() ? it->second : 0;
        }
        // Consuming the sum keeps the compiler from discarding the lookups.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size());
}

BENCHMARK(BM_CGHash)->Arg(1000)->Arg(100000)->MinTime(0.5);
BENCHMARK(BM_UnorderedMap)->Arg(1000)->Arg(100000)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows such as means are passed over, leaving real measurements. With
        // repetitions, a later run overwrites an earlier one of the same name.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.run_name.str()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* n : {"1000", "100000"}) {
        // The key must match the library's generated name exactly, for example
        // BM_CGHash/1000/min_time:0.500, so Arg and MinTime changes above need the same change
        // here. The goal is only printed and does not affect the exit code.
        auto own = reporter.seconds.find(std::string("BM_CGHash/") + n + "/min_time:0.500");
        auto anchor = reporter.seconds.find(std::string("BM_UnorderedMap/") + n + "/min_time:0.500");
        if (own != reporter.seconds.end() && anchor != reporter.seconds.end())
            printf("CGHash insert+find of %s keys vs std::unordered_map: ratio %.2f (goal 0.70)\n", n,
                   anchor->second / own->second);
    }
    return 0;
}

// ConfDiffObject of two versions of a DN group of 10,000 members of which 1%
// changed (trunks changed, members gone, members new), then ConfUpdateObject
// of that diff into the old version; beside the same work on
// std::unordered_map. Prints the ratio standard time / our time (medians of
// interleaved repetitions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/median_ratio.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"

namespace {

constexpr uint32_t kMembers = 10000;

struct Member {
    uint32_t dn;
    int32_t trunks;
};

// The old members in shuffled order, and the new ones: every 200th changes
// its trunks, every 400th leaves and as many new ones come.
std::pair<std::vector<Member>, std::vector<Member>> versions() {
    std::vector<uint32_t> ids(kMembers);
    std::iota(ids.begin(), ids.end(), 1u);
    std::mt19937 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<Member> a, b;
    for (uint32_t i = 0; i < kMembers; ++i) {
        a.push_back({ids[i], 1});
        if (i % 400 == 1)
            continue;
        b.push_back({ids[i], i % 200 == 0 ? 5 : 1});
    }
    for (uint32_t i = 0; i < kMembers / 400; ++i)
        b.push_back({kMembers + 1 + i, 2});
    std::shuffle(b.begin(), b.end(), rng);
    return {a, b};
}

CfgDNGroup* group_of(const std::vector<Member>& members) {
    auto* g = static_cast<CfgDNGroup*>(ConfAllocObjectEx(CFGDNGroup));
    g->groupInfo->DBID = 1;
    for (const Member& m : members) {
        auto* e = static_cast<CfgDNInfo*>(ConfAllocStruct(1023, 0));
        e->DNDBID = m.dn;
        e->trunks = m.trunks;
        ListAddTail(g->DNs, e);
    }
    return g;
}

void BM_ConfDiffAndUpdate(benchmark::State& state) {
    auto [va, vb] = versions();
    CfgDNGroup* a = group_of(va);
    CfgDNGroup* b = group_of(vb);
    for (auto _ : state) {
        state.PauseTiming();
        void* held = ConfCopyObject(CFGDNGroup, a, 0);
        state.ResumeTiming();
        void* d = nullptr;
        ConfDiffObject(CFGDNGroup, a, b, &d);
        ConfUpdateObject(CFGDNGroup, held, d);
        state.PauseTiming();
        ConfFreeObject(CFGDNGroup, d, 1);
        ConfFreeObject(CFGDNGroup, held, 0);
        state.ResumeTiming();
    }
    ConfFreeObject(CFGDNGroup, a, 0);
    ConfFreeObject(CFGDNGroup, b, 0);
}

// The diff alone, to tell its share from the apply's.
void BM_ConfDiffOnly(benchmark::State& state) {
    auto [va, vb] = versions();
    CfgDNGroup* a = group_of(va);
    CfgDNGroup* b = group_of(vb);
    for (auto _ : state) {
        void* d = nullptr;
        ConfDiffObject(CFGDNGroup, a, b, &d);
        state.PauseTiming();
        ConfFreeObject(CFGDNGroup, d, 1);
        state.ResumeTiming();
    }
    ConfFreeObject(CFGDNGroup, a, 0);
    ConfFreeObject(CFGDNGroup, b, 0);
}

// The same work on the standard library: index both versions, collect the
// added, changed and removed members, and apply them to a copy of the old
// index.
void BM_StdUnorderedMapDiffAndUpdate(benchmark::State& state) {
    auto [va, vb] = versions();
    for (auto _ : state) {
        std::unordered_map<uint32_t, int32_t> old_index, new_index;
        old_index.reserve(va.size());
        new_index.reserve(vb.size());
        for (const Member& m : va)
            old_index.emplace(m.dn, m.trunks);
        for (const Member& m : vb)
            new_index.emplace(m.dn, m.trunks);
        std::vector<Member> added, changed;
        std::vector<uint32_t> removed;
        for (const Member& m : vb) {
            auto it = old_index.find(m.dn);
            if (it == old_index.end())
                added.push_back(m);
            else if (it->second != m.trunks)
                changed.push_back(m);
        }
        for (const Member& m : va)
            if (!new_index.count(m.dn))
                removed.push_back(m.dn);
        std::unordered_map<uint32_t, int32_t> held = old_index;
        for (uint32_t dn : removed)
            held.erase(dn);
        for (const Member& m : added)
            held.emplace(m.dn, m.trunks);
        for (const Member& m : changed)
            held[m.dn] = m.trunks;
        benchmark::DoNotOptimize(held.size());
    }
}

BENCHMARK(BM_ConfDiffAndUpdate);
BENCHMARK(BM_StdUnorderedMapDiffAndUpdate);
BENCHMARK(BM_ConfDiffOnly);

} // namespace

int main(int argc, char** argv) {
    auto args = bench_median::interleaved_arguments(argc, argv);
    int n = (int)args.size() - 1;
    benchmark::Initialize(&n, args.data());
    bench_median::MedianReporter rep; // processor time: the machine is shared
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratio = standard library time / our time, medians of processor time (goal: at least 0.5)\n");
    const char* ours = "BM_ConfDiffAndUpdate";
    if (double r = rep.ratio("BM_StdUnorderedMapDiffAndUpdate", ours))
        printf("ratio diff-and-apply-10000-members-1pc-changed %.2f\n", r);
    if (double diff = rep.median("BM_ConfDiffOnly"))
        printf("of which the diff: %.0f%% of our time\n", 100.0 * diff / rep.median(ours));
    benchmark::Shutdown();
    return 0;
}

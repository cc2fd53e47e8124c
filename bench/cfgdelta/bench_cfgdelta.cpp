// ConfDiffObject of two versions of a DN group of 10,000 members of which 1%
// changed (trunks changed, members gone, members new), then ConfUpdateObject
// of that diff into the old version; beside the same work on
// std::unordered_map. Prints the ratio standard time / our time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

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

// Keeps each run's time per iteration, so the ratio comes from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratio = standard library time / our time (goal: at least 0.5)\n");
    const char* ours = "BM_ConfDiffAndUpdate";
    const char* theirs = "BM_StdUnorderedMapDiffAndUpdate";
    if (rep.times.count(ours) && rep.times.count(theirs))
        printf("%-40s ratio %.2f\n", "diff and apply, 10000 members, 1% changed",
               rep.times[theirs] / rep.times[ours]);
    if (rep.times.count(ours) && rep.times.count("BM_ConfDiffOnly"))
        printf("%-40s %.0f%% of our time\n", "of which the diff",
               100.0 * rep.times["BM_ConfDiffOnly"] / rep.times[ours]);
    benchmark::Shutdown();
    return 0;
}

// ConfCompareObject on two agent groups of 10,000 members in shuffled order,
// and ConfUpdateObject of one change (one member out, one in) into such a
// group, each beside the standard library doing the same work; prints the
// ratio standard time / our time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestova/cfgobjects.h"

namespace {

constexpr uint32_t kMembers = 10000;

std::vector<uint32_t> shuffled(uint32_t seed) {
    std::vector<uint32_t> v(kMembers);
    std::iota(v.begin(), v.end(), 1u);
    std::mt19937 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

CfgAgentGroup* group_of(const std::vector<uint32_t>& ids) {
    auto* g = static_cast<CfgAgentGroup*>(ConfAllocObjectEx(CFGAgentGroup));
    for (uint32_t id : ids) {
        auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
        *w = id;
        ListAddTail(g->agentDBIDs, w);
    }
    return g;
}

// Puts the list back into the given order (the compare sorts it in place).
void reorder(CfgAgentGroup* g, const std::vector<uint32_t>& ids) {
    size_t i = 0;
    for (NODE* n = g->agentDBIDs->pNodeHead; n; n = n->pNodeNext)
        *static_cast<uint32_t*>(n->pObject) = ids[i++];
}

void BM_ConfCompareObject(benchmark::State& state) {
    auto ia = shuffled(1), ib = shuffled(2);
    CfgAgentGroup* a = group_of(ia);
    CfgAgentGroup* b = group_of(ib);
    for (auto _ : state) {
        state.PauseTiming();
        reorder(a, ia);
        reorder(b, ib);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ConfCompareObject(CFGAgentGroup, a, b));
    }
    ConfFreeObject(CFGAgentGroup, a, 0);
    ConfFreeObject(CFGAgentGroup, b, 0);
}

void BM_StdSortCompare(benchmark::State& state) {
    auto ia = shuffled(1), ib = shuffled(2);
    std::vector<uint32_t> a, b;
    for (auto _ : state) {
        state.PauseTiming();
        a = ia;
        b = ib;
        state.ResumeTiming();
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        benchmark::DoNotOptimize(a == b);
    }
}

void BM_ConfUpdateObject(benchmark::State& state) {
    auto ids = shuffled(3);
    CfgAgentGroup* g = group_of(ids);
    auto* d = static_cast<CfgDeltaAgentGroup*>(ConfAllocObject(CFGAgentGroup, 1));
    d->deletedAgentDBIDs = ListCreate();
    d->addedAgentDBIDs = ListCreate();
    auto* out = static_cast<uint32_t*>(SpecialAlloc(4));
    auto* in = static_cast<uint32_t*>(SpecialAlloc(4));
    ListAddTail(d->deletedAgentDBIDs, out);
    ListAddTail(d->addedAgentDBIDs, in);
    uint32_t next = kMembers + 1;
    for (auto _ : state) {
        // One member leaves (the oldest of the list), a new one comes.
        *out = *static_cast<uint32_t*>(g->agentDBIDs->pNodeHead->pObject);
        *in = next++;
        benchmark::DoNotOptimize(ConfUpdateObject(CFGAgentGroup, g, d));
    }
    ConfFreeObject(CFGAgentGroup, g, 0);
    ConfFreeObject(CFGAgentGroup, d, 1);
}

// The same change without state kept between calls: index the members, take
// one out, put one in.
void BM_StdUnorderedMapUpdate(benchmark::State& state) {
    std::vector<uint32_t> members = shuffled(3);
    uint32_t next = kMembers + 1;
    size_t head = 0;
    for (auto _ : state) {
        std::unordered_map<uint32_t, size_t> index;
        index.reserve(members.size());
        for (size_t i = 0; i < members.size(); ++i)
            index.emplace(members[i], i);
        uint32_t leaving = members[head];
        auto it = index.find(leaving);
        if (it != index.end())
            members[it->second] = next;
        if (!index.count(next))
            index.emplace(next, it->second);
        head = (head + 1) % members.size();
        ++next;
        benchmark::DoNotOptimize(index.size());
    }
}

BENCHMARK(BM_ConfCompareObject);
BENCHMARK(BM_StdSortCompare);
BENCHMARK(BM_ConfUpdateObject);
BENCHMARK(BM_StdUnorderedMapUpdate);

// Keeps each run's time per iteration, so the ratios come from this run.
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
    const char* pairs[][3] = {
        {"compare, 10000 members", "BM_StdSortCompare", "BM_ConfCompareObject"},
        {"update, one change into 10000", "BM_StdUnorderedMapUpdate", "BM_ConfUpdateObject"}};
    for (auto& p : pairs)
        if (rep.times.count(p[1]) && rep.times.count(p[2]))
            printf("%-32s ratio %.2f\n", p[0], rep.times[p[1]] / rep.times[p[2]]);
    benchmark::Shutdown();
    return 0;
}

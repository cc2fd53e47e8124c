// The timer queue: create N timers with spread delays, then fire them all,
// beside a std::multimap keyed the same way. 16 KB buffers through the
// library's free list beside malloc and free. Prints each ratio (anchor time
// / own time).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "conn/ConnBuffer.h"
#include "conn/ConnClock.h"
#include "conn/ConnTimerQueue.h"

namespace {

// Times a timer queue against a multimap, and pooled buffers against malloc, with both sides of a
// pair handling the same number of items per iteration. g_wall is a hand-moved clock that
// BM_TimerQueue installs as the library's wall time, so timers fall due without real waiting. The
// reporter stores each run's time under its full name, and main then looks the pairs up and
// divides them.
int64_t g_wall = 1700000000000;
int noop(CONN_EVENT*) {
    return 0;
}

void BM_TimerQueue(benchmark::State& state) {
    ConnSetWallClockSource([] { return (ctime64_t)g_wall; });
    int n = (int)state.range(0);
    ConnTimerQueue q;
    for (auto _ : state) {
        CONN_HTIMER* h;
        // 7919 shares no factor with 1000, so any 1000 consecutive values of i give each delay
        // from 0 to 999 once, out of order: 0, 919, 838, 757. The int product reaches 791,892,081
        // at n = 100000 and would overflow beyond about 271,000 timers.
        for (int i = 0; i < n; i++)
            q.Create(nullptr, noop, (i * 7919) % 1000, &h);
        // The step must exceed the longest delay, 999, because the clock stands still while the
        // loop below drains the queue.
        g_wall += 1000;
        int processed = 0, next = 0;
        while (q.Size() > 0)
            q.Process(processed, next);
    }
    ConnSetWallClockSource(nullptr);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MultiMap(benchmark::State& state) {
    int n = (int)state.range(0);
    long long seq = 0, now = 0;
    for (auto _ : state) {
        std::multimap<long long, CONN_EVENT_PROC> m;
        // The due time fills the digits above the million and the sequence number those below, so
        // equal due times keep creation order. With now = 0, i = 1 gives 919 * 1000000 + 2 =
        // 919000002.
        for (int i = 0; i < n; i++)
            m.emplace((now + (i * 7919) % 1000) * 1000000 + (++seq % 1000000), noop);
        now += 1000;
        while (!m.empty()) {
            auto it = m.begin();
            CONN_EVENT e{};
            it->second(&e);
            m.erase(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_BufferPool(benchmark::State& state) {
    std::vector<void*> held(64);
    for (auto _ : state) {
        // All 64 buffers are held before any is freed, so one recycled block cannot serve the
        // whole round.
        for (void*& b : held)
            b = ConnAllocBuffer(CONN_BUFFER_SIZE);
        for (void* b : held)
            ConnFreeBuffer(b, CONN_BUFFER_SIZE);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

void BM_Malloc(benchmark::State& state) {
    std::vector<void*> held(64);
    for (auto _ : state) {
        for (void*& b : held) {
            b = malloc(CONN_BUFFER_SIZE);
            // Without this the compiler could drop the malloc and free pair, as nothing else uses
            // the memory.
            benchmark::DoNotOptimize(b);
        }
        for (void* b : held)
            free(b);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(BM_TimerQueue)->Arg(1000)->Arg(100000)->MinTime(0.5);
BENCHMARK(BM_MultiMap)->Arg(1000)->Arg(100000)->MinTime(0.5);
BENCHMARK(BM_BufferPool)->MinTime(0.5);
BENCHMARK(BM_Malloc)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.run_name.str()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Holds time per iteration in the run's own unit, nanoseconds by default; the unit cancels in
    // the ratio.
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Above 1 means own is faster: 200 for the anchor against 100 gives 2.00. A pair with a side
    // filtered out on the command line prints nothing. The names include the arguments and minimum
    // time, so they must change along with the registrations.
    auto ratio = [&](const std::string& own, const std::string& anchor, const char* what) {
        auto o = reporter.seconds.find(own), a = reporter.seconds.find(anchor);
        if (o != reporter.seconds.end() && a != reporter.seconds.end())
            printf("%s: ratio %.2f\n", what, a->second / o->second);
    };
    ratio("BM_TimerQueue/1000/min_time:0.500", "BM_MultiMap/1000/min_time:0.500",
          "timer queue create+fire of 1000 timers vs std::multimap");
    ratio("BM_TimerQueue/100000/min_time:0.500", "BM_MultiMap/100000/min_time:0.500",
          "timer queue create+fire of 100000 timers vs std::multimap");
    ratio("BM_BufferPool/min_time:0.500", "BM_Malloc/min_time:0.500",
          "16 KB buffers from the free list vs malloc");
    CleanupBufferPool();
    return 0;
}

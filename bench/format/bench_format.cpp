// gsnprintf against glibc's snprintf (the anchor) and {fmt}'s format_to_n on
// the same log-style lines into the same buffer; prints each ratio
// anchor time / our time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "kestova/gformat.h"

namespace {

// All engines write here and each call overwrites the last text, so same_output copies the result
// before it calls the next engine.
char buf[1024];

const char* kStamp = "12/16/26 23:40:01.1234";
const char* kMessage = "connection to the configuration server established, reading the application objects";

// Each line once per engine: glibc, ours, {fmt}. The formats say the same.
struct Line {
    const char* name;
    int (*glibc)(int);
    int (*ours)(int);
    int (*fmtlib)(int);
};

// The position in this table is the benchmark argument: BM_Fmt/3 is wide-numbers. The lambdas
// capture nothing, which is what lets them become plain function pointers. A new entry is picked
// up by the benchmarks, the comparison and the ratio table without further changes.
const Line kLines[] = {
    {"stamp-thread-hex",
     [](int i) {
         // The product is unsigned and wraps at 32 bits, so the hex field is filled with varied
         // digits: i = 2 prints 3c6ef362.
         return snprintf(buf, sizeof buf, "%s %5d [%08x] %s: %s\n", kStamp, i, i * 2654435761u, "conn",
                         kMessage);
     },
     [](int i) {
         return gsnprintf(buf, sizeof buf, "%s %5d [%08x] %s: %s\n", kStamp, i, i * 2654435761u, "conn",
                          kMessage);
     },
     [](int i) {
         // format_to_n writes no terminating zero, so it gets one byte less, the same room for
         // text that snprintf has. Its size is the full length before any cut, matching what
         // snprintf returns.
         return (int)fmt::format_to_n(buf, sizeof buf - 1, "{} {:5} [{:08x}] {}: {}\n", kStamp, i,
                                      i * 2654435761u, "conn", kMessage)
             .size;
     }},
    {"request-sent",
     [](int i) {
         // The port stays within 3000 to 3007. For i = 77 it is 3005, since 77 & 7 is 5, and the
         // byte count is 1001.
         return snprintf(buf, sizeof buf, "@%s [%d] request %u sent to %s:%d (%d bytes)\n", kStamp, 4021,
                         (unsigned)i, "zerrin-primary.example", 3000 + (i & 7), i * 13);
     },
     [](int i) {
         return gsnprintf(buf, sizeof buf, "@%s [%d] request %u sent to %s:%d (%d bytes)\n", kStamp, 4021,
                          (unsigned)i, "zerrin-primary.example", 3000 + (i & 7), i * 13);
     },
     [](int i) {
         return (int)fmt::format_to_n(buf, sizeof buf - 1, "@{} [{}] request {} sent to {}:{} ({} bytes)\n",
                                      kStamp, 4021, (unsigned)i, "zerrin-primary.example", 3000 + (i & 7),
                                      i * 13)
             .size;
     }},
    {"key-value",
     [](int i) {
         // The star takes its width, 4, from the arguments and pads an empty string, which gives
         // four spaces. The {fmt} version gets the same indent from a fixed width of 4.
         return snprintf(buf, sizeof buf, "%*skey %s [%s] value: %d\n", 4, "", "OtherTrunkName", "int", i);
     },
     [](int i) {
         return gsnprintf(buf, sizeof buf, "%*skey %s [%s] value: %d\n", 4, "", "OtherTrunkName", "int", i);
     },
     [](int i) {
         return (int)fmt::format_to_n(buf, sizeof buf - 1, "{:4}key {} [{}] value: {}\n", "",
                                      "OtherTrunkName", "int", i)
             .size;
     }},
    {"wide-numbers",
     [](int i) {
         // The casts come before the products, so that these are worked out in the wider type. For
         // i = 77 the line holds 7700231 padded to ten places, then 330712482947, 0x4d and -77.
         return snprintf(buf, sizeof buf, "%-12s|%10ld|%lld|%#x|%+d\n", "counter", (long)i * 100003L,
                         (long long)i * 4294967311LL, (unsigned)i, -i);
     },
     [](int i) {
         return gsnprintf(buf, sizeof buf, "%-12s|%10ld|%lld|%#x|%+d\n", "counter", (long)i * 100003L,
                          (long long)i * 4294967311LL, (unsigned)i, -i);
     },
     [](int i) {
         return (int)fmt::format_to_n(buf, sizeof buf - 1, "{:<12}|{:10}|{}|{:#x}|{:+}\n", "counter",
                                      (long)i * 100003L, (long long)i * 4294967311LL, (unsigned)i, -i)
             .size;
     }},
    {"text-only", [](int) { return snprintf(buf, sizeof buf, "%s: %s\n", "LogToVantrel", kMessage); },
     [](int) { return gsnprintf(buf, sizeof buf, "%s: %s\n", "LogToVantrel", kMessage); },
     [](int) {
         return (int)fmt::format_to_n(buf, sizeof buf - 1, "{}: {}\n", "LogToVantrel", kMessage).size;
     }},
};

constexpr int kLineCount = (int)(sizeof kLines / sizeof kLines[0]);

// Engine 0 is glibc, 1 is gsnprintf and 2 is {fmt}. The choice is made before the timed loop, and
// all three are called through a pointer, so the cost of the call is alike.
template <int Engine> void BM_Line(benchmark::State& state) {
    const Line& line = kLines[state.range(0)];
    int (*f)(int) = Engine == 0 ? line.glibc : Engine == 1 ? line.ours : line.fmtlib;
    int i = 0;
    for (auto _ : state) {
        // The mask keeps the argument within 0 to 1023, so numbers of one to four digits take
        // turns. DoNotOptimize keeps the returned length alive, and ClobberMemory makes the
        // compiler treat the text in buf as read.
        benchmark::DoNotOptimize(f(i++ & 1023));
        benchmark::ClobberMemory();
    }
}

// Registers one run per table entry, which adds /0, /1 and so on to the benchmark's name.
void AllLines(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < kLineCount; i++)
        b->Arg(i);
}

BENCHMARK_TEMPLATE(BM_Line, 0)->Name("BM_Glibc")->Apply(AllLines);
BENCHMARK_TEMPLATE(BM_Line, 1)->Name("BM_Gsnprintf")->Apply(AllLines);
BENCHMARK_TEMPLATE(BM_Line, 2)->Name("BM_Fmt")->Apply(AllLines);

// Keeps each run's time per iteration, so the ratios come from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates are passed over, so each name keeps the time of a single measured run, the last
    // one if it was repeated. The times are per iteration.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// The three engines must write the same text before their speed means anything.
bool same_output() {
    bool ok = true;
    for (const Line& line : kLines) {
        std::string a, b, c;
        // The returned length is used to copy from buf, so every line in the table must fit into
        // the buffer whole; a cut line would report more characters than were stored. The
        // comparison is made for the one argument 77.
        int n = line.glibc(77);
        a.assign(buf, (size_t)n);
        n = line.ours(77);
        b.assign(buf, (size_t)n);
        n = line.fmtlib(77);
        c.assign(buf, (size_t)n);
        if (a != b || a != c) {
            // The texts carry their own newline, which is why the format has none between them.
            fprintf(stderr, "%s differs:\n  glibc: %s  ours:  %s  fmt:   %s", line.name, a.c_str(), b.c_str(),
                    c.c_str());
            ok = false;
        }
    }
    return ok;
}

} // namespace

// Differing output ends the program with code 1 before anything is timed.
int main(int argc, char** argv) {
    if (!same_output())
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratio = other time / gsnprintf time (goal: at least 1.0 of glibc)\n");
    for (int i = 0; i < kLineCount; i++) {
        std::string arg = "/" + std::to_string(i);
        auto& t = rep.times;
        std::string ours = "BM_Gsnprintf" + arg, glibc = "BM_Glibc" + arg, fmtlib = "BM_Fmt" + arg;
        // A benchmark filter can leave an engine out, and then the line is not printed. With 120
        // ns for glibc and 80 ns for gsnprintf the ratio is 1.50, so above 1 means ours is faster.
        if (t.count(ours) && t.count(glibc) && t.count(fmtlib))
            printf("%-18s glibc snprintf: ratio %.2f   {fmt}: ratio %.2f\n", kLines[i].name,
                   t[glibc] / t[ours], t[fmtlib] / t[ours]);
    }
    benchmark::Shutdown();
    return 0;
}

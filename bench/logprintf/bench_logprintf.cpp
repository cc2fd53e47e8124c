// Formats per second of the log's printf engine into a memory window against
// glibc's snprintf into a buffer, on the kinds of format log records use; and
// "%.3T %r" (the time stamp and a nested format) against clock_gettime,
// localtime_r, strftime and snprintf giving the same text. Prints
// "ratio <what> <value>": anchor time over engine time (above 1: ahead).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "mgmt/log/TLogMemoryOutput.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// The engine writes here through a TLogMemoryOutput laid over the array, the libc side directly,
// so both measurements touch the same memory.
char gBuf[4096];

int engine(TLogMemoryOutput& out, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    // Rewinds the window so that each call writes from its start, as snprintf does with gBuf;
    // otherwise the position would carry on from the call before.
    out.ptr = out.buffer;
    int n = out.vprintf(f, &ap);
    va_end(ap);
    return n;
}

// Registers one format twice, under "engine/" and "snprintf/" plus what, the names main joins
// again for the ratio. The arguments are copied into a tuple that both lambdas capture by value,
// because they run after this call has returned. A string argument is held as a pointer, so it
// must outlive the run, as a literal does.
template <class... A> void registerPair(const char* what, const char* fmt, A... args) {
    std::tuple<A...> t(args...);
    benchmark::RegisterBenchmark((std::string("engine/") + what).c_str(),
                                 [fmt, t](benchmark::State& st) {
                                     static TLogMemoryOutput out(nullptr, gBuf, sizeof gBuf - 1);
                                     for (auto _ : st) {
                                         int n =
                                             std::apply([&](auto... a) { return engine(out, fmt, a...); }, t);
                                         benchmark::DoNotOptimize(n);
                                         // Makes the compiler treat gBuf as read here, so the
                                         // writes into it cannot be dropped as unused.
                                         benchmark::ClobberMemory();
                                     }
                                 })
        ->Repetitions(5)
        ->MinTime(0.1);
    benchmark::RegisterBenchmark(
        (std::string("snprintf/") + what).c_str(),
        [fmt, t](benchmark::State& st) {
            for (auto _ : st) {
                int n = std::apply([&](auto... a) { return std::snprintf(gBuf, sizeof gBuf, fmt, a...); }, t);
                benchmark::DoNotOptimize(n);
                benchmark::ClobberMemory();
            }
        })
        ->Repetitions(5)
        ->MinTime(0.1);
}

// The nested format of "%r" travels as a pointer to its argument list.
int stampedEngine(TLogMemoryOutput& out, const char* nested, ...) {
    va_list ap;
    va_start(ap, nested);
    // engine reaches this argument list through the pointer, so ap has to stay open until it
    // returns.
    int n = engine(out, "%.3T %r", nested, &ap);
    va_end(ap);
    return n;
}

// Builds the stamped text in two steps: the stamp with its blank takes 13 characters, as in
// "14:05:09.045 ", and the nested text follows at gBuf + 13 with 4083 bytes left. Returns the sum
// of both lengths.
int stampedLibc(const char* nested, ...) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    size_t k = strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    // Milliseconds are cut, not rounded: 45678901 ns gives 45, printed as 045.
    int n = std::snprintf(gBuf, sizeof gBuf, "%s.%03d ", stamp, static_cast<int>(ts.tv_nsec / 1000000));
    va_list ap;
    va_start(ap, nested);
    n += std::vsnprintf(gBuf + n, sizeof gBuf - static_cast<size_t>(n), nested, ap);
    va_end(ap);
    (void)k;
    return n;
}

const char kNested[] = "Connected to %s '%s' at host '%s', port %d";

void BM_engine_stamp(benchmark::State& st) {
    // Static, because the library calls this function again for every repetition and while it
    // settles the iteration count.
    static TLogMemoryOutput out(nullptr, gBuf, sizeof gBuf - 1);
    for (auto _ : st) {
        int n = stampedEngine(out, kNested, "Message Server", "msgsrv", "host-a", 4020);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

void BM_snprintf_stamp(benchmark::State& st) {
    for (auto _ : st) {
        int n = stampedLibc(kNested, "Message Server", "msgsrv", "host-a", 4020);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_engine_stamp)->Name("engine/stamp")->Repetitions(5)->MinTime(0.1);
BENCHMARK(BM_snprintf_stamp)->Name("snprintf/stamp")->Repetitions(5)->MinTime(0.1);

// Keeps one time per benchmark name for main to divide. The mean, median and deviation entries
// that repetitions add are not of type RT_Iteration and are skipped. Of repetitions at 120, 115
// and 130 ns, 115 stays.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                // The quickest repetition: the least disturbed by a busy machine.
                std::string name = r.run_name.function_name;
                double t = r.GetAdjustedRealTime();
                auto at = seconds.find(name);
                if (at == seconds.end() || t < at->second)
                    seconds[name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    // These pairs must be registered before RunSpecifiedBenchmarks; the stamp pair registers
    // itself through BENCHMARK. Here 7 is padded on the left to five characters and -3 on the
    // right to six, up to the bar.
    registerPair("integers", "%d %5u %x %ld %-6d|", 42, 7u, 0xbeefu, 1234567890L, -3);
    registerPair("strings", "Cannot connect to %s '%s' at host '%s', port %d, reason '%s'",
                 "Configuration Server", "confserv", "cfg-host-1", 2020, "unavailable");
    registerPair("message", "Log Messages file '%s' successfully loaded", "/opt/app/common.lms");
    // Gives "load 73.25% rate 1234.568 avg 0.015625".
    registerPair("floats", "load %.2f%% rate %.3f avg %g", 73.25, 1234.5678, 0.015625);
    registerPair("exponent", "%e %.3e", 6.02214076e23, -1.5e-9);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* what : {"integers", "strings", "message", "floats", "exponent", "stamp"}) {
        // A benchmark filter on the command line can leave out either side; such a pair prints no
        // ratio.
        auto own = reporter.seconds.find(std::string("engine/") + what);
        auto anchor = reporter.seconds.find(std::string("snprintf/") + what);
        if (own != reporter.seconds.end() && anchor != reporter.seconds.end())
            std::printf("ratio logprintf_%s %.2f\n", what, anchor->second / own->second);
    }
    return 0;
}

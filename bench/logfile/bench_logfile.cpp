// logMessage records per second into a file output (no segments), against
// spdlog writing the same lines (time stamp with milliseconds, the tag, the
// id and the text with the same arguments) through its basic file sinks:
// the single-threaded one from one thread, the locked one from eight. The
// files go to a directory of the run's own, removed at the end. Prints
// "ratio <what> <value>": spdlog's time per record over the log's.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestova/gformat.h"
#include "kestova/log.h"

namespace {

const std::string& dir() {
    static const std::string d = [] {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/kestova_logfile_XXXXXX";
        if (!mkdtemp(&t[0]))
            std::abort();
        return t;
    }();
    return d;
}

// One log per benchmark, each with a file of its own.
TLogServerHandle* openLog(const char* file) {
    static std::vector<std::unique_ptr<CfgApplication>> apps;
    static char name[] = "bench";
    apps.push_back(std::make_unique<CfgApplication>());
    CfgApplication& app = *apps.back();
    app.name = name;
    app.type = 101;
    app.options = TKVListCreate();
    TKVList* log = TKVListCreate();
    TKVListAddString(log, "verbose", "all");
    TKVListAddString(log, "all", (dir() + "/" + file).c_str());
    TKVListInsertList(app.options, "log", log);
    comlib_set_print_func(nullptr, nullptr);
    TLogServerHandle* h = nullptr;
    if (logOpen(&h, &app, nullptr) != 0)
        std::abort();
    return h;
}

std::shared_ptr<spdlog::logger> fileLogger(const char* file, bool locked) {
    std::string path = dir() + "/" + file;
    spdlog::sink_ptr sink;
    if (locked)
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    else
        sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, true);
    auto l = std::make_shared<spdlog::logger>(file, sink);
    l->set_pattern("%H:%M:%S.%e %v");
    return l;
}

void connectLine(TLogServerHandle* h) {
    logMessage(h, 4502, "Configuration Server", "confserv", "cfg-host-1", 2020, "unavailable");
}
void connectLine(spdlog::logger& l) {
    l.info("Std 04502 Cannot connect to {} '{}' at host '{}', port {}, reason '{}'", "Configuration Server",
           "confserv", "cfg-host-1", 2020, "unavailable");
}
void plainLine(TLogServerHandle* h) {
    logMessage(h, 5060);
}
void plainLine(spdlog::logger& l) {
    l.info("Std 05060 Application started");
}

// Made in main, before the benchmarks run.
TLogServerHandle *logPlain1, *logConnect1, *logPlain8;
std::shared_ptr<spdlog::logger> spdPlain1, spdConnect1, spdPlain8;

void BM_log_plain_st(benchmark::State& st) {
    for (auto _ : st)
        plainLine(logPlain1);
}
void BM_spdlog_plain_st(benchmark::State& st) {
    for (auto _ : st)
        plainLine(*spdPlain1);
}
void BM_log_connect_st(benchmark::State& st) {
    for (auto _ : st)
        connectLine(logConnect1);
}
void BM_spdlog_connect_st(benchmark::State& st) {
    for (auto _ : st)
        connectLine(*spdConnect1);
}
void BM_log_plain_mt(benchmark::State& st) {
    for (auto _ : st)
        plainLine(logPlain8);
}
void BM_spdlog_plain_mt(benchmark::State& st) {
    for (auto _ : st)
        plainLine(*spdPlain8);
}

BENCHMARK(BM_log_plain_st)->Name("log/plain_st")->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_spdlog_plain_st)->Name("spdlog/plain_st")->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_log_connect_st)->Name("log/connect_st")->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_spdlog_connect_st)->Name("spdlog/connect_st")->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_log_plain_mt)->Name("log/plain_mt")->Threads(8)->UseRealTime()->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_spdlog_plain_mt)
    ->Name("spdlog/plain_mt")
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(3)
    ->MinTime(0.1);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                // The quickest repetition: the least disturbed by a busy machine.
                double t = r.GetAdjustedRealTime();
                auto at = seconds.find(r.run_name.function_name);
                if (at == seconds.end() || t < at->second)
                    seconds[r.run_name.function_name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    logPlain1 = openLog("plain1");
    logConnect1 = openLog("connect1");
    logPlain8 = openLog("plain8");
    spdPlain1 = fileLogger("spd_plain1", false);
    spdConnect1 = fileLogger("spd_connect1", false);
    spdPlain8 = fileLogger("spd_plain8", true);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The console reporter leaves a colour reset at the start of the next
    // line: the ratios begin on a line of their own.
    std::printf("\n");
    for (const char* what : {"plain_st", "connect_st", "plain_mt"}) {
        auto own = reporter.seconds.find(std::string("log/") + what);
        auto anchor = reporter.seconds.find(std::string("spdlog/") + what);
        if (own != reporter.seconds.end() && anchor != reporter.seconds.end())
            std::printf("ratio logfile_%s %.2f\n", what, anchor->second / own->second);
    }
    for (TLogServerHandle* h : {logPlain1, logConnect1, logPlain8})
        logClose(h);
    spdlog::shutdown();
    spdPlain1.reset();
    spdConnect1.reset();
    spdPlain8.reset();
    nftw64(
        dir().c_str(), [](const char* p, const struct stat64*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}

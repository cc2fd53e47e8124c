// logMessage records per second into a memory output (a ring in memory),
// against spdlog formatting the same lines (time stamp with milliseconds, the
// tag, the id and the text with the same arguments) into a ring of the same
// size through a small sink of its own (spdlog's ring-buffer sink keeps the
// records unformatted). Both loggers take a lock per record. Prints
// "ratio <what> <value>": spdlog's time per record over the log's.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/conn_api.h"
#include "kestova/log.h"
#include "mgmt/log/TLogServer.h"

namespace {

constexpr int kRing = 1 << 20;

class RingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RingSink() : ring_(kRing) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        size_t n = line.size();
        const char* p = line.data();
        while (n) {
            size_t room = ring_.size() - at_;
            size_t c = n < room ? n : room;
            std::memcpy(ring_.data() + at_, p, c);
            at_ = (at_ + c) % ring_.size();
            p += c;
            n -= c;
        }
    }
    void flush_() override {}

private:
    std::vector<char> ring_;
    size_t at_ = 0;
};

TLogServerHandle* openLog() {
    static CfgApplication app{};
    static char name[] = "bench";
    app.name = name;
    app.type = 101;
    // A "log" section naming no output: the memory output is added below,
    // and nothing waits in a start-up spool.
    if (!app.options) {
        app.options = TKVListCreate();
        TKVList* log = TKVListCreate();
        TKVListAddString(log, "verbose", "all");
        TKVListInsertList(app.options, "log", log);
    }
    comlib_set_print_func(nullptr, nullptr);
    TLogServerHandle* h = nullptr;
    if (logOpen(&h, &app, nullptr) != 0)
        std::abort();
    TLogServerRef s(h);
    s->bufferSize = kRing;
    TLogOutputDef def{"memory", 0x1F, 0};
    if (s->OpenOutput(&def) != 0)
        std::abort();
    s->priorityMask = 0x1F;
    return h;
}

void BM_log_connect(benchmark::State& st) {
    static TLogServerHandle* h = openLog();
    for (auto _ : st)
        logMessage(h, 4502, "Configuration Server", "confserv", "cfg-host-1", 2020, "unavailable");
}

void BM_spdlog_connect(benchmark::State& st) {
    static auto lg = [] {
        auto l = std::make_shared<spdlog::logger>("ring", std::make_shared<RingSink>());
        l->set_pattern("%H:%M:%S.%e %v");
        return l;
    }();
    for (auto _ : st)
        lg->info("Std 04502 Cannot connect to {} '{}' at host '{}', port {}, reason '{}'",
                 "Configuration Server", "confserv", "cfg-host-1", 2020, "unavailable");
}

void BM_log_plain(benchmark::State& st) {
    static TLogServerHandle* h = openLog();
    for (auto _ : st)
        logMessage(h, 5060);
}

void BM_spdlog_plain(benchmark::State& st) {
    static auto lg = [] {
        auto l = std::make_shared<spdlog::logger>("ring2", std::make_shared<RingSink>());
        l->set_pattern("%H:%M:%S.%e %v");
        return l;
    }();
    for (auto _ : st)
        lg->info("Std 05060 Application started");
}

BENCHMARK(BM_log_connect)->Name("log/connect")->Repetitions(5)->MinTime(0.1);
BENCHMARK(BM_spdlog_connect)->Name("spdlog/connect")->Repetitions(5)->MinTime(0.1);
BENCHMARK(BM_log_plain)->Name("log/plain")->Repetitions(5)->MinTime(0.1);
BENCHMARK(BM_spdlog_plain)->Name("spdlog/plain")->Repetitions(5)->MinTime(0.1);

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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The console reporter leaves a colour reset at the start of the next
    // line: the ratios begin on a line of their own.
    std::printf("\n");
    for (const char* what : {"connect", "plain"}) {
        auto own = reporter.seconds.find(std::string("log/") + what);
        auto anchor = reporter.seconds.find(std::string("spdlog/") + what);
        if (own != reporter.seconds.end() && anchor != reporter.seconds.end())
            std::printf("ratio logmem_%s %.2f\n", what, anchor->second / own->second);
    }
    spdlog::shutdown();
    return 0;
}

// Logger::log lines per second to a file at the default threshold, against
// spdlog's basic file sink flushed after every line, same line length. Prints
// the ratio (own lines per second / spdlog lines per second).
// Also the quote of a frame in a log line (passwords and user data masked)
// against a plain copy of the same bytes into a string, the least any quote
// does; that ratio is quotes per second / copies per second (1 would be a
// quote as cheap as the copy).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"

LibraryMutex csThread;
std::mutex csLogger;
Logger logr;
Utilities util;
Configuration cfg;
AttributeList attributeList;
NodeList nodeList;
LastError lastError;

namespace {

std::string gDir;
const std::string kText(120, 'm'); // a typical message text
size_t gLineLength = 0;

void setupKestova() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ::fflush(stdout);
    int saved = dup(1); // the settings file messages go to standard output
    FILE* devnull = freopen("/dev/null", "w", stdout);
    (void)devnull;
    cfg.init();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    cfg.setIVRName("IVR1");
    cfg.setLogFileName((gDir + "/kestova").c_str()); // a file only, no console
    logr.setConfig(true);
}

void BM_KestovaLogger(benchmark::State& state) {
    setupKestova();
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log(kText.c_str(), 12, 42, "Bench::run()", flow, KS_TEXT_MSG_NO);
    }
    gLineLength = logr.getLastLine().size();
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state) {
    // "%m/%d/%y %H:%M:%S.%e " is 22 characters, the line end one more.
    static std::shared_ptr<spdlog::logger> lg = [] {
        auto l = spdlog::basic_logger_mt("bench", gDir + "/spdlog.log", true);
        l->set_pattern("%m/%d/%y %H:%M:%S.%e %v");
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    size_t msgLen = gLineLength > 23 ? gLineLength - 23 : kText.size();
    std::string msg(msgLen, 'm');
    for (auto _ : state)
        lg->info(msg);
    state.SetItemsProcessed(state.iterations());
}

// Frames as the receive and send lines quote them: one without user data,
// one with a user-data element (hidden at the default log_print_udata).
const std::string kPlainFrame =
    "<CallStatusResp CallID=\"0000000000000001\" Port=\"12\" ConnID=\"00a1000000000001\" "
    "Status=\"Established\" ANI=\"5551234\" DNIS=\"4000\" Queue=\"Q1\" AgentID=\"1001\" "
    "Time=\"1781532187\" RefID=\"42\"/>";
const std::string kUserDataFrame =
    "<UDataSetReq CallID=\"0000000000000001\" Port=\"12\" RefID=\"42\" Mode=\"Add\"><UDataEx>"
    "<Node Name=\"account\" Val=\"12345678\"/><Node Name=\"segment\" Val=\"gold\"/></UDataEx>"
    "</UDataSetReq>";

const std::string& frameOf(const benchmark::State& state) {
    return state.range(0) == 0 ? kPlainFrame : kUserDataFrame;
}

void BM_QuoteFrame(benchmark::State& state) {
    setupKestova();
    const std::string& frame = frameOf(state);
    for (auto _ : state) {
        std::string q = quoteFrame(frame.data(), frame.size());
        benchmark::DoNotOptimize(q.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FrameCopy(benchmark::State& state) {
    const std::string& frame = frameOf(state);
    for (auto _ : state) {
        std::string q(frame.data(), frame.size());
        benchmark::DoNotOptimize(q.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KestovaLogger)->MinTime(1.0);
BENCHMARK(BM_Spdlog)->MinTime(1.0);
BENCHMARK(BM_QuoteFrame)->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_FrameCopy)->Arg(0)->Arg(1)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                secondsPerLine[r.run_name.function_name + r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> secondsPerLine;
};

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/kestova_bench_logger_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    gDir = tmpl;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto own = reporter.secondsPerLine.find("BM_KestovaLogger");
    auto anchor = reporter.secondsPerLine.find("BM_Spdlog");
    if (own != reporter.secondsPerLine.end() && anchor != reporter.secondsPerLine.end())
        printf(
            "Logger::log lines/s vs spdlog basic file sink (%zu-byte lines, flushed per line): ratio %.2f\n",
            gLineLength, anchor->second / own->second);
    for (const char* arg : {"0", "1"}) {
        auto quote = reporter.secondsPerLine.find(std::string("BM_QuoteFrame") + arg);
        auto copy = reporter.secondsPerLine.find(std::string("BM_FrameCopy") + arg);
        if (quote != reporter.secondsPerLine.end() && copy != reporter.secondsPerLine.end())
            printf("quoteFrame vs a plain copy of the frame (%s): ratio %.2f\n",
                   arg[0] == '0' ? "no user data" : "user data hidden", copy->second / quote->second);
    }
    logr.clean();
    spdlog::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
    return 0;
}

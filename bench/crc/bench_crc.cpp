// The CRC-32 of the file CRC (CR and LF skipped) against zlib's crc32 on the
// same bytes: in memory, and whole files through fget_crc against reading the
// file and running zlib. Prints ratios (zlib time / own time).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "kestova/gservice.h"
#include "service/base/gcrc.h"

namespace {

// Compares two CRC routines over one shared block of generated text, first in memory and then
// through a temporary file with the same bytes. main must fill gData and write gFile before
// running the benchmarks, since they read both globals. The reporter collects the times, from
// which main prints the ratios before removing the file.
constexpr size_t kSize = 1 << 20;
std::vector<uint8_t> gData;
std::string gFile;

void BM_OwnCrc(benchmark::State& state) {
    // The starting register is passed in here, while zlib takes 0 and does its inversion
    // internally. The checksums are not compared, only the times.
    for (auto _ : state)
        benchmark::DoNotOptimize(gservice::crc32_skip_crlf(0xFFFFFFFFu, gData.data(), gData.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)gData.size());
}

void BM_ZlibCrc(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, gData.data(), (uInt)gData.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)gData.size());
}

void BM_OwnFile(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(fget_crc(gFile.c_str(), 0));
    state.SetBytesProcessed(state.iterations() * (int64_t)gData.size());
}

void BM_ZlibFile(benchmark::State& state) {
    std::vector<uint8_t> buf(64 * 1024);
    for (auto _ : state) {
        FILE* f = fopen(gFile.c_str(), "rb");
        // With a null buffer zlib returns its required initial value.
        uLong c = crc32(0L, nullptr, 0);
        size_t n;
        // A 1 MiB file takes sixteen full 64 KiB reads, then one returning 0 that ends the loop.
        // Opening and closing are timed as well, because fget_crc also starts from a path.
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
            c = crc32(c, buf.data(), (uInt)n);
        fclose(f);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)gData.size());
}

BENCHMARK(BM_OwnCrc)->MinTime(0.5);
BENCHMARK(BM_ZlibCrc)->MinTime(0.5);
BENCHMARK(BM_OwnFile)->MinTime(0.5);
BENCHMARK(BM_ZlibFile)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    // Text-like bytes: mostly printable, a line end every 80 bytes or so.
    gData.resize(kSize);
    uint32_t x = 88172645u;
    for (auto& b : gData) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The remainder 0 to 94 maps to the printable codes 32 to 126, so line feeds come only
        // from the 1 in 80 case.
        b = (x % 80 == 0) ? '\n' : (uint8_t)(32 + x % 95);
    }
    // mkstemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/kestova_bench_crc_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || write(fd, gData.data(), gData.size()) != (ssize_t)gData.size())
        return 1;
    close(fd);
    gFile = tmpl;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.seconds;
    // Checking count first matters because operator[] would insert a zero time for a benchmark
    // that was filtered out.
    if (s.count("BM_OwnCrc") && s.count("BM_ZlibCrc"))
        printf("CRC-32 (CR/LF skipped) of 1 MiB vs zlib crc32: ratio %.2f (goal 0.50)\n",
               s["BM_ZlibCrc"] / s["BM_OwnCrc"]);
    if (s.count("BM_OwnFile") && s.count("BM_ZlibFile"))
        printf("fget_crc of a 1 MiB file vs reading it through zlib crc32: ratio %.2f (goal 0.50)\n",
               s["BM_ZlibFile"] / s["BM_OwnFile"]);
    // The file has to outlast the benchmarks, which reopen it by name on every iteration.
    unlink(tmpl);
    return 0;
}

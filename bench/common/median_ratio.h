// Ratios from interleaved repetitions: every case runs at least five times, in
// a random order among the others, and a ratio compares the median times of
// two cases, so that a burst of load on a shared machine moves one sample
// rather than one side of a ratio.
#ifndef KESTOVA_BENCH_COMMON_MEDIAN_RATIO_H
#define KESTOVA_BENCH_COMMON_MEDIAN_RATIO_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench_median {

// Keeps every repetition's time per iteration (processor time, or real time
// for cases that wait on a peer), by case name: "BM_Name" or "BM_Name/arg".
class MedianReporter : public benchmark::ConsoleReporter {
public:
    explicit MedianReporter(bool real_time = false) : real(real_time) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0)
                continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            samples[name].push_back(real ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median of a case's repetitions; 0 when it did not run.
    double median(const std::string& name) const {
        auto it = samples.find(name);
        if (it == samples.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // anchor / ours by median (above 1 where ours is faster); 0 when either
    // case is missing.
    double ratio(const std::string& anchor, const std::string& ours) const {
        double a = median(anchor), o = median(ours);
        return a > 0 && o > 0 ? a / o : 0;
    }

    size_t repetitions(const std::string& name) const {
        auto it = samples.find(name);
        return it == samples.end() ? 0 : it->second.size();
    }

    std::map<std::string, std::vector<double>> samples;

private:
    bool real;
};

// The program's arguments with five interleaved repetitions in front; a later
// flag wins, so the caller's own --benchmark_repetitions still applies.
inline std::vector<char*> interleaved_arguments(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), {repetitions, interleave});
    args.push_back(nullptr);
    return args;
}

} // namespace bench_median

#endif

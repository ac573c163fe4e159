// Benchmarks report each measured case against a baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs of (measured, baseline) benchmark names, with an optional goal text.
    struct Pair {
        std::string measured, baseline, goal;
    };
    explicit RatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& p : pairs_) {
            auto a = times_.find(p.measured), b = times_.find(p.baseline);
            if (a == times_.end() || b == times_.end() || b->second == 0) continue;
            std::printf("ratio %s / %s = %.2f%s\n", p.measured.c_str(), p.baseline.c_str(),
                        a->second / b->second, p.goal.empty() ? "" : (" (goal: " + p.goal + ")").c_str());
        }
    }

private:
    std::vector<Pair> pairs_;
    std::map<std::string, double> times_;
};

// Runs the registered benchmarks with the ratio lines; leaves without static tear-down, since
// runtime workers may still be running.
inline int run(int argc, char** argv, std::vector<RatioReporter::Pair> pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(nullptr);
    std::quick_exit(0);
}

}  // namespace bench

// The cost of a synchronous command's round trip through the dispatcher on the headless shell,
// against a bare hop to the main thread and back; and reading the settings file against reading
// its bytes alone.
#include "mac_settings.hpp"
#include "support/test_app.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

test_support::TempHome* home;
test_support::TestApp* app;

void ensure_app() {
    if (app) return;
    home = new test_support::TempHome();
    app = new test_support::TestApp();
}

void BM_MainThreadHop(benchmark::State& state) {
    ensure_app();
    for (auto _ : state) app->harness->drain();
}
BENCHMARK(BM_MainThreadHop);

void BM_AppConfigRoundTrip(benchmark::State& state) {
    ensure_app();
    for (auto _ : state) {
        auto r = app->call("app_config");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AppConfigRoundTrip);

void BM_SettingsFileBytes(benchmark::State& state) {
    ensure_app();
    auto p = *mac_settings::path(app->handle());
    for (auto _ : state) benchmark::DoNotOptimize(mac_settings::read_small_file(p, 1 << 16));
}
BENCHMARK(BM_SettingsFileBytes);

void BM_SettingsLoad(benchmark::State& state) {
    ensure_app();
    for (auto _ : state) benchmark::DoNotOptimize(mac_settings::load(app->handle()));
}
BENCHMARK(BM_SettingsLoad);

// Prints each measured case against its baseline from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_AppConfigRoundTrip", "BM_MainThreadHop");
        ratio("BM_SettingsLoad", "BM_SettingsFileBytes");
    }

private:
    void ratio(const std::string& a, const std::string& b) {
        if (!times_.count(a) || !times_.count(b) || times_[b] == 0) return;
        std::printf("ratio %s / %s = %.2f\n", a.c_str(), b.c_str(), times_[a] / times_[b]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::quick_exit(0);
}

// The cost of a synchronous command's round trip through the dispatcher on the headless shell,
// against a bare hop to the main thread and back; and reading the settings file against reading
// its bytes alone.
#include "mac_settings.hpp"
#include "support/test_app.hpp"

#include "ratio.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    return bench::run(argc, argv, {{"BM_AppConfigRoundTrip", "BM_MainThreadHop", ""}, {"BM_SettingsLoad", "BM_SettingsFileBytes", ""}});
}

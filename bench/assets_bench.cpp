// Serving the script bundle from the table (a full decode of its stored stream) against copying
// the same decoded bytes, measured in the same run. The "vs_copy" counter is how many times
// longer serving takes than the copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "assets.hpp"

namespace {

std::string bundle_key() {
    std::string best;
    size_t best_size = 0;
    for (const auto& f : assets::iterate(assets::embedded())) {
        if (f.key.ends_with(".js") && f.stored.size() > best_size) {
            best = std::string(f.key);
            best_size = f.stored.size();
        }
    }
    return best;
}

template <class F>
double seconds_per_call(F&& f, int calls) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_ServeBundle(benchmark::State& state) {
    const std::string key = bundle_key();
    assets::Provider provider(assets::embedded());
    const std::string decoded = provider.serve(key)->bytes;

    auto serve = [&] {
        auto a = provider.serve(key);
        benchmark::DoNotOptimize(a);
    };
    auto copy = [&] {
        std::string c = decoded;
        benchmark::DoNotOptimize(c);
    };
    for (auto _ : state) serve();

    // The baseline, measured here so both numbers come from the same machine state.
    const int calls = 50;
    double served = seconds_per_call(serve, calls);
    double copied = seconds_per_call(copy, calls * 20);
    state.counters["bytes"] = static_cast<double>(decoded.size());
    state.counters["vs_copy"] = served / copied;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded.size()));
    state.SetLabel(key);
}
BENCHMARK(BM_ServeBundle)->Unit(benchmark::kMicrosecond);

void BM_CopyBundle(benchmark::State& state) {
    assets::Provider provider(assets::embedded());
    const std::string decoded = provider.serve(bundle_key())->bytes;
    for (auto _ : state) {
        std::string c = decoded;
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded.size()));
}
BENCHMARK(BM_CopyBundle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// engine::call of a tiny program against a bare spawn, read and wait of the same program in the
// same run (the goal: within 1.15x), and engine::parse of a typical answer line.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "engine.hpp"
#include "ratio.hpp"

extern char** environ;

namespace {

// Builds, on the first call only, a temporary directory holding a shell script that prints one
// JSON line; every later call returns the same path, so all benchmarks run the same program.
std::string tiny_program() {
    static std::string path = [] {
        std::string dir = std::filesystem::temp_directory_path() / "dudo-engine-bench-XXXXXX";
        dir = mkdtemp(dir.data());
        std::string p = dir + "/corvantalink-engine";
        std::ofstream(p) << "#!/bin/sh\necho '{\"me\":{\"email\":\"a@b.c\"}}'\n";
        chmod(p.c_str(), 0755);
        return p;
    }();
    return path;
}

// Spawns `p` with its standard output on a pipe, reads until end of file and reaps the child,
// which is the least work any engine call must do.
void bare_spawn_and_read(std::string& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {p.data(), nullptr};
    pid_t pid;
    posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed, or the read loop would never see end of file after
    // the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st;
    waitpid(pid, &st, 0);
    benchmark::DoNotOptimize(out);
}

// Real time is used because the work happens in a child process, which this thread's CPU time
// would not count.
void BM_BareSpawnAndRead(benchmark::State& state) {
    std::string p = tiny_program();
    for (auto _ : state) bare_spawn_and_read(p);
}
BENCHMARK(BM_BareSpawnAndRead)->UseRealTime();

void BM_EngineCall(benchmark::State& state) {
    // Points the engine at the script, so each engine::call spawns it.
    engine::set_path_for_tests(tiny_program());
    for (auto _ : state) {
        auto r = rt::block_on(engine::call({"whoami"}));
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EngineCall)->UseRealTime();

// The two, alternated call by call: on a shared machine the load drifts between two separate
// runs, so the median of the pairs' ratios ("vs_bare") is the steadier figure.
void BM_EngineCallAlternatingWithBare(benchmark::State& state) {
    std::string p = tiny_program();
    engine::set_path_for_tests(p);
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto t0 = clock::now();
        auto r = rt::block_on(engine::call({"whoami"}));
        auto t1 = clock::now();
        bare_spawn_and_read(p);
        auto t2 = clock::now();
        if (!r) state.SkipWithError(r.error().c_str());
        // One ratio per iteration: an engine call of 1.2 ms next to a bare spawn of 1.0 ms gives
        // 1.2.
        ratios.push_back(std::chrono::duration<double>(t1 - t0) /
                         std::chrono::duration<double>(t2 - t1));
    }
    if (ratios.empty()) return;
    // nth_element puts the median at the middle index; with 4 ratios that is index 2, the third
    // smallest.
    auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), mid, ratios.end());
    state.counters["vs_bare"] = *mid;
}
BENCHMARK(BM_EngineCallAlternatingWithBare)->UseRealTime();

void BM_ParseAnswerLine(benchmark::State& state) {
    std::string line =
        R"({"body":{"user":{"name":"Ada Lovelace","email":"ada@example.com","avatarUrl":"https://example.com/a.png"},)"
        R"("organization":{"name":"Analytical Engines"},"monthlyLimitUsd":250}})";
    for (auto _ : state) benchmark::DoNotOptimize(engine::parse(line));
}
BENCHMARK(BM_ParseAnswerLine);

}  // namespace

// Prints the engine call's real time over the bare spawn's, with its goal text.
int main(int argc, char** argv) {
    return bench::run(argc, argv,
                      {{"BM_EngineCall/real_time", "BM_BareSpawnAndRead/real_time", "within 1.15"}});
}

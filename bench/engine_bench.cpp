// engine::call of a tiny program against a bare spawn, read and wait of the same program in the
// same run (the goal: within 1.3x), and engine::parse of a typical answer line.
#include "engine.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

namespace {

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

void BM_BareSpawnAndRead(benchmark::State& state) {
    std::string p = tiny_program();
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        char* argv[] = {p.data(), nullptr};
        pid_t pid;
        posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int st;
        waitpid(pid, &st, 0);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_BareSpawnAndRead)->UseRealTime();

void BM_EngineCall(benchmark::State& state) {
    engine::set_path_for_tests(tiny_program());
    for (auto _ : state) {
        auto r = rt::block_on(engine::call({"whoami"}));
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EngineCall)->UseRealTime();

void BM_ParseAnswerLine(benchmark::State& state) {
    std::string line =
        R"({"body":{"user":{"name":"Ada Lovelace","email":"ada@example.com","avatarUrl":"https://example.com/a.png"},)"
        R"("organization":{"name":"Analytical Engines"},"monthlyLimitUsd":250}})";
    for (auto _ : state) benchmark::DoNotOptimize(engine::parse(line));
}
BENCHMARK(BM_ParseAnswerLine);

}  // namespace

int main(int argc, char** argv) {
    return bench::run(argc, argv, {{"BM_EngineCall/real_time", "BM_BareSpawnAndRead/real_time", "within 1.3"}});
}

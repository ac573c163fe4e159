// Start-up and memory of the real program against a bare WebKitGTK window (bare_webview) loading a
// page of the same size from memory, started alternately in one run, under the display the bench
// is given (Xvfb). Each start gets a fresh home folder. Measured: exec to the page's first command,
// exec to the first drawing of the loaded page, and memory once both have happened and the page
// has settled (Pss of the process and all its descendants, the WebKit processes among them).
//   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" build/bin/startup_bench [RUNS] [PROGRAM [DIST]]
// DIST is the front-end build the program embeds (the baseline's page takes its size), dist/ of
// this tree unless given. With OTHER, another build of the program is the baseline instead of the
// bare window, to compare two builds directly:
//   ... startup_bench RUNS NEW-PROGRAM NEW-DIST OLD-PROGRAM
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Sample {
    double command_ms = 0, draw_ms = 0, pss_mib = 0;
};

// The parent of each process, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        out[std::stoi(name)] = ppid;
    }
    return out;
}

double pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4);
    return 0;
}

// Pss of `root` and everything below it.
double tree_pss_mib(pid_t root) {
    auto parent = parents();
    double kib = 0;
    for (auto& [pid, ppid] : parent) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                kib += pss_kib(pid);
                break;
            }
        }
    }
    return kib / 1024.0;
}

std::optional<Sample> run_once(const std::vector<std::string>& argv) {
    std::string tmpl = (fs::temp_directory_path() / "dudo-startup-XXXXXX").string();
    fs::path home = mkdtemp(tmpl.data());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME="})
            if (v.rfind(drop, 0) == 0) v.clear();
        if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("DUDO_STARTUP_TRACE=1");
    std::vector<char*> envp, args;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& v : a) args.push_back(v.data());
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    long long start = now_ns();
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }

    std::optional<long long> command, draw;
    std::string buffer;
    long long limit = start + 30'000'000'000LL;
    while ((!command || !draw) && now_ns() < limit) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
            std::string line = buffer.substr(0, nl);
            long long t = 0;
            if (std::sscanf(line.c_str(), "startup: first-command %lld", &t) == 1) command = t;
            if (std::sscanf(line.c_str(), "startup: first-draw %lld", &t) == 1) draw = t;
        }
    }
    std::optional<Sample> out;
    if (command && draw) {
        // Let the page settle (its first reads, fonts, the first frames) before weighing it.
        std::this_thread::sleep_for(1500ms);
        out = Sample{(*command - start) / 1e6, (*draw - start) / 1e6, tree_pss_mib(pid)};
    }
    kill(-pid, SIGTERM);
    for (int i = 0; i < 60 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(50ms);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
    close(fds[0]);
    std::error_code ec;
    fs::remove_all(home, ec);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uintmax_t page_bytes(const fs::path& dist) {
    std::uintmax_t total = 0;
    std::error_code ec;
    total += fs::file_size(dist / "index.html", ec);
    for (auto& e : fs::directory_iterator(dist / "assets", ec)) {
        auto ext = e.path().extension();
        if (ext == ".js" || ext == ".css") total += e.file_size();
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string program = argc > 2 ? argv[2] : DUDO_BIN_DIR "/corvanta-dudo";
    std::string bare = DUDO_BIN_DIR "/bare_webview";
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "startup_bench needs a display (run it under xvfb-run)\n");
        return 2;
    }
    auto bytes = page_bytes(argc > 3 ? argv[3] : DUDO_SOURCE_DIR "/dist");
    std::printf("program %s; baseline a bare WebKitGTK window with a %ju-byte page\n",
                program.c_str(), bytes);
    std::vector<std::string> program_argv{program};
    std::vector<std::string> bare_argv{bare, std::to_string(bytes)};
    const char* baseline_name = "bare";
    if (argc > 4) {
        bare_argv = {argv[4]};
        baseline_name = "other";
        std::printf("baseline instead: %s\n", argv[4]);
    }
    std::vector<Sample> mine, base;
    for (int i = 0; i < runs; ++i) {
        // Alternating, so drift on a shared machine touches both alike.
        for (int which = 0; which < 2; ++which) {
            bool is_program = (i + which) % 2 == 0;
            auto s = run_once(is_program ? program_argv : bare_argv);
            if (!s) {
                std::fprintf(stderr, "%s did not report both marks\n",
                             is_program ? "the program" : "the baseline");
                return 1;
            }
            std::printf("run %d %-8s first command %7.1f ms  first draw %7.1f ms  Pss %6.1f MiB\n",
                        i + 1, is_program ? "program" : baseline_name, s->command_ms, s->draw_ms,
                        s->pss_mib);
            (is_program ? mine : base).push_back(*s);
        }
    }
    // Each start against the baseline started next to it, then the median of those ratios: the
    // machine's load (and how many processes share WebKit's pages) drifts far less within a pair.
    struct Row {
        const char* name;
        double Sample::*member;
        const char* unit;
    };
    for (Row r : {Row{"exec to first command", &Sample::command_ms, "ms"},
                  Row{"exec to first draw", &Sample::draw_ms, "ms"},
                  Row{"memory (Pss, with children)", &Sample::pss_mib, "MiB"}}) {
        std::vector<double> ratios, a, b;
        for (size_t i = 0; i < mine.size(); ++i) {
            if (base[i].*r.member > 0) ratios.push_back(mine[i].*r.member / (base[i].*r.member));
            a.push_back(mine[i].*r.member);
            b.push_back(base[i].*r.member);
        }
        std::printf("ratio %s: %.2f (median of %zu pairs; medians program %.1f %s, %s %.1f %s)\n",
                    r.name, median(ratios), ratios.size(), median(a), r.unit, baseline_name,
                    median(b), r.unit);
    }
    return 0;
}

// The page's calls in the real program against their floor: a bare WebKitGTK window (bare_webview
// --bridge) whose page's script messages are answered through WebKit's own reply, with the same
// JSON as the program's answer to `app_config`. Timed inside each page: calls one after another
// (time a call) and 8 in flight (calls a second), the two windows alternated round by round in
// one run, under the display the bench is given (Xvfb). The program runs under WebKitWebDriver
// with a fresh home folder.
//   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" build/bin/bridge_bench [ROUNDS [PROGRAM]]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/webdriver.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = test_support::WebDriver::Json;
using namespace std::chrono_literals;

constexpr int kSequentialCalls = 300;
constexpr int kInFlightCalls = 3000;
constexpr int kInFlight = 8;

// An async function body: `k` workers share `n` calls of `call`; settles with the milliseconds
// they took. One line, since the bare window reads one body a line.
std::string timed_calls(const std::string& call, int n, int k) {
    return "const call = " + call + "; let left = " + std::to_string(n) +
           "; const worker = async () => { while (left > 0) { left--; await call(); } };"
           " const t0 = performance.now();"
           " await Promise.all(Array.from({length: " +
           std::to_string(k) + "}, worker)); return performance.now() - t0;";
}

const char* const kProgramCall = "() => window.__CORVANTA_SHELL__.invoke('app_config')";
// What the program's bridge posts for a call: a JSON text with the command, an id and arguments.
const char* const kBareCall =
    "() => window.webkit.messageHandlers.bench.postMessage(JSON.stringify("
    "{cmd: 'app_config', id: String(Math.random()), args: {}}))";

// bare_webview --bridge in a process group of its own, spoken to through its standard input and
// output.
class Bare {
  public:
    Bare(const std::string& exe, const std::string& answer) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<std::string> a{exe, "--bridge", answer};
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Bare() {
        if (to_ >= 0) close(to_);
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            for (int i = 0; i < 60 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
                std::this_thread::sleep_for(50ms);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, WNOHANG);
        }
        if (from_ >= 0) close(from_);
    }
    Bare(const Bare&) = delete;

    // The next line it prints; empty after `limit` or at its end.
    std::string line(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) return {};
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Runs an async function body in its page; what it settles with.
    Json run(const std::string& body) {
        std::string l = body + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return nullptr;
        return Json::parse(line(60s), nullptr, false);
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()             ? 0
           : v.size() % 2 == 1   ? v[v.size() / 2]
                                 : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Round {
    double sequential_ms = 0;  // a call, one after another
    double in_flight_rate = 0;  // calls a second, 8 in flight
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string program = argc > 2 ? argv[2] : DUDO_BIN_DIR "/corvanta-dudo";
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bridge_bench needs a display (run it under xvfb-run)\n");
        return 2;
    }
    if (access(test_support::kWebDriver, X_OK) != 0) {
        std::fprintf(stderr, "bridge_bench needs %s\n", test_support::kWebDriver);
        return 2;
    }
    // A fresh home, and no session bus: the program is an instance of its own.
    std::string tmpl = (fs::temp_directory_path() / "dudo-bridge-XXXXXX").string();
    fs::path home = mkdtemp(tmpl.data());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    struct Cleanup {
        fs::path home;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(home, ec);
        }
    } cleanup{home};

    int status = 0;
    {
        test_support::DriverProcess d(home / "driver.log");
        if (!d.wait_ready(30s) || d.new_session(program).empty()) {
            std::fprintf(stderr, "the program did not start under WebKitWebDriver\n");
            return 1;
        }
        if (!d.until("window.__CORVANTA_SHELL__", 60s)) {
            std::fprintf(stderr, "the program's page has no bridge\n");
            return 1;
        }
        auto config = d.invoke("app_config");
        if (config.value("ok", false) != true) {
            std::fprintf(stderr, "app_config failed: %s\n", config.dump().c_str());
            return 1;
        }
        Bare bare(DUDO_BIN_DIR "/bare_webview", config["value"].dump());
        if (bare.line(30s) != "ready") {
            std::fprintf(stderr, "the bare window did not load\n");
            return 1;
        }
        std::printf("program %s; baseline a bare WebKitGTK window answering %s\n",
                    program.c_str(), config["value"].dump().c_str());

        auto in_program = [&](int n, int k) -> double {
            auto r = d.execute_async("const done = arguments[arguments.length - 1];"
                                     "(async () => { " +
                                     timed_calls(kProgramCall, n, k) +
                                     " })().then(done, (e) => done(String(e)));");
            return r.is_number() ? r.get<double>() : -1;
        };
        auto in_bare = [&](int n, int k) -> double {
            auto r = bare.run(timed_calls(kBareCall, n, k));
            return r.is_number() ? r.get<double>() : -1;
        };
        auto measure = [&](auto& run) -> std::optional<Round> {
            double seq = run(kSequentialCalls, 1), par = run(kInFlightCalls, kInFlight);
            if (seq <= 0 || par <= 0) return std::nullopt;
            return Round{seq / kSequentialCalls, kInFlightCalls / par * 1000};
        };

        // One round of each to warm up, not counted.
        (void)measure(in_program);
        (void)measure(in_bare);
        std::vector<double> seq_ratios, rate_ratios;
        std::vector<Round> mine, base;
        for (int i = 0; i < rounds; ++i) {
            // Alternating which goes first, so drift on a shared machine touches both alike.
            std::optional<Round> p, b;
            if (i % 2 == 0) {
                p = measure(in_program);
                b = measure(in_bare);
            } else {
                b = measure(in_bare);
                p = measure(in_program);
            }
            if (!p || !b) {
                std::fprintf(stderr, "%s did not report\n", !p ? "the program" : "the baseline");
                status = 1;
                break;
            }
            std::printf("round %d  program %6.3f ms a call, %8.0f calls/s in flight   "
                        "bare %6.3f ms a call, %8.0f calls/s in flight\n",
                        i + 1, p->sequential_ms, p->in_flight_rate, b->sequential_ms,
                        b->in_flight_rate);
            seq_ratios.push_back(p->sequential_ms / b->sequential_ms);
            rate_ratios.push_back(p->in_flight_rate / b->in_flight_rate);
            mine.push_back(*p);
            base.push_back(*b);
        }
        if (status == 0) {
            std::vector<double> a, b, c, e;
            for (size_t i = 0; i < mine.size(); ++i) {
                a.push_back(mine[i].sequential_ms);
                b.push_back(base[i].sequential_ms);
                c.push_back(mine[i].in_flight_rate);
                e.push_back(base[i].in_flight_rate);
            }
            std::printf("ratio sequential (time a call, program / bare): %.2f (goal: <= 1.15; "
                        "median of %zu rounds; medians %.3f ms, %.3f ms)\n",
                        median(seq_ratios), seq_ratios.size(), median(a), median(b));
            std::printf("ratio %d in flight (calls a second, program / bare): %.2f (goal: >= "
                        "0.85; median of %zu rounds; medians %.0f/s, %.0f/s)\n",
                        kInFlight, median(rate_ratios), rate_ratios.size(), median(c),
                        median(e));
        }
    }
    return status;
}

// Launch links between processes: the real program, a private session bus and the X display
// of the test run (xvfb-run). A second launch with a link hands it to the running program and
// exits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A session bus that starts no service by itself: the desktop's own would start GNOME Keyring on
// the engine's first call, and its prompt to make a keyring has nobody to answer it here.
constexpr const char* kQuietBus = "--config-file=" DUDO_SOURCE_DIR "/app/tests/keyring/session-bus.conf";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A child process with its output in files; killed and reaped when dropped.
class Proc {
public:
    Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const fs::path& out, const fs::path& err) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (auto& [k, v] : env) all[k] = v;
        std::vector<std::string> env_s;
        for (auto& [k, v] : all) env_s.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_s = argv;
        for (auto& s : argv_s) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Proc() {
        if (running()) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(5s)) {
                ::kill(pid_, SIGKILL);
                wait_exit(5s);
            }
        }
    }
    Proc(const Proc&) = delete;

    bool started() const { return pid_ > 0; }
    bool running() { return started() && !exited_ && !wait_exit(0ms); }
    // True once the child has exited (its wait status in status()).
    bool wait_exit(std::chrono::milliseconds limit) {
        return exited_ || eventually(
                              [&] {
                                  if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
                                  return exited_;
                              },
                              limit);
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class LinksBetweenProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        std::string tmpl = (fs::temp_directory_path() / "dudo-gui-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        bus_.emplace(std::vector<std::string>{"dbus-daemon", kQuietBus, "--nofork", "--print-address=1"},
                     std::map<std::string, std::string>{}, root_ / "bus.out", root_ / "bus.err");
        ASSERT_TRUE(bus_->started());
        ASSERT_TRUE(eventually([&] { return read_file(root_ / "bus.out").find('\n') != std::string::npos; }, 10s));
        auto addr = read_file(root_ / "bus.out");
        address_ = addr.substr(0, addr.find('\n'));
        env_ = {
            {"HOME", root_.string()},
            {"XDG_CONFIG_HOME", (root_ / ".config").string()},
            {"XDG_DATA_HOME", (root_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (root_ / ".cache").string()},
            {"XDG_STATE_HOME", (root_ / ".local/state").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", address_},
            {"VESKO_WEB_URL", "http://127.0.0.1:9"},
            {"VESKO_GATEWAY_URL", "http://127.0.0.1:9"},
            {"CORVANTA_DUDO_TRACE_LINKS", "1"},
        };
    }
    void TearDown() override {
        programs_.clear();
        bus_.reset();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    Proc& start(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), DUDO_BIN_DIR "/corvanta-dudo");
        programs_.push_back(std::make_unique<Proc>(args, env_, root_ / (name + ".out"), root_ / (name + ".err")));
        return *programs_.back();
    }
    std::string err_of(const std::string& name) { return read_file(root_ / (name + ".err")); }

    bool owns_bus_name() {
        auto out = run_capture("DBUS_SESSION_BUS_ADDRESS='" + address_ +
                               "' gdbus call --session --dest org.freedesktop.DBus --object-path "
                               "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                               "ai.corvanta.dudo 2>/dev/null");
        return out.find("true") != std::string::npos;
    }
    // Whether one of the program's top-level X windows is mapped and viewable.
    static bool window_viewable() {
        std::istringstream tree(run_capture("xwininfo -root -tree 2>/dev/null"));
        for (std::string line; std::getline(tree, line);) {
            if (line.find("\"Corvanta-dudo\")") == std::string::npos) continue;
            auto at = line.find("0x");
            if (at == std::string::npos) continue;
            auto id = line.substr(at, line.find(' ', at) - at);
            if (run_capture("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos)
                return true;
        }
        return false;
    }

    fs::path root_;
    std::string address_;
    std::map<std::string, std::string> env_;
    std::optional<Proc> bus_;
    std::vector<std::unique_ptr<Proc>> programs_;
};

}  // namespace

TEST_F(LinksBetweenProcesses, ASecondLaunchHandsItsLinkToTheRunningProgramAndExits) {
    auto& first = start("first", {"--autostart"});
    ASSERT_TRUE(eventually([&] { return owns_bus_name(); }, 30s)) << err_of("first");
    ASSERT_TRUE(first.running());
    EXPECT_FALSE(window_viewable()) << "started with --autostart, the window stays hidden";

    auto& second = start("second", {"corvantalink://launch/codex"});
    ASSERT_TRUE(second.wait_exit(20s)) << "the second launch kept running";
    EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 0) << second.status();

    EXPECT_TRUE(eventually([&] { return err_of("first").find("links: accepted codex\n") != std::string::npos; }, 20s))
        << err_of("first");
    EXPECT_EQ(err_of("second").find("links: accepted"), std::string::npos) << "handled in the wrong process";
    EXPECT_TRUE(eventually(window_viewable, 10s)) << "the link did not show the window";
    EXPECT_TRUE(first.running());

    // A link the program does not accept still reaches it and is only shown, not taken.
    auto& third = start("third", {"corvantalink://LAUNCH/codex"});
    ASSERT_TRUE(third.wait_exit(20s));
    auto& fourth = start("fourth", {"CorvantaLink://launch/pi"});
    ASSERT_TRUE(fourth.wait_exit(20s));
    EXPECT_TRUE(eventually([&] { return err_of("first").find("links: accepted pi\n") != std::string::npos; }, 20s));
    EXPECT_EQ(err_of("first").find("links: accepted codex\nlinks: accepted codex"), std::string::npos);
}

TEST_F(LinksBetweenProcesses, ALinkThatStartsTheProgramIsHandled) {
    auto& first = start("first", {"--autostart", "corvantalink://launch/deepseek/"});
    EXPECT_TRUE(eventually([&] { return err_of("first").find("links: accepted deepseek\n") != std::string::npos; }, 30s))
        << err_of("first");
    EXPECT_TRUE(eventually(window_viewable, 10s)) << "the link did not show the window";
    EXPECT_TRUE(first.running());
}

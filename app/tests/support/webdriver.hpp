// Test support for GUI tests: WebKit's WebDriver (WebKitWebDriver) driving the real program, and
// the desktop pieces a test may need around it (a window manager, a private session bus).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;

inline constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";

inline unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A size of a process's status in /proc ("VmRSS", "RssAnon"), in bytes (-1 once it is gone).
inline long status_bytes(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// The process running `exe` (-1 when there is none); with `home`, only one whose HOME it is, so
// that a test's own program is told from others of the same build.
inline pid_t find_program(const std::filesystem::path& exe, const std::string& home = {}) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
        if (ec || target != exe) continue;
        if (!home.empty()) {
            std::string env = read_file(e.path() / "environ");
            if (env.find(std::string("\0HOME=", 6) + home + '\0') == std::string::npos &&
                !env.starts_with("HOME=" + home + '\0'))
                continue;
        }
        return static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    return -1;
}

// A program in a process group of its own, ended with its whole group. Its output goes to `out`
// (and `err`, else `out` too) when given; `env` adds to or replaces the test's environment.
class ChildGroup {
  public:
    explicit ChildGroup(std::vector<std::string> argv, const std::filesystem::path& out = {},
                        const std::filesystem::path& err = {},
                        const std::map<std::string, std::string>& env = {}) {
        // Everything the child needs is made before the fork: other threads may hold locks.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env_s;
        std::vector<char*> envp;
        if (!env.empty()) {
            std::map<std::string, std::string> all;
            for (char** e = environ; *e; ++e) {
                std::string kv(*e);
                auto eq = kv.find('=');
                all[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            for (auto& [k, v] : env) all[k] = v;
            for (auto& [k, v] : all) env_s.push_back(k + "=" + v);
            for (auto& e : env_s) envp.push_back(e.data());
            envp.push_back(nullptr);
        }
        const std::string out_s = out.string(), err_s = err.empty() ? out_s : err.string();
        // Closed by a successful exec; an exec that fails writes its errno here instead.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (!out_s.empty()) {
                int in = ::open("/dev/null", O_RDONLY);
                int o = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                int e =
                    err_s == out_s ? o : ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (in >= 0) dup2(in, 0);
                if (o >= 0) dup2(o, 1);
                if (e >= 0) dup2(e, 2);
            }
            execvpe(args[0], args.data(), envp.empty() ? environ : envp.data());
            int err_no = errno;
            (void)!write(report[1], &err_no, sizeof err_no);
            _exit(127);
        }
        close(report[1]);
        if (pid_ > 0) {
            setpgid(pid_, pid_);
            int err_no = 0;
            if (read(report[0], &err_no, sizeof err_no) == sizeof err_no) {
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        close(report[0]);
    }
    ~ChildGroup() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        if (!wait_exit(5s)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        kill(-pid_, SIGKILL);  // anything left of the group
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // Whether the program was found and started.
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() { return started() && !exited_ && !wait_exit(0ms); }
    // True once the program has exited (its wait status in status()).
    bool wait_exit(std::chrono::milliseconds limit) {
        if (!started()) return false;  // waitpid(-1) would reap some other child
        return exited_ ||
               eventually([&] { return exited_ = waitpid(pid_, &status_, WNOHANG) == pid_; },
                          limit);
    }
    int status() const { return status_; }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// The environment of a throw-away home at `root`: HOME, the XDG folders under it and `root`/run
// as the runtime folder.
inline std::map<std::string, std::string> home_env(const std::filesystem::path& root) {
    return {
        {"HOME", root.string()},
        {"XDG_CONFIG_HOME", (root / ".config").string()},
        {"XDG_DATA_HOME", (root / ".local/share").string()},
        {"XDG_CACHE_HOME", (root / ".cache").string()},
        {"XDG_STATE_HOME", (root / ".local/state").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
    };
}

#ifdef DUDO_SOURCE_DIR
// A session bus of the test's own that starts no service by itself: the desktop's own would start
// GNOME Keyring on the engine's first call, and its prompt to make a keyring has nobody to answer
// it here. Its output goes to bus.out and bus.err in `dir`.
class QuietBus {
  public:
    explicit QuietBus(const std::filesystem::path& dir)
        : out_(dir / "bus.out"),
          daemon_({"dbus-daemon",
                   "--config-file=" DUDO_SOURCE_DIR "/app/tests/keyring/session-bus.conf",
                   "--nofork", "--print-address=1"},
                  out_, dir / "bus.err") {}
    bool started() const { return daemon_.started(); }
    // The bus's address once the daemon has printed it within `limit`, else empty.
    std::string address(std::chrono::milliseconds limit = 10s) {
        std::string out;
        if (!eventually([&] { return (out = read_file(out_)).find('\n') != std::string::npos; },
                        limit))
            return {};
        return out.substr(0, out.find('\n'));
    }

  private:
    std::filesystem::path out_;
    ChildGroup daemon_;
};
#endif

// A small WebDriver client: one HTTP/1.1 request per call.
class WebDriver {
  public:
    using Json = nlohmann::ordered_json;
    explicit WebDriver(unsigned short port) : port_(port) {}

    std::optional<Json> request(boost::beast::http::verb verb, const std::string& target,
                                const Json& body = {}) {
        namespace http = boost::beast::http;
        try {
            boost::asio::io_context io;
            boost::beast::tcp_stream stream(io);
            stream.expires_after(90s);
            stream.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
            http::request<http::string_body> req(verb, target, 11);
            req.set(http::field::host, "127.0.0.1");
            if (!body.is_null()) {
                req.set(http::field::content_type, "application/json");
                req.body() = body.dump();
            }
            req.prepare_payload();
            http::write(stream, req);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> res;
            http::read(stream, buffer, res);
            Json j = Json::parse(res.body(), nullptr, false);
            if (j.is_discarded()) return std::nullopt;
            return j;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    bool wait_ready(std::chrono::seconds limit) {
        return eventually(
            [&] {
                auto s = request(boost::beast::http::verb::get, "/status");
                return s && s->value("/value/ready"_json_pointer, false);
            },
            limit);
    }

    // The session's id, empty when the driver gave none.
    std::string new_session(const std::string& binary,
                            const Json& args = Json::array({"--automation"}),
                            int script_timeout_ms = 30000) {
        Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"timeouts", {{"script", script_timeout_ms}}},
                         {"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
        auto r = request(boost::beast::http::verb::post, "/session", caps);
        if (!r) return {};
        session_ = r->value("/value/sessionId"_json_pointer, std::string());
        return session_;
    }

    void delete_session() {
        if (!session_.empty()) request(boost::beast::http::verb::delete_, "/session/" + session_);
        session_.clear();
    }

    // The page's value of `script`, run as a function body.
    Json execute(const std::string& script) {
        auto r = request(boost::beast::http::verb::post, "/session/" + session_ + "/execute/sync",
                         {{"script", script}, {"args", Json::array()}});
        return r ? (*r)["value"] : Json("no answer from the driver");
    }

    // Runs an asynchronous script (its last argument is the callback) and gives its value.
    Json execute_async(const std::string& script, const Json& args = Json::array()) {
        auto r = request(boost::beast::http::verb::post, "/session/" + session_ + "/execute/async",
                         {{"script", script}, {"args", args}});
        return r ? (*r)["value"] : Json("no answer from the driver");
    }

    // Whether `condition` (a script expression) turns true within the limit.
    bool until(const std::string& condition, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return execute("return !!(" + condition + ");") == true; }, limit);
    }

    // Clicks the button whose accessible text (aria-label, else text) is exactly `name`.
    bool click(const std::string& name) {
        return execute(
                   "const b = [...document.querySelectorAll('button')].find((e) => "
                   "(e.getAttribute('aria-label') ?? e.textContent.trim()) === " +
                   Json(name).dump() +
                   " && !e.disabled); if (!b) return false; b.click(); return true;") == true;
    }

    // Runs `invoke(command, args)` through the page's bridge: {ok, value}.
    Json invoke(const std::string& command, const Json& args = Json::object()) {
        std::string script =
            "const done = arguments[arguments.length - 1];"
            "const shell = window.__CORVANTA_SHELL__;"
            "if (!shell) { done({ok: false, value: 'no bridge'}); return; }"
            "shell.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}), (value) => done({ok: false, value}));";
        return execute_async(script, Json::array({command, args}));
    }

    const std::string& session() const { return session_; }

    std::string url() {
        auto r = request(boost::beast::http::verb::get, "/session/" + session_ + "/url");
        return r && (*r)["value"].is_string() ? (*r)["value"].get<std::string>() : std::string();
    }

  private:
    unsigned short port_;
    std::string session_;
};

// WebKitWebDriver on a free loopback port with a client for it. The driver runs in a process
// group of its own, which the program it starts (and the program's web processes) join and end
// with; the session is ended before the driver is.
class DriverProcess : public WebDriver {
  public:
    explicit DriverProcess(const std::filesystem::path& log = {})
        : DriverProcess(free_port(), log) {}
    ~DriverProcess() { delete_session(); }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

  private:
    DriverProcess(unsigned short port, const std::filesystem::path& log)
        : WebDriver(port),
          process_(std::vector<std::string>{kWebDriver, "--port=" + std::to_string(port),
                                            "--host=127.0.0.1"},
                   log) {}
    ChildGroup process_;
};

// The standard output of a shell command.
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        pclose(f);
    }
    return out;
}

}  // namespace test_support

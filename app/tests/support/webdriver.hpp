// Test support for GUI tests: WebKit's WebDriver (WebKitWebDriver) driving the real program, and
// the desktop pieces a test may need around it (a window manager, a private session bus).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A program in a process group of its own, ended with its whole group.
class ChildGroup {
  public:
    explicit ChildGroup(std::vector<std::string> argv) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~ChildGroup() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(50ms);
            if (i == 99) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        kill(-pid_, SIGKILL);  // anything left of the group
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

  private:
    pid_t pid_ = -1;
};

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

    std::string new_session(const std::string& binary) {
        Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"timeouts", {{"script", 30000}}},
                         {"webkitgtk:browserOptions",
                          {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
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

    // Runs `invoke(command, args)` through the page's bridge: {ok, value}.
    Json invoke(const std::string& command, const Json& args = Json::object()) {
        std::string script =
            "const done = arguments[arguments.length - 1];"
            "const shell = window.__CORVANTA_SHELL__;"
            "if (!shell) { done({ok: false, value: 'no bridge'}); return; }"
            "shell.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}), (value) => done({ok: false, value}));";
        auto r = request(boost::beast::http::verb::post, "/session/" + session_ + "/execute/async",
                         {{"script", script}, {"args", Json::array({command, args})}});
        return r ? (*r)["value"] : Json("no answer from the driver");
    }

    std::string url() {
        auto r = request(boost::beast::http::verb::get, "/session/" + session_ + "/url");
        return r && (*r)["value"].is_string() ? (*r)["value"].get<std::string>() : std::string();
    }

  private:
    unsigned short port_;
    std::string session_;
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

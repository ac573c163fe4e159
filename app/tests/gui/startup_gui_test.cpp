// The real program under a real WebDriver (WebKitWebDriver): its window loads the page from the
// program's own scheme, and the page talks to the native side through the bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_app.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The driver in a process group of its own; the program it starts (and the program's web
// processes) join that group and end with it.
class DriverProcess {
  public:
    explicit DriverProcess(unsigned short port) {
        std::string port_arg = "--port=" + std::to_string(port);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl(kDriver, kDriver, port_arg.c_str(), "--host=127.0.0.1", nullptr);
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~DriverProcess() {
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
    DriverProcess(const DriverProcess&) = delete;

  private:
    pid_t pid_ = -1;
};

// A small WebDriver client: one HTTP/1.1 request per call.
class WebDriver {
  public:
    explicit WebDriver(unsigned short port) : port_(port) {}

    std::optional<Json> request(http::verb verb, const std::string& target, const Json& body = {}) {
        try {
            asio::io_context io;
            beast::tcp_stream stream(io);
            stream.expires_after(90s);
            stream.connect({asio::ip::make_address("127.0.0.1"), port_});
            http::request<http::string_body> req(verb, target, 11);
            req.set(http::field::host, "127.0.0.1");
            if (!body.is_null()) {
                req.set(http::field::content_type, "application/json");
                req.body() = body.dump();
            }
            req.prepare_payload();
            http::write(stream, req);
            beast::flat_buffer buffer;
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
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto s = request(http::verb::get, "/status");
            if (s && s->value("/value/ready"_json_pointer, false)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string new_session(const std::string& binary) {
        Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"timeouts", {{"script", 30000}}},
                         {"webkitgtk:browserOptions",
                          {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
        auto r = request(http::verb::post, "/session", caps);
        if (!r) return {};
        session_ = r->value("/value/sessionId"_json_pointer, std::string());
        return session_;
    }

    void delete_session() {
        if (!session_.empty()) request(http::verb::delete_, "/session/" + session_);
        session_.clear();
    }

    // The page's value of `script`, run as a function body.
    Json execute(const std::string& script) {
        auto r = request(http::verb::post, "/session/" + session_ + "/execute/sync",
                         {{"script", script}, {"args", Json::array()}});
        return r ? (*r)["value"] : Json("no answer from the driver");
    }

    // Runs `invoke(command, args)` through the page's bridge: {ok, value}.
    Json invoke(const std::string& command, const Json& args) {
        std::string script =
            "const done = arguments[arguments.length - 1];"
            "const shell = window.__CORVANTA_SHELL__;"
            "if (!shell) { done({ok: false, value: 'no bridge'}); return; }"
            "shell.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}), (value) => done({ok: false, value}));";
        auto r = request(http::verb::post, "/session/" + session_ + "/execute/async",
                         {{"script", script}, {"args", Json::array({command, args})}});
        return r ? (*r)["value"] : Json("no answer from the driver");
    }

    const std::string& session() const { return session_; }

    std::string url() {
        auto r = request(http::verb::get, "/session/" + session_ + "/url");
        return r && (*r)["value"].is_string() ? (*r)["value"].get<std::string>() : std::string();
    }

  private:
    unsigned short port_;
    std::string session_;
};

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StartupGui : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (access(kDriver, X_OK) != 0) GTEST_SKIP() << "no " << kDriver;
        home_ = std::make_unique<test_support::TempHome>();
        port_ = free_port();
        driver_process_ = std::make_unique<DriverProcess>(port_);
        driver_ = std::make_unique<WebDriver>(port_);
        ASSERT_TRUE(driver_->wait_ready(30s)) << "WebKitWebDriver did not start";
        ASSERT_FALSE(driver_->new_session(DUDO_BIN_DIR "/corvanta-dudo").empty())
            << "no WebDriver session with the program";
    }
    void TearDown() override {
        if (driver_) driver_->delete_session();
        driver_.reset();
        driver_process_.reset();
        home_.reset();
    }

    std::unique_ptr<test_support::TempHome> home_;
    unsigned short port_ = 0;
    std::unique_ptr<DriverProcess> driver_process_;
    std::unique_ptr<WebDriver> driver_;
    std::string session_id() const { return driver_->session(); }
};

TEST_F(StartupGui, WindowShowsThePageAndTheBridgeAnswersAndRefuses) {
    auto& d = *driver_;
    // The window is shown at start and its page comes from the program's own scheme.
    ASSERT_TRUE(eventually([&] { return d.url() == "corvanta://localhost/index.html"; }, 60s))
        << "page address: " << d.url();
    EXPECT_TRUE(eventually(
        [&] { return d.execute("return document.visibilityState;") == "visible"; }, 30s));
    EXPECT_EQ(d.execute("return typeof window.__CORVANTA_SHELL__.Channel;"), "function");

    auto config = d.invoke("app_config", Json::object());
    ASSERT_EQ(config["ok"], true) << config.dump();
    ASSERT_TRUE(config["value"].contains("webUrl")) << config.dump();
    EXPECT_TRUE(config["value"]["webUrl"].is_string());

    // Refusals come back as rejected promises with the error text.
    auto unknown = d.invoke("no_such_command", Json::object());
    EXPECT_EQ(unknown["ok"], false) << unknown.dump();
    EXPECT_TRUE(unknown["value"].is_string()) << unknown.dump();

    std::string settings_before = read_file(home_->settings_file());
    auto wrong = d.invoke("set_menu_bar_visible", {{"visible", "true"}});
    EXPECT_EQ(wrong["ok"], false) << wrong.dump();
    EXPECT_TRUE(wrong["value"].is_string()) << wrong.dump();
    EXPECT_EQ(read_file(home_->settings_file()), settings_before);

    // A call the window's access rules do not grant is refused too.
    auto plugin = d.invoke("plugin:nothing|here", Json::object());
    EXPECT_EQ(plugin["ok"], false) << plugin.dump();

    // The program keeps answering after the refusals.
    auto again = d.invoke("app_config", Json::object());
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["value"], config["value"]);
}

}  // namespace

namespace {

TEST_F(StartupGui, PageRunsUnderThePolicyAndTheAccessRules) {
    auto& d = *driver_;
    ASSERT_TRUE(eventually([&] { return d.url() == "corvanta://localhost/index.html"; }, 60s));

    // An inline script is refused; so is a request to any web server.
    EXPECT_EQ(d.execute("const s = document.createElement('script');"
                        "s.textContent = 'window.__inlineRan = true;';"
                        "document.body.appendChild(s);"
                        "return window.__inlineRan === true;"),
              false);
    std::string fetch_script =
        "const done = arguments[arguments.length - 1];"
        "const seen = [];"
        "document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));"
        "fetch('http://127.0.0.1:9/').then(() => done({fetched: true, seen}),"
        "  () => setTimeout(() => done({fetched: false, seen}), 100));";
    auto r = driver_->request(http::verb::post, "/session/" + session_id() + "/execute/async",
                              {{"script", fetch_script}, {"args", Json::array()}});
    ASSERT_TRUE(r);
    auto fetched = (*r)["value"];
    EXPECT_EQ(fetched["fetched"], false) << fetched.dump();
    EXPECT_NE(fetched["seen"].dump().find("connect-src"), std::string::npos) << fetched.dump();

    // Granted plugin commands run; others are refused.
    auto version = d.invoke("plugin:app|version", Json::object());
    EXPECT_EQ(version["ok"], true) << version.dump();
    EXPECT_EQ(version["value"], "0.1.0");
    EXPECT_EQ(d.invoke("plugin:window|is_maximized", Json::object())["ok"], true);
    auto exit = d.invoke("plugin:process|exit", {{"code", 0}});
    EXPECT_EQ(exit["ok"], false) << exit.dump();
    EXPECT_EQ(d.invoke("plugin:window|close", Json::object())["ok"], false);
    EXPECT_EQ(d.invoke("app_config", Json::object())["ok"], true) << "the program stopped answering";
}

// The page's picture of the status menu takes the quit key itself: the application menu's Ctrl+Q
// does not end the program there, and the page shows what the key would do.
TEST_F(StartupGui, MenuPreviewKeepsTheQuitKey) {
    auto& d = *driver_;
    ASSERT_TRUE(eventually([&] { return d.url() == "corvanta://localhost/index.html"; }, 60s));
    d.execute("location.hash = '#/menubar';");
    ASSERT_TRUE(eventually(
        [&] { return d.execute("return !!document.querySelector('[role=menu]');") == true; }, 30s))
        << "no menu preview";
    // A real key press on the window (through the X server), as a user's would arrive.
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
    int rc = std::system(
        "w=$(xdotool search --onlyvisible --name '^Corvanta Dudo$' | head -1) && "
        "xdotool windowfocus --sync \"$w\" && xdotool key --window \"$w\" --clearmodifiers ctrl+q");
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(eventually(
        [&] {
            return d.execute(
                       "return document.body.textContent.includes("
                       "'In the menu bar this quits Corvanta Dudo.');") == true;
        },
        10s));
    EXPECT_EQ(d.invoke("app_config", Json::object())["ok"], true) << "the program quit";
}

}  // namespace

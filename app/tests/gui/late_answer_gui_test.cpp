// Answers that come long after the page asked: a sign-in approved late in the browser, and usage
// reads the development service stalls for half a minute and a minute, one after another and
// several at once. WebKit keeps the context it reads script messages in for ten idle seconds
// only, so each of these waits is well past that; the window must live through every answer and
// keep answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "service/testkit/service_fixture.hpp"
#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Json = WebDriver::Json;

class LateAnswerGui : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (access(kWebDriver, X_OK) != 0) GTEST_SKIP() << "no " << kWebDriver;
        std::string tmpl = (fs::temp_directory_path() / "dudo-late-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(root_ / "bin");

        bus_.emplace(root_);
        auto bus = bus_->address();
        ASSERT_FALSE(bus.empty());

        service_.emplace(std::vector<std::string>{"--poll-interval-ms", "200"});
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        auto env = home_env(root_);
        env.insert({
            {"TMPDIR", root_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"VESKO_WEB_URL", service_->url()},
            {"VESKO_GATEWAY_URL", service_->url() + "/gateway"},
            {"CORVANTALINK_POLL_INTERVAL_MS", "200"},
            // The engine would give up on a request after 30 s; here a stalled read is answered.
            {"CORVANTALINK_HTTP_TIMEOUT_MS", "120000"},
            {"PATH", (root_ / "bin").string() + ":" + path},
        });
        for (auto& [k, v] : env) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            setenv(k.c_str(), v.c_str(), 1);
        }
        // The browser is a stand-in that notes what it was given.
        std::ofstream(root_ / "bin/xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "opened").string() + "'\n";
        fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);

        auto port = free_port();
        driver_process_.emplace(
            std::vector<std::string>{kWebDriver, "--port=" + std::to_string(port),
                                     "--host=127.0.0.1"},
            root_ / "driver.log");
        driver_.emplace(port);
        ASSERT_TRUE(driver_->wait_ready(30s)) << "WebKitWebDriver did not start";
        ASSERT_FALSE(driver_->new_session(DUDO_BIN_DIR "/corvanta-dudo").empty())
            << read_file(root_ / "driver.log");
    }
    void TearDown() override {
        if (driver_) driver_->delete_session();
        driver_.reset();
        driver_process_.reset();
        service_.reset();
        bus_.reset();
        for (auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // Starts the sign-in and gives the code the page shows.
    std::string start_sign_in() {
        auto& d = *driver_;
        if (!d.until("[...document.querySelectorAll('button')].some((e) => e.textContent.trim() "
                     "=== 'Continue in your browser')",
                     60s))
            return {};
        if (!d.click("Continue in your browser")) return {};
        if (!d.until("document.querySelector('[aria-label^=\"Code \"]')", 30s)) return {};
        auto code =
            d.execute("return document.querySelector('[aria-label^=\"Code \"]').textContent;");
        return code.is_string() ? code.get<std::string>() : std::string();
    }

    // The window is there and its bridge answers at once, signed in as the development user. The
    // same answers a few times over: a text already sent late is the one that used to bring the
    // process down when it went out again.
    void expect_alive_and_signed_in() {
        auto& d = *driver_;
        for (int i = 0; i < 3; i++) {
            auto me = d.invoke("restore_session");
            EXPECT_EQ(me["ok"], true) << me.dump() << "\n" << log();
            EXPECT_NE(me.dump().find("dev@corvanta.example"), std::string::npos) << me.dump();
        }
        EXPECT_EQ(d.invoke("app_config")["ok"], true);
        EXPECT_EQ(log().find("pas panic"), std::string::npos) << log();
    }

    std::string log() { return read_file(root_ / "driver.log"); }

    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
    std::optional<QuietBus> bus_;
    std::optional<dudo::testkit::Service> service_;
    std::optional<ChildGroup> driver_process_;
    std::optional<WebDriver> driver_;
};

TEST_F(LateAnswerGui, SignInApprovedFortySecondsLater) {
    auto& d = *driver_;
    std::string code = start_sign_in();
    ASSERT_FALSE(code.empty()) << d.execute("return document.body.innerText;") << "\n" << log();
    // The user takes their time in the browser; nothing else reaches the page meanwhile.
    std::this_thread::sleep_for(40s);
    service_->admin("/admin/approve", {{"userCode", code}});
    ASSERT_TRUE(d.until("location.hash === '#/connect'", 30s))
        << d.execute("return location.hash + ' ' + document.body.innerText;") << "\n"
        << log();
    expect_alive_and_signed_in();
}

TEST_F(LateAnswerGui, UsageReadsStalledHalfAMinuteAndAMinute) {
    auto& d = *driver_;
    std::string code = start_sign_in();
    ASSERT_FALSE(code.empty()) << d.execute("return document.body.innerText;") << "\n" << log();
    service_->admin("/admin/approve", {{"userCode", code}});
    ASSERT_TRUE(d.until("location.hash === '#/connect'", 30s)) << log();

    // Calls are started in the page and their answers kept there, so no script of the driver
    // waits through the stall.
    auto ask = [&](int n) {
        d.execute(
            "window.__late = []; const t0 = performance.now();"
            "const took = () => Math.round((performance.now() - t0) / 1000);"
            "for (let i = 0; i < " +
            std::to_string(n) +
            "; i++) window.__CORVANTA_SHELL__.invoke('api_get', {path: '/api/cli/usage'}).then("
            "  (v) => window.__late.push({ok: true, s: took(), v}),"
            "  (v) => window.__late.push({ok: false, s: took(), v}));"
            "return true;");
    };
    auto all_answered = [&](int n, std::chrono::seconds stall) {
        std::this_thread::sleep_for(stall);
        bool done = d.until("window.__late && window.__late.length === " + std::to_string(n), 30s);
        auto late = d.execute("return window.__late;");
        EXPECT_TRUE(done) << late.dump() << "\n" << log();
        if (!late.is_array()) return;
        for (auto& a : late) {
            EXPECT_EQ(a["ok"], true) << a.dump();
            if (stall.count() > 0)
                EXPECT_GE(a["s"].get<int>(), stall.count() - 1) << "not stalled: " << a.dump();
        }
    };

    // Ten in flight at once, each answered after 30 s, then the same read answered at once; then
    // the same after a minute. The page's own reads may be stalled too.
    for (int stall : {30, 60}) {
        service_->admin("/admin/fault",
                        {{"path", "/api/cli/usage"}, {"count", 40}, {"delayMs", stall * 1000}});
        ask(10);
        all_answered(10, std::chrono::seconds(stall));
        service_->admin("/admin/faults/clear");
        ask(10);
        all_answered(10, 0s);
    }
    expect_alive_and_signed_in();
}

}  // namespace

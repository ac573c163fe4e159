// A user's day in the real program: its window under WebKitWebDriver, the development account
// service, the real engine and a throw-away home. Sign in with the code the page shows, read the
// budget from the service's usage, switch Claude Code on and off, and open a terminal tool from a
// link handed over by a second launch.
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/program_session.hpp"

namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace test_support;
using Json = WebDriver::Json;

// With DUDO_SCREENSHOTS set to a folder, the window's picture in the light and the dark theme, for
// looking at; otherwise nothing.
void snap(WebDriver& d, const std::string& name) {
    const char* dir = std::getenv("DUDO_SCREENSHOTS");
    if (!dir || !*dir) return;
    for (std::string theme : {"light", "dark"}) {
        d.execute("document.documentElement.dataset.theme = '" + theme + "'; return true;");
        std::this_thread::sleep_for(700ms);  // let entrances finish
        auto r = d.request(http::verb::get, "/session/" + d.session() + "/screenshot");
        if (!r || !(*r)["value"].is_string()) continue;
        auto b64 = (*r)["value"].get<std::string>();
        std::string png(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
        auto [n, _] = boost::beast::detail::base64::decode(png.data(), b64.data(), b64.size());
        png.resize(n);
        std::ofstream(fs::path(dir) / (name + "-" + theme + ".png"), std::ios::binary) << png;
    }
    d.execute("delete document.documentElement.dataset.theme; return true;");
}

std::string has_button(const std::string& name) {
    return "[...document.querySelectorAll('button')].some((e) => (e.getAttribute('aria-label') ?? "
           "e.textContent.trim()) === " +
           Json(name).dump() + " && !e.disabled)";
}

class ScreensGui : public ProgramSession {
  protected:
    ScreensGui() : ProgramSession("dudo-screens") {}

    void prepare() override {
        // The terminal is a stand-in too that notes what it was given.
        write_file(root_ / "bin/x-terminal-emulator",
                   "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + (root_ / "starts").string() +
                       "'\ncp \"$2\" '" + (root_ / "seen-script").string() +
                       "'\nprintf '%s\\n' \"$@\" > '" + (root_ / "terminal-args").string() +
                       ".new'\nmv '" + (root_ / "terminal-args").string() + ".new' '" +
                       (root_ / "terminal-args").string() + "'\nexec sleep 30\n",
                   fs::perms::owner_all);
        // Claude Code is installed, with settings of the user's own.
        write_file(root_ / ".claude/settings.json",
                   "{\n  \"theme\": \"dark\",\n  \"env\": {\"KEEP\": \"1\"}\n}\n");
    }
};

TEST_F(ScreensGui, SignInReadTheBudgetSwitchClaudeCodeAndLaunchFromALink) {
    auto& d = *driver_;
    ASSERT_TRUE(d.until(has_button("Continue in your browser"), 60s))
        << d.execute("return document.body.innerText;");
    snap(d, "signin-start");

    // Sign in: the code arrives on the page and the verification page opens in the browser.
    ASSERT_TRUE(d.click("Continue in your browser"));
    ASSERT_TRUE(d.until("document.querySelector('[aria-label^=\"Code \"]')", 30s))
        << d.execute("return document.body.innerText;");
    std::string code =
        d.execute("return document.querySelector('[aria-label^=\"Code \"]').textContent;")
            .get<std::string>();
    ASSERT_FALSE(code.empty());
    EXPECT_TRUE(eventually(
        [&] { return read_file(root_ / "opened").find(code) != std::string::npos; }, 10s))
        << "opened: " << read_file(root_ / "opened");
    // The screen is a drag region for the window, but a press on the code stays with the code,
    // so it can be selected.
    auto pressed = [&](const std::string& selector) {
        return d.execute(
            "const e = new MouseEvent('mousedown', {button: 0, detail: 1, bubbles: true, "
            "cancelable: true});"
            "document.querySelector(" +
            Json(selector).dump() +
            ").dispatchEvent(e);"
            "document.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}));"
            "return e.defaultPrevented;");
    };
    EXPECT_EQ(pressed("h1"), true) << "the heading is part of the drag region";
    EXPECT_EQ(pressed("[aria-label^=\"Code \"]"), false)
        << "a press on the code started a window move";
    snap(d, "signin-code");
    service_->admin("/admin/approve", {{"userCode", code}});

    // First sign-in: the setup page, with Claude Code found.
    ASSERT_TRUE(
        d.until("location.hash === '#/connect' && document.body.innerText.includes('We found these "
                "tools on this computer')",
                30s))
        << d.execute("return location.hash + ' ' + document.body.innerText;");
    ASSERT_TRUE(d.until(has_button("Turn Claude Code on"), 20s))
        << d.execute("return document.body.innerText;");
    snap(d, "setup");
    ASSERT_TRUE(d.click("Skip for now"));
    ASSERT_TRUE(d.until("document.querySelector('[data-testid=usage-card]')", 30s))
        << d.execute("return document.body.innerText;");

    // The budget follows the service's usage after the account event.
    service_->admin("/admin/usage", {{"spendUsd", 75}, {"limitUsd", 100}});
    EXPECT_TRUE(d.until(
        "document.querySelector('[data-testid=usage-card] .t-display')?.textContent === '25%'",
        30s))
        << d.execute("return document.querySelector('[data-testid=usage-card]').innerText;");
    snap(d, "home");
    service_->admin("/admin/usage", {{"spendUsd", 100}, {"limitUsd", 100}});
    EXPECT_TRUE(d.until(
        "document.querySelector('[data-testid=usage-card]')?.innerText.includes('Paused until')",
        30s))
        << d.execute("return document.querySelector('[data-testid=usage-card]').innerText;");

    // Claude Code onto the organisation's gateway and back, the user's file restored byte for byte.
    auto settings = root_ / ".claude/settings.json";
    const std::string original = read_file(settings);
    ASSERT_TRUE(d.until(has_button("Turn Claude Code on"), 20s));
    ASSERT_TRUE(d.click("Turn Claude Code on"));
    ASSERT_TRUE(d.until(has_button("Turn Claude Code off"), 30s))
        << d.execute("return document.body.innerText;");
    EXPECT_NE(read_file(settings).find(service_->url() + "/gateway/anthropic"), std::string::npos)
        << read_file(settings);
    EXPECT_NE(read_file(settings).find("\"KEEP\""), std::string::npos);
    ASSERT_TRUE(d.click("Turn Claude Code off"));
    ASSERT_TRUE(d.until(has_button("Turn Claude Code on"), 30s));
    EXPECT_EQ(read_file(settings), original);

    // A launch link handed over by a second launch opens the tool in the terminal.
    ChildGroup second({DUDO_BIN_DIR "/corvanta-dudo", "corvantalink://launch/pi"},
                      root_ / "second.log");
    auto opener_started = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(root_ / "terminal-args") &&
           std::chrono::steady_clock::now() < opener_started)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(root_ / "terminal-args")) << read_file(root_ / "second.log");
    // The opener is still running (it stays, as some terminals do): the window's thread answers the
    // page at once, while the launch itself is still waiting for the opener.
    auto asked = std::chrono::steady_clock::now();
    auto answered = d.execute_async(
        "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
        "window.__CORVANTA_SHELL__.invoke('app_config', {}).then(() => done({ms: performance.now() "
        "- t0,"
        "  launched: localStorage.getItem('corvantalink.launches')}));");
    auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(answered.is_object()) << answered.dump();
    EXPECT_LT(waited, 1500ms) << "the window's thread was held up while the terminal opened";
    EXPECT_LT(answered["ms"].get<double>(), 1500.0) << answered.dump();
    EXPECT_EQ(answered["launched"], "[\"claude\"]")
        << "the launch ended before the page was answered";
    ASSERT_TRUE(second.wait_exit(20s)) << "the second launch kept running";
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "seen-script"); }, 30s));
    // In a folder of the program's own in the runtime folder.
    auto terminal_args = read_file(root_ / "terminal-args");
    ASSERT_TRUE(terminal_args.starts_with("-e\n" + (root_ / "run/corvanta-dudo-").string()))
        << terminal_args;
    EXPECT_TRUE(terminal_args.ends_with("/corvanta-link-pi.command\n")) << terminal_args;
    auto script = read_file(root_ / "seen-script");
    EXPECT_NE(script.find("launch pi\n"), std::string::npos) << script;
    EXPECT_NE(script.find("export CORVANTALINK_WEB_URL='" + service_->url() + "'"),
              std::string::npos)
        << script;
    // The launch is recorded once the opener has outlived its grace period (after Claude Code's
    // switch, which was recorded when it turned on).
    ASSERT_TRUE(
        d.until("localStorage.getItem('corvantalink.launches') === '[\"pi\",\"claude\"]'", 20s))
        << d.execute("return localStorage.getItem('corvantalink.launches');");

    // A burst of links for one tool, from a page or a process that opens them in a loop: one
    // terminal opens.
    auto starts_of = [&](const std::string& tool) {
        std::istringstream lines(read_file(root_ / "starts"));
        size_t n = 0;
        for (std::string l; std::getline(lines, l);)
            n += l.ends_with("/corvanta-link-" + tool + ".command");
        return n;
    };
    std::vector<std::string> burst{DUDO_BIN_DIR "/corvanta-dudo"};
    for (int i = 0; i < 300; ++i) burst.push_back("corvantalink://launch/opencode");
    for (int round = 0; round < 3; ++round) {
        ChildGroup sender(burst, root_ / "burst.log");
        ASSERT_TRUE(sender.wait_exit(20s)) << read_file(root_ / "burst.log");
    }
    ASSERT_TRUE(eventually([&] { return starts_of("opencode") > 0; }, 20s));
    std::this_thread::sleep_for(2s);  // later launches of the burst would have started by now
    EXPECT_EQ(starts_of("opencode"), 1u) << read_file(root_ / "starts");
    EXPECT_EQ(starts_of("pi"), 1u) << read_file(root_ / "starts");

    if (std::getenv("DUDO_SCREENSHOTS")) {
        snap(d, "home-reached");
        ASSERT_TRUE(d.click("Request more"));
        d.execute(
            "[...document.querySelectorAll('[role=radio]')].find((e) => e.textContent === "
            "'Other').click(); return true;");
        snap(d, "request-more");
        d.execute(
            "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
            "return true;");
        d.execute("document.querySelector('[aria-haspopup=menu]').click(); return true;");
        ASSERT_TRUE(d.until("document.querySelector('[role=menuitem]')"));
        d.execute("document.querySelector('[role=menuitem]').click(); return true;");
        snap(d, "sign-out");
    }
}

}  // namespace

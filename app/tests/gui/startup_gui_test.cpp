// The real program under a real WebDriver (WebKitWebDriver): its window loads the page from the
// program's own scheme, and the page talks to the native side through the bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/test_app.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace test_support;
using Json = WebDriver::Json;
namespace http = boost::beast::http;

class StartupGui : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (access(kWebDriver, X_OK) != 0) GTEST_SKIP() << "no " << kWebDriver;
        home_ = std::make_unique<TempHome>();
        driver_ = std::make_unique<DriverProcess>();
        ASSERT_TRUE(driver_->wait_ready(30s)) << "WebKitWebDriver did not start";
        ASSERT_FALSE(driver_->new_session(DUDO_BIN_DIR "/corvanta-dudo").empty())
            << "no WebDriver session with the program";
    }
    void TearDown() override {
        driver_.reset();
        home_.reset();
    }

    std::unique_ptr<TempHome> home_;
    std::unique_ptr<DriverProcess> driver_;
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
        "document.addEventListener('securitypolicyviolation', (e) => "
        "seen.push(e.violatedDirective));"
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
    EXPECT_EQ(d.invoke("app_config", Json::object())["ok"], true)
        << "the program stopped answering";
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

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine.hpp"
#include "support/fake_engine.hpp"
#include "support/test_app.hpp"
#include "tray/menu.hpp"
#include "tray/model.hpp"
#include "tray/status.hpp"
#include "tray/toggle.hpp"

namespace fs = std::filesystem;
namespace st = shell::status;
using shell::Json;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The program on the headless shell with a fake engine that logs its arguments and, once the
// gate file exists, prints $FAKE_ANSWER (a missing gate variable: at once).
class MenuSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_ = test_support::write_script(home_.path(), "corvantalink-engine",
                                             "echo \"$@\" >> \"$FAKE_ARGS\"\n"
                                             "if [ -n \"$FAKE_GATE\" ]; then while [ ! -e "
                                             "\"$FAKE_GATE\" ]; do sleep 0.02; done; fi\n"
                                             "printf '%s\\n' \"$FAKE_ANSWER\"");
        args_ = home_.path() / "args";
        setenv("FAKE_ARGS", args_.c_str(), 1);
        engine::set_path_for_tests(engine_);
        app_.emplace();
        app_->harness->drain();
    }
    void TearDown() override {
        app_.reset();
        engine::set_path_for_tests(std::nullopt);
        for (auto v : {"FAKE_ARGS", "FAKE_ANSWER", "FAKE_GATE"}) unsetenv(v);
    }

    void send_summary(const std::string& switches) {
        auto r = app_->call("update_tray",
                            Json::parse(R"({"summary": {"switches": )" + switches + "}}"));
        ASSERT_TRUE(r.first) << r.second.dump();
    }
    std::optional<TraySummary> held() {
        auto& s = app_->handle().state<TrayState>();
        std::lock_guard lk(s.mu);
        return s.summary;
    }
    std::optional<bool> enabled(const std::string& id) {
        auto s = held();
        if (!s) return std::nullopt;
        for (auto& w : s->switches)
            if (w.id == id) return w.enabled;
        return std::nullopt;
    }
    // Opens the menu and clicks the row titled `title`.
    void click(const std::string& title) {
        auto menu = app_->backend->open_status_menu();
        ASSERT_TRUE(menu);
        for (size_t i = 0; i < menu->items.size(); ++i)
            if (menu->items[i].title == title) {
                ASSERT_TRUE(app_->backend->choose_status_item(i));
                return;
            }
        FAIL() << "no row " << title;
    }
    size_t count(const std::string& event) {
        size_t n = 0;
        for (auto& e : app_->harness->emits()) n += e.event == event;
        return n;
    }
    bool wait_event(const std::string& event) {
        return app_->harness->wait_for([&] { return count(event) > 0; });
    }
    std::vector<shell::WindowOp> window_ops() {
        app_->harness->drain();
        std::vector<shell::WindowOp> ops;
        for (auto& [label, op] : app_->backend->window_ops()) ops.push_back(op);
        return ops;
    }

    test_support::TempHome home_;
    std::string engine_;
    fs::path args_;
    std::optional<test_support::TestApp> app_;
};

const char* kSwitches =
    R"([{"id": "claude-desktop", "name": "Claude Desktop", "installed": true, "enabled": false},
    {"id": "chatgpt", "name": "ChatGPT", "installed": true, "enabled": true},
    {"id": "codex", "name": "Codex", "installed": true, "enabled": true}])";

}  // namespace

TEST_F(MenuSwitch, EngineAnswersDecideTheStoredSwitch) {
    using Op = shell::WindowOp;
    const std::vector<Op> forward = {Op::Unminimize, Op::Show, Op::SetFocus};
    struct Case {
        std::string name, row, id, answer;
        std::string engine_args;
        bool stored;  // after the engine's answer
        bool window_forward;
        std::optional<Json> restart;  // payload of "desktop-app-restart"
    };
    const std::vector<Case> cases = {
        {"agent confirmed off", "Codex", "codex",
         R"({"status": {"id": "codex", "enabled": false}})", "agent codex off", false, false,
         std::nullopt},
        {"engine reports another state", "Codex", "codex", R"({"status": {"enabled": true}})",
         "agent codex off", true, false, std::nullopt},
        {"answer without status keeps the request", "Codex", "codex", R"({"ok": true})",
         "agent codex off", false, false, std::nullopt},
        {"enabled that is not a boolean", "Codex", "codex", R"({"status": {"enabled": "no"}})",
         "agent codex off", false, false, std::nullopt},
        {"app running", "Claude Desktop", "claude-desktop", R"({"error": "app_running"})",
         "desktop-app claude-desktop on", false, true,
         Json::parse(R"({"id": "claude-desktop", "on": true})")},
        {"refused", "ChatGPT", "chatgpt", R"({"error": "automation_denied"})",
         "desktop-app chatgpt off", true, true, std::nullopt},
        {"unreadable answer", "ChatGPT", "chatgpt", "not json", "desktop-app chatgpt off", true,
         true, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        app_.emplace();
        app_->harness->drain();
        fs::remove(args_);
        setenv("FAKE_ANSWER", c.answer.c_str(), 1);
        send_summary(kSwitches);
        auto ops_before = window_ops().size();
        click(c.row);
        ASSERT_TRUE(wait_event("desktop-apps-changed"));
        EXPECT_EQ(read_file(args_), c.engine_args + "\n");
        EXPECT_EQ(enabled(c.id), c.stored);
        auto ops = window_ops();
        std::vector<Op> new_ops(ops.begin() + long(ops_before), ops.end());
        EXPECT_EQ(new_ops, c.window_forward ? forward : std::vector<Op>{});
        app_->harness->drain();
        std::optional<Json> restart;
        for (auto& e : app_->harness->emits())
            if (e.event == "desktop-app-restart") {
                EXPECT_EQ(e.target, "main");
                restart = e.payload;
            }
        EXPECT_EQ(restart, c.restart);
        EXPECT_EQ(count("desktop-apps-changed"), 1u);
    }
}

TEST_F(MenuSwitch, TheRowFlipsAtOnceAndNoLockIsHeldWhileTheEngineRuns) {
    auto gate = home_.path() / "gate";
    setenv("FAKE_GATE", gate.c_str(), 1);
    setenv("FAKE_ANSWER", R"({"status": {"enabled": false}})", 1);
    send_summary(kSwitches);
    auto ops_before = window_ops().size();
    click("ChatGPT");
    EXPECT_EQ(enabled("chatgpt"), false);  // before the engine has answered
    ASSERT_TRUE(app_->harness->wait_for([&] { return fs::exists(args_); }));
    // The state can be locked and replaced while the engine runs; the menu shows the request.
    auto menu = app_->backend->open_status_menu();
    ASSERT_TRUE(menu);
    bool saw_row = false;
    for (auto& i : menu->items)
        if (i.title == "ChatGPT") {
            saw_row = true;
            EXPECT_FALSE(i.state);
        }
    EXPECT_TRUE(saw_row);
    // A sign-out while the switch runs: the late answer finds no summary but the page is told.
    tray::update(app_->handle(), std::nullopt);
    EXPECT_EQ(count("desktop-apps-changed"), 0u);
    std::ofstream(gate).put('x');
    ASSERT_TRUE(wait_event("desktop-apps-changed"));
    EXPECT_FALSE(held());
    EXPECT_EQ(window_ops().size(), ops_before);
}

TEST_F(MenuSwitch, EngineMissingBringsTheWindowForward) {
    engine::set_path_for_tests((home_.path() / "no-such-engine").string());
    send_summary(kSwitches);
    auto ops_before = window_ops().size();
    click("Codex");
    ASSERT_TRUE(wait_event("desktop-apps-changed"));
    EXPECT_EQ(enabled("codex"), true);  // back to the state before the click
    auto ops = window_ops();
    ops.erase(ops.begin(), ops.begin() + long(ops_before));
    EXPECT_EQ(ops, (std::vector<shell::WindowOp>{shell::WindowOp::Unminimize, shell::WindowOp::Show,
                                                 shell::WindowOp::SetFocus}));
}

TEST_F(MenuSwitch, SendersThatAreNoSwitchRowDoNothing) {
    send_summary(kSwitches);
    auto app = app_->handle();
    st::Item unknown = tray::action_item("X", st::Action::Toggle, "");
    st::Item separator;
    separator.kind = st::Item::Kind::Separator;
    separator.tag = 3;
    std::vector<const st::Item*> senders = {nullptr, &separator};
    std::vector<st::Item> tagged;
    for (int tag : {-1, 4, 99}) {
        unknown.tag = tag;
        tagged.push_back(unknown);
    }
    for (auto& t : tagged) senders.push_back(&t);
    ASSERT_TRUE(app.run_on_main_thread([&] {
        for (auto* s : senders) MenuTarget::toggle_item(app, s);
    }));
    app_->harness->drain();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(args_));
    EXPECT_EQ(count("desktop-apps-changed"), 0u);
    EXPECT_EQ(enabled("codex"), true);
}

TEST_F(MenuSwitch, StatusItemMenuActions) {
    auto rec = app_->backend->status_item();
    EXPECT_EQ(rec.created, 1);
    EXPECT_TRUE(rec.visible);
    EXPECT_EQ(rec.tooltip, "Corvanta Dudo");
    EXPECT_EQ(rec.class_name, "CorvantaDudoMenuTarget");
    // Signed out: "Sign In…" brings the window forward; quit ends the program with status 0.
    auto menu = app_->backend->open_status_menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->items.size(), 5u);
    auto before = window_ops().size();
    ASSERT_TRUE(app_->backend->choose_status_item(2));
    EXPECT_EQ(window_ops().size(), before + 3);
    ASSERT_TRUE(app_->backend->choose_status_item(4));
    EXPECT_EQ(app_->harness->stop(), 0);
}

TEST(StatusItemVisibility, FollowsTheMenuBarSettingAtStartAndAtOnce) {
    test_support::TempHome home;
    fs::create_directories(home.config_dir());
    std::ofstream(home.settings_file()) << R"({"menuBar":false,"loginDefaultApplied":true})";
    test_support::TestApp app;
    app.harness->drain();
    auto rec = app.backend->status_item();
    EXPECT_EQ(rec.created, 1);
    EXPECT_TRUE(rec.exists);
    EXPECT_FALSE(rec.visible);
    EXPECT_FALSE(app.backend->open_status_menu());
    ASSERT_TRUE(app.call("set_menu_bar_visible", {{"visible", true}}).first);
    rec = app.backend->status_item();
    EXPECT_TRUE(rec.visible);
    EXPECT_EQ(rec.created, 1);  // the same item shown again
    ASSERT_TRUE(app.call("set_menu_bar_visible", {{"visible", false}}).first);
    EXPECT_FALSE(app.backend->status_item().visible);
}

TEST(StatusItemDeathTest, CreatedOffTheMainThreadStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test_support::TempHome home;
            test_support::TestApp app;
            app.harness->drain();
            (void)tray::create(app.handle());  // the test's thread is not the app's main thread
        },
        "the menu bar item is created on the main thread");
}

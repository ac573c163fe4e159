/*
 * Tests the program's start-up and window lifecycle through TestApp on the headless shell. Each
 * test that starts the program first makes its own TempHome, so settings and autostart files land
 * there and every start begins from what the test wrote. The cases cover the order of builder
 * configuration, the main window and package data taken from the build context, when the window
 * shows at launch, the one-time open-at-login default, and close, reopen and menu handling driven
 * through the harness.
 */
#include "auth.hpp"
#include "events/task.hpp"
#include "links.hpp"
#include "mac_settings.hpp"
#include "tray/model.hpp"
#include "tray/window.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

using shell::Json;
using shell::WindowOp;
using test_support::TempHome;
using test_support::TestApp;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode; a missing file gives an empty string, which the checks
// below compare against.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Assumes the backend has a window labelled "main"; every test here calls it only after TestApp
// has built one.
bool shown(const TestApp& app) { return app.backend->window("main")->visible; }

}  // namespace

// The whole step list is compared, so adding, dropping or reordering a plugin, managed state or
// handler fails this test; state entries are named by typeid, matching how the builder records
// them.
TEST(StartUp, ConfiguresInOrder) {
    TempHome home;
    TestApp app;
    std::vector<std::string> expected = {
        "menu",   "menu-event",       "plugin:opener",      "plugin:deep-link",
        "plugin:updater",  "plugin:process",   "plugin:autostart",
        std::string("state:") + typeid(AuthState).name(),
        std::string("state:") + typeid(EventsState).name(),
        std::string("state:") + typeid(PendingDudo).name(),
        std::string("state:") + typeid(TrayState).name(),
        "setup",  "window-event",     "invoke-handler"};
    EXPECT_EQ(app.steps, expected);
}

TEST(StartUp, WindowIsCreatedHiddenFromTheConfiguration) {
    auto ctx = corvanta_dudo_lib::build_context();
    EXPECT_TRUE(ctx.authority);
    ASSERT_TRUE(ctx.assets);
    EXPECT_TRUE(ctx.assets->serve("/index.html"));
    ASSERT_EQ(ctx.windows.size(), 1u);
    auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.maximized);
    EXPECT_EQ(w.width, 680);
    EXPECT_EQ(w.height, 600);
    EXPECT_EQ(w.min_width, 560);
    EXPECT_EQ(w.min_height, 480);
    EXPECT_TRUE(w.hidden_title);
    // 4096 bytes is 1024 RGBA pixels, a 32 by 32 icon.
    EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
    size_t transparent = 0;
    // Starting at index 3 and stepping by 4 visits only the alpha byte of each pixel; 252 of the
    // 1024 must be fully transparent.
    for (size_t i = 3; i < 4096; i += 4) transparent += ctx.default_window_icon.rgba[i] == 0;
    EXPECT_EQ(transparent, 252u);
    EXPECT_EQ(ctx.package.version, "0.1.0");
    EXPECT_EQ(ctx.package.description, "Corvanta Dudo for Linux");
    EXPECT_EQ(ctx.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["corvantalink"]}})");
    EXPECT_EQ(ctx.plugins.at("updater")["endpoints"][0], "https://app.corvanta.example/desktop/latest.json");
    // Only the key's length is checked, not its content.
    EXPECT_EQ(ctx.plugins.at("updater")["pubkey"].get<std::string>().size(), 152u);
}

TEST(StartUp, LaunchRules) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;  // file content before the start
        bool autostart;
        bool window_shown;
    };
    // The window is hidden only when started with --autostart while the status item is on. No
    // settings file counts as on, and so does an unreadable file ("null"), so both hide the window
    // at login.
    const Case cases[] = {
        {"first run", std::nullopt, false, true},
        {"first run at login", std::nullopt, true, false},
        {"at login, status item on", R"({"menuBar":true,"loginDefaultApplied":true})", true, false},
        {"at login, status item off", R"({"menuBar":false,"loginDefaultApplied":true})", true, true},
        {"by hand, status item on", R"({"menuBar":true,"loginDefaultApplied":true})", false, true},
        {"unreadable file at login", "null", true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        if (c.settings) {
            fs::create_directories(home.config_dir());
            // Written before TestApp is constructed, because the settings are read during
            // start-up.
            std::ofstream(home.settings_file()) << *c.settings;
        }
        std::vector<std::string> args = {"corvanta-dudo"};
        if (c.autostart) args.push_back("--autostart");
        TestApp app(args);
        EXPECT_EQ(shown(app), c.window_shown);
        // A shown window must get exactly the bring-forward sequence first, while a hidden start
        // must touch the window not at all.
        if (c.window_shown) {
            auto ops = app.backend->window_ops();
            ASSERT_GE(ops.size(), 3u);
            EXPECT_EQ(ops[0].second, WindowOp::Unminimize);
            EXPECT_EQ(ops[1].second, WindowOp::Show);
            EXPECT_EQ(ops[2].second, WindowOp::SetFocus);
        } else {
            EXPECT_TRUE(app.backend->window_ops().empty());
        }
    }
}

// The first start writes loginDefaultApplied, and that flag is what keeps a later start from
// recreating an entry the user removed.
TEST(StartUp, FirstRunTurnsOpenAtLoginOnOnce) {
    TempHome home;
    {
        TestApp app;
        EXPECT_EQ(read(home.settings_file()), R"({"menuBar":true,"loginDefaultApplied":true})");
        auto entry = read(home.autostart_file());
        EXPECT_NE(entry.find("Exec="), std::string::npos);
        auto exec = entry.substr(entry.find("Exec="));
        exec = exec.substr(0, exec.find('\n'));
        EXPECT_TRUE(exec.ends_with(" --autostart")) << exec;
        // One space means the Exec line is the program path followed by the single argument
        // --autostart.
        EXPECT_EQ(std::count(exec.begin(), exec.end(), ' '), 1) << "exactly one argument: " << exec;
    }
    // Switched off by the user: a later start leaves it off.
    fs::remove(home.autostart_file());
    TestApp again;
    EXPECT_FALSE(fs::exists(home.autostart_file()));
}

// Names planted beside the entry (a link at the old fixed temporary name) are never written
// through: the entry lands as a regular file of its own.
TEST(StartUp, OpenAtLoginNeverWritesThroughAPlantedLink) {
    TempHome home;
    fs::path victim = home.path() / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_directories(home.autostart_file().parent_path());
    fs::path planted = home.autostart_file();
    // The planted name is the entry's own name plus ".tmp".
    planted += ".tmp";
    fs::create_symlink(victim, planted);
    TestApp app;
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(planted));
    ASSERT_FALSE(fs::is_symlink(home.autostart_file()));
    EXPECT_NE(read(home.autostart_file()).find("Exec="), std::string::npos);
    // Nothing but the entry and the planted link is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.parent_path()), fs::directory_iterator()), 2);
}

// A regular file at ~/.config/autostart makes creating the folder fail. The settings file stays
// unwritten, so loginDefaultApplied is not recorded and the next start tries again.
TEST(StartUp, FailingOpenAtLoginIsReportedAndTriedAgainNextTime) {
    TempHome home;
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config/autostart") << "a file where the folder should be";
    // Capture spans only construction, where the open-at-login attempt happens.
    testing::internal::CaptureStderr();
    TestApp app;
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Turning on open at login failed: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(home.settings_file()));
    EXPECT_TRUE(shown(app));
}

// A close request hides the window instead of ending the program.
TEST(Lifecycle, CloseHidesAndReopenShows) {
    TempHome home;
    TestApp app;
    ASSERT_TRUE(shown(app));
    app.harness->close_request("main");
    EXPECT_FALSE(shown(app));
    app.harness->reopen();
    EXPECT_TRUE(shown(app));
    // A reopen while visible still brings it forward.
    size_t before = app.backend->window_ops().size();
    app.harness->reopen();
    // Three more operations, the same count as the bring-forward sequence at launch.
    EXPECT_EQ(app.backend->window_ops().size(), before + 3);
}

TEST(Lifecycle, MenuHasTheProgramItemsAndTheyWork) {
    TempHome home;
    // With --autostart on a fresh home the window starts hidden, so the check below shows that the
    // menu item itself brings it forward.
    TestApp app({"corvanta-dudo", "--autostart"});
    auto menu = app.backend->menu();
    ASSERT_FALSE(menu.items.empty());
    ASSERT_TRUE(menu.items[0].is_submenu());
    auto& sub = *menu.items[0].submenu;
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(sub[0].id, "about");
    EXPECT_EQ(sub[0].text, "About Corvanta Dudo");
    EXPECT_EQ(sub[1].id, "check-updates");
    EXPECT_EQ(sub[1].text, "Check for Updates\u2026");
    // 17 ASCII bytes plus the 3 bytes of the UTF-8 ellipsis.
    EXPECT_EQ(sub[1].text.size(), 20u);
    // No predefined About item may duplicate the custom "about" entry.
    for (size_t i = 2; i < sub.size(); ++i) EXPECT_NE(sub[i].predefined, shell::Predefined::About);

    ASSERT_FALSE(shown(app));
    app.harness->menu_event("check-updates");
    EXPECT_TRUE(shown(app));
    auto emits = app.harness->emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_EQ(emits[0].target, "main");
    EXPECT_EQ(emits[0].event, "check-updates");
    EXPECT_TRUE(emits[0].payload.is_null());

    // An unknown id emits nothing; the count stays at 1.
    app.harness->menu_event("something-else");
    EXPECT_EQ(app.harness->emits().size(), 1u);

    app.harness->menu_event("about");
    auto abouts = app.backend->abouts();
    ASSERT_EQ(abouts.size(), 1u);
    EXPECT_EQ(abouts[0].name, "Corvanta Dudo");
    EXPECT_EQ(abouts[0].version, "0.1.0");
    EXPECT_EQ(abouts[0].credits, "Coding agents and desktop apps on Corvanta AI.\n\napp.corvanta.example");
}

TEST(Lifecycle, ShowMainWindowFromAWorkerThreadRunsOnTheMainThread) {
    TempHome home;
    TestApp app({"corvanta-dudo", "--autostart"});
    // The call returns before the window changes, so the test polls with wait_for until the main
    // thread has shown it.
    std::thread([h = app.handle()] { tray::show_main_window(h); }).join();
    EXPECT_TRUE(app.harness->wait_for([&] { return shown(app); }));
}

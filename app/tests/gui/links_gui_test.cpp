// Launch links between processes: the real program, a private session bus and the X display
// of the test run (xvfb-run). A second launch with a link hands it to the running program and
// exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

class LinksBetweenProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        std::string tmpl = (fs::temp_directory_path() / "dudo-gui-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        bus_.emplace(root_);
        ASSERT_TRUE(bus_->started());
        address_ = bus_->address();
        ASSERT_FALSE(address_.empty());
        env_ = home_env(root_);
        env_.insert({
            {"DBUS_SESSION_BUS_ADDRESS", address_},
            {"VESKO_WEB_URL", "http://127.0.0.1:9"},
            {"VESKO_GATEWAY_URL", "http://127.0.0.1:9"},
            {"CORVANTA_DUDO_TRACE_LINKS", "1"},
        });
    }
    void TearDown() override {
        programs_.clear();
        bus_.reset();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    ChildGroup& start(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), DUDO_BIN_DIR "/corvanta-dudo");
        programs_.push_back(std::make_unique<ChildGroup>(args, root_ / (name + ".out"),
                                                         root_ / (name + ".err"), env_));
        return *programs_.back();
    }
    std::string err_of(const std::string& name) { return read_file(root_ / (name + ".err")); }

    bool owns_bus_name() {
        auto out =
            command_output("DBUS_SESSION_BUS_ADDRESS='" + address_ +
                           "' gdbus call --session --dest org.freedesktop.DBus --object-path "
                           "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                           "ai.corvanta.dudo 2>/dev/null");
        return out.find("true") != std::string::npos;
    }
    // Whether one of the program's top-level X windows is mapped and viewable.
    static bool window_viewable() {
        std::istringstream tree(command_output("xwininfo -root -tree 2>/dev/null"));
        for (std::string line; std::getline(tree, line);) {
            if (line.find("\"ai.corvanta.dudo\")") == std::string::npos) continue;
            auto at = line.find("0x");
            if (at == std::string::npos) continue;
            auto id = line.substr(at, line.find(' ', at) - at);
            if (command_output("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") !=
                std::string::npos)
                return true;
        }
        return false;
    }

    // The program's shown top-level windows titled as the main window.
    static std::vector<std::string> main_windows() {
        std::istringstream ids(
            command_output("xdotool search --onlyvisible --name '^Corvanta Dudo$' 2>/dev/null"));
        std::vector<std::string> out;
        for (std::string id; std::getline(ids, id);)
            if (!id.empty()) out.push_back(id);
        return out;
    }
    static std::string property(const std::string& window, const std::string& name) {
        return command_output("xprop -id " + window + " " + name + " 2>/dev/null");
    }
    // Makes this build the handler of "corvantalink:" links in the test's home, as a user would.
    void register_handler() {
        std::string cmd = "HOME='" + root_.string() + "' XDG_DATA_HOME='" + env_["XDG_DATA_HOME"] +
                          "' XDG_CONFIG_HOME='" + env_["XDG_CONFIG_HOME"] +
                          "' '" DUDO_SOURCE_DIR "/scripts/install-url-handler' '" DUDO_BIN_DIR
                          "/corvanta-dudo' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // xdg-open as a window-manager session runs it: no desktop of its own to ask.
    ChildGroup& xdg_open(const std::string& name, const std::string& url) {
        auto env = env_;
        env.insert_or_assign("XDG_CURRENT_DESKTOP", "");
        env.insert_or_assign("DESKTOP_SESSION", "");
        env.insert_or_assign("KDE_FULL_SESSION", "");
        env.insert_or_assign("GNOME_DESKTOP_SESSION_ID", "");
        env.insert_or_assign("BROWSER", "false");
        programs_.push_back(std::make_unique<ChildGroup>(std::vector<std::string>{"xdg-open", url},
                                                         root_ / (name + ".out"),
                                                         root_ / (name + ".err"), env));
        return *programs_.back();
    }

    fs::path root_;
    std::string address_;
    std::map<std::string, std::string> env_;
    std::optional<QuietBus> bus_;
    std::vector<std::unique_ptr<ChildGroup>> programs_;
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

    EXPECT_TRUE(eventually(
        [&] { return err_of("first").find("links: accepted codex\n") != std::string::npos; }, 20s))
        << err_of("first");
    EXPECT_EQ(err_of("second").find("links: accepted"), std::string::npos)
        << "handled in the wrong process";
    EXPECT_TRUE(eventually(window_viewable, 10s)) << "the link did not show the window";
    EXPECT_TRUE(first.running());

    // A link the program does not accept still reaches it and is only shown, not taken.
    auto& third = start("third", {"corvantalink://LAUNCH/codex"});
    ASSERT_TRUE(third.wait_exit(20s));
    auto& fourth = start("fourth", {"CorvantaLink://launch/pi"});
    ASSERT_TRUE(fourth.wait_exit(20s));
    EXPECT_TRUE(eventually(
        [&] { return err_of("first").find("links: accepted pi\n") != std::string::npos; }, 20s));
    EXPECT_EQ(err_of("first").find("links: accepted codex\nlinks: accepted codex"),
              std::string::npos);
}

TEST_F(LinksBetweenProcesses, ALinkThatStartsTheProgramIsHandled) {
    auto& first = start("first", {"--autostart", "corvantalink://launch/deepseek/"});
    EXPECT_TRUE(eventually(
        [&] { return err_of("first").find("links: accepted deepseek\n") != std::string::npos; },
        30s))
        << err_of("first");
    EXPECT_TRUE(eventually(window_viewable, 10s)) << "the link did not show the window";
    EXPECT_TRUE(first.running());
}

// The window's class and the desktop entry's id are one name, so task bars and docks find the
// entry (its icon and name) for the window.
TEST_F(LinksBetweenProcesses, TheWindowClassIsTheDesktopEntrysId) {
    register_handler();
    auto entry =
        read_file(fs::path(env_["XDG_DATA_HOME"]) / "applications/ai.corvanta.dudo.desktop");
    EXPECT_NE(entry.find("\nStartupWMClass=ai.corvanta.dudo\n"), std::string::npos) << entry;
    auto& first = start("first", {});
    ASSERT_TRUE(eventually(window_viewable, 30s)) << err_of("first");
    auto windows = main_windows();
    ASSERT_FALSE(windows.empty());
    for (auto& w : windows)
        EXPECT_EQ(property(w, "WM_CLASS"),
                  "WM_CLASS(STRING) = \"ai.corvanta.dudo\", \"ai.corvanta.dudo\"\n");
    EXPECT_TRUE(first.running());
}

// A browser hands an unknown scheme to xdg-open, which on a plain window-manager session reads
// the desktop entry itself: the link reaches the program when it is not running (it starts) and
// when it is (the new launch hands it over).
TEST_F(LinksBetweenProcesses, XdgOpenBringsALinkToTheProgramRunningOrNot) {
    register_handler();
    auto& starting = xdg_open("first", "corvantalink://launch/claude");
    ASSERT_TRUE(eventually(
        [&] { return err_of("first").find("links: accepted claude\n") != std::string::npos; }, 30s))
        << err_of("first");
    EXPECT_TRUE(eventually(window_viewable, 10s));
    EXPECT_TRUE(starting.running()) << "xdg-open waits for the program it started";

    auto& handing_over = xdg_open("second", "corvantalink://launch/codex");
    ASSERT_TRUE(handing_over.wait_exit(20s)) << err_of("second");
    EXPECT_TRUE(WIFEXITED(handing_over.status()) && WEXITSTATUS(handing_over.status()) == 0)
        << err_of("second");
    EXPECT_TRUE(eventually(
        [&] { return err_of("first").find("links: accepted codex\n") != std::string::npos; }, 20s))
        << err_of("first");
    EXPECT_TRUE(starting.running());
}

// A second launch passes the start-up notification its launcher gave it to the running program,
// which presents its window with it and ends the notification.
TEST_F(LinksBetweenProcesses, ASecondLaunchPassesItsStartupNotificationOn) {
    auto& first = start("first", {"--autostart"});
    ASSERT_TRUE(eventually([&] { return owns_bus_name(); }, 30s)) << err_of("first");
    std::string id = "dudo-test-launcher-" + std::to_string(::getpid()) + "_TIME0";
    // Start-up notification messages go to the root window, where this watcher sees them.
    ChildGroup watcher({"stdbuf", "-oL", "xev", "-root", "-event", "property"}, root_ / "xev.out");
    ASSERT_TRUE(watcher.running());
    std::this_thread::sleep_for(500ms);  // time to select the root window's events
    env_["DESKTOP_STARTUP_ID"] = id;
    auto& second = start("second", {"corvantalink://launch/pi"});
    env_.erase("DESKTOP_STARTUP_ID");
    ASSERT_TRUE(second.wait_exit(20s));
    ASSERT_TRUE(eventually(window_viewable, 10s)) << err_of("first");
    auto windows = main_windows();
    ASSERT_FALSE(windows.empty());
    // The id is set for the program's windows on their group leader.
    auto leader = property(windows.front(), "WM_CLIENT_LEADER");
    auto at = leader.find("0x");
    ASSERT_NE(at, std::string::npos) << leader;
    EXPECT_EQ(property(leader.substr(at, leader.find_first_of(" \n", at) - at), "_NET_STARTUP_ID"),
              "_NET_STARTUP_ID(UTF8_STRING) = \"" + id + "\"\n");
    // The launcher is told the start-up is complete.
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(root_ / "xev.out").find("(_NET_STARTUP_INFO_BEGIN)") !=
                   std::string::npos;
        },
        10s))
        << read_file(root_ / "xev.out");
    EXPECT_TRUE(first.running());
}

// Start-up ids that are not text (the launcher's bytes as they came) are left behind: the second
// launch says nothing of them and the running program still comes forward.
TEST_F(LinksBetweenProcesses, ASecondLaunchWithStartupIdsThatAreNotTextStillShowsTheWindow) {
    auto& first = start("first", {"--autostart"});
    ASSERT_TRUE(eventually([&] { return owns_bus_name(); }, 30s)) << err_of("first");
    EXPECT_FALSE(window_viewable());
    env_["DESKTOP_STARTUP_ID"] = "dudo-test-\xff\xfe_TIME0";
    env_["XDG_ACTIVATION_TOKEN"] = "token-\xc3\x28";
    auto& second = start("second", {});
    env_.erase("DESKTOP_STARTUP_ID");
    env_.erase("XDG_ACTIVATION_TOKEN");
    ASSERT_TRUE(second.wait_exit(20s)) << err_of("second");
    EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 0) << second.status();
    EXPECT_TRUE(eventually(window_viewable, 10s)) << err_of("first");
    for (const char* name : {"first", "second"})
        EXPECT_EQ(err_of(name).find("GLib"), std::string::npos) << name << ": " << err_of(name);
    EXPECT_TRUE(first.running());
}

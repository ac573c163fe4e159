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
            if (line.find("\"Corvanta-dudo\")") == std::string::npos) continue;
            auto at = line.find("0x");
            if (at == std::string::npos) continue;
            auto id = line.substr(at, line.find(' ', at) - at);
            if (command_output("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") !=
                std::string::npos)
                return true;
        }
        return false;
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

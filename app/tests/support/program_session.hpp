// Test support for GUI tests of the real program beside the development account service: a
// throw-away home with a quiet session bus of its own, a stand-in browser that notes the pages it
// is given, and the program's window under WebKitWebDriver.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/testkit/service_fixture.hpp"
#include "support/webdriver.hpp"

namespace test_support {

// Writes `text` to `p`, making its folders, with `perms`.
inline void write_file(const std::filesystem::path& p, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, perms);
}

class ProgramSession : public ::testing::Test {
  protected:
    // The test's folder is named after `name`; `env` adds to the environment the program gets.
    explicit ProgramSession(std::string name, std::map<std::string, std::string> env = {})
        : name_(std::move(name)), extra_env_(std::move(env)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (access(kWebDriver, X_OK) != 0) GTEST_SKIP() << "no " << kWebDriver;
        std::string tmpl = (fs::temp_directory_path() / (name_ + "-XXXXXX")).string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(root_ / "bin");

        bus_.emplace(root_);
        auto bus = bus_->address();
        ASSERT_FALSE(bus.empty());

        service_.emplace(std::vector<std::string>{"--poll-interval-ms", "200"});
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        env_ = home_env(root_);
        env_.insert({
            {"TMPDIR", root_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"VESKO_WEB_URL", service_->url()},
            {"VESKO_GATEWAY_URL", service_->url() + "/gateway"},
            {"CORVANTALINK_POLL_INTERVAL_MS", "200"},
            {"PATH", (root_ / "bin").string() + ":" + old_path_},
        });
        env_.insert(extra_env_.begin(), extra_env_.end());
        for (auto& [k, v] : env_) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            setenv(k.c_str(), v.c_str(), 1);
        }
        // The browser is a stand-in that notes what it was given.
        std::ofstream(root_ / "bin/xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "opened").string() + "'\n";
        fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);
        prepare();
        if (HasFatalFailure() || IsSkipped()) return;

        driver_.emplace(root_ / "driver.log");
        ASSERT_TRUE(driver_->wait_ready(30s)) << "WebKitWebDriver did not start";
        ASSERT_FALSE(driver_->new_session(DUDO_BIN_DIR "/corvanta-dudo").empty())
            << read_file(root_ / "driver.log");
    }
    void TearDown() override {
        driver_.reset();
        service_.reset();
        bus_.reset();
        for (auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    // What the test puts in the home before the program starts (the environment is set by then).
    virtual void prepare() {}

    std::string log() { return read_file(root_ / "driver.log"); }

    std::filesystem::path root_;
    std::string old_path_;
    std::map<std::string, std::string> env_;
    std::map<std::string, std::optional<std::string>> saved_;
    std::optional<QuietBus> bus_;
    std::optional<dudo::testkit::Service> service_;
    std::optional<DriverProcess> driver_;

  private:
    std::string name_;
    std::map<std::string, std::string> extra_env_;
};

}  // namespace test_support

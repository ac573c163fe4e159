// Test support: a temporary home folder and the real program built on the headless shell.
#pragma once

#include "config.hpp"
#include "lib.hpp"
#include "shell/headless/headless.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder used as HOME (and the XDG folders under it) for one test.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "dudo-test-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
        set("HOME", root_);
        set("XDG_CONFIG_HOME", root_ / ".config");
        set("XDG_DATA_HOME", root_ / ".local/share");
        set("XDG_CACHE_HOME", root_ / ".cache");
        set("TMPDIR", root_);
        // No test reaches the desktop's own keyring: an engine signed in by a test would keep its
        // key there. The keyring tests bring a session bus of their own.
        unset("DBUS_SESSION_BUS_ADDRESS");
        set("XDG_RUNTIME_DIR", root_ / "run");
    }
    ~TempHome() {
        // Put the environment back first: later tests make their own folders under TMPDIR.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }
    fs::path config_dir() const { return root_ / ".config" / "ai.corvanta.dudo"; }
    fs::path settings_file() const { return config_dir() / "mac-settings.json"; }
    fs::path autostart_file() const { return root_ / ".config/autostart/ai.corvanta.dudo.desktop"; }

private:
    void set(const char* name, const fs::path& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        unsetenv(name);
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The program as it starts, on the headless backend, run by a harness.
struct TestApp {
    explicit TestApp(std::vector<std::string> args = {"corvanta-dudo"}) {
        auto builder = corvanta_dudo_lib::configure();
        steps = builder.steps();
        auto be = std::make_unique<shell::headless::Backend>();
        backend = be.get();
        auto app = builder.build(corvanta_dudo_lib::build_context(), std::move(be), std::move(args));
        if (!app) throw std::runtime_error(app.error());
        harness = std::make_unique<shell::headless::Harness>(std::move(*app), backend,
                                                             corvanta_dudo_lib::handle_run_event);
    }
    shell::AppHandle handle() const { return harness->handle(); }
    std::pair<bool, shell::Json> call(const std::string& cmd, shell::Json args = shell::Json::object()) {
        return harness->call_sync(cmd, std::move(args));
    }

    std::vector<std::string> steps;
    shell::headless::Backend* backend = nullptr;
    std::unique_ptr<shell::headless::Harness> harness;
};

}  // namespace test_support

/*
 * Reports and switches the desktop apps by looking at one folder per app id under the directory an
 * environment variable names. Inside that folder, a "gateway.json" file means the app is enabled
 * and a "running" file means it is running. set writes or removes that file, and status and detect
 * read the marker files back; detect also asks agents::status about the two agent ids it lists.
 * launch is separate: it checks that a terminal tool is on the PATH and that a session is signed
 * in, exports the gateway's URLs and the device key, then replaces the process with the tool.
 */
#include "engine/src/desktop.hpp"
#include "engine/src/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "engine/src/agents.hpp"
#include "engine/src/session.hpp"

namespace engine::desktop {

namespace fs = std::filesystem;

namespace {

// `id` is what the command line passes; status reports both fields.
struct App {
    std::string_view id;
    std::string_view name;  // the app's own name
};

// The ids that known() accepts, in the order detect() lists them.
constexpr App apps[] = {{"claude-desktop", "Claude"}, {"chatgpt", "ChatGPT"}};

// Gives nullptr for an id not in `apps`. known() relies on that, while status() and set()
// dereference the result without checking it.
const App* find_app(std::string_view id) {
    for (auto& a : apps)
        if (a.id == id) return &a;
    return nullptr;
}

// The stand-in app's folder, or none when the engine has no apps to look at.
std::optional<fs::path> app_dir(const App& app) {
    const char* root = std::getenv("CORVANTALINK_DESKTOP_APPS_DIR");
    // Unset or empty both mean there are no apps, so every status then reports installed as false.
    if (!root || !*root) return std::nullopt;
    std::error_code ec;
    fs::path dir = fs::path(root) / app.id;
    // A folder that is missing, is not a directory or cannot be checked also reads as not
    // installed, because the error code is swallowed.
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

// An error while checking counts as an absent marker.
bool has(const fs::path& dir, const char* marker) {
    std::error_code ec;
    return fs::exists(dir / marker, ec);
}

struct TerminalTool {
    std::string_view id;
    std::string_view name;
    std::string_view program;
};

// A tool's `program` is the name looked up on the PATH and passed to execvp as both the file and
// argv[0].
constexpr TerminalTool terminal_tools[] = {
    {"pi", "Pi", "pi"},
    {"codex", "Codex", "codex"},
    {"claude", "Claude Code", "claude"},
    {"opencode", "OpenCode", "opencode"},
    {"deepseek", "DeepSeek", "deepseek"},
    {"code-puppy", "Code Puppy", "code-puppy"},
};

}  // namespace

bool known(std::string_view id) {
    return find_app(id) != nullptr;
}

// Expects an id for which known() is true. enabled and running are false whenever the app's folder
// is missing.
Json status(std::string_view id) {
    const App& app = *find_app(id);
    auto dir = app_dir(app);
    return {{"id", app.id},
            {"name", app.name},
            {"installed", dir.has_value()},
            {"enabled", dir && has(*dir, "gateway.json")},
            {"running", dir && has(*dir, "running")}};
}

Result<Json> set(std::string_view id, bool on, bool restart) {
    const App& app = *find_app(id);
    auto dir = app_dir(app);
    // With no folder, turning on fails with "not_installed", while turning off succeeds and only
    // reports the status.
    if (!dir) {
        if (on) return std::unexpected("not_installed");
        return Json{{"status", status(id)}};
    }
    std::optional<session::Session> s;
    // The session is checked before the "running" marker, so a signed-out user gets "signed_out"
    // even while the app runs.
    if (on) {
        auto loaded = session::load();
        if (!loaded) return std::unexpected(loaded.error());
        s = *loaded;
        if (!s) return std::unexpected("signed_out");
    }
    // With a "running" marker, `restart` is required. The "automation-denied" and "quit-timeout"
    // markers then give their own codes; otherwise the write or removal goes ahead.
    if (has(*dir, "running")) {
        if (!restart) return std::unexpected("app_running");
        if (has(*dir, "automation-denied")) return std::unexpected("automation_denied");
        if (has(*dir, "quit-timeout")) return std::unexpected("quit_timeout");
    }
    fs::path config = *dir / "gateway.json";
    if (on) {
        // The file holds the gateway URL and the device key. It is written atomically, readable
        // and writable by the owner only, indented by two spaces and ended with a newline.
        Json j = {{"baseUrl", session::gateway_url_from_environment()},
                  {"deviceKey", s->device_key}};
        auto r = session::write_file_atomic(config, j.dump(2) + "\n",
                                            fs::perms::owner_read | fs::perms::owner_write);
        if (!r) return std::unexpected(r.error());
    } else {
        std::error_code ec;
        // Removing a file that is not there is not an error, so turning off twice succeeds.
        fs::remove(config, ec);
        if (ec)
            return std::unexpected(
                failed("cannot remove " + config.string() + ": " + ec.message()));
    }
    return Json{{"status", status(id)}};
}

Json detect() {
    Json tools = Json::array();
    for (auto id : {"claude", "codex"}) tools.push_back(agents::status(id));
    Json desktop = Json::array();
    for (auto& a : apps) desktop.push_back(status(a.id));
    return {{"tools", tools}, {"desktopApps", desktop}};
}

// The exit codes are 2 for an unknown tool name, 127 when the program is not on the PATH, 1 for a
// keyring or sign-in problem, and 126 when exec itself fails.
int launch(std::string_view id) {
    const TerminalTool* tool = nullptr;
    for (auto& t : terminal_tools)
        if (t.id == id) tool = &t;
    if (!tool) {
        std::cerr << "corvantalink-engine: there is no terminal tool called \"" << id << "\".\n";
        return 2;
    }
    if (!on_path(tool->program)) {
        std::cerr << tool->name
                  << " is not installed on this computer. Install it, then open it again from "
                     "Corvanta Dudo.\n";
        return 127;
    }
    auto loaded = session::load();
    if (!loaded) {
        std::cerr << "The device key could not be read from the keyring (" << loaded.error()
                  << "). Unlock the keyring, then open " << tool->name << " again.\n";
        return 1;
    }
    auto& s = *loaded;
    if (!s) {
        std::cerr << "Corvanta Dudo is signed out. Sign in, then open " << tool->name
                  << " again.\n";
        return 1;
    }
    // Every tool gets both dialects of the gateway; each reads the variables it knows.
    std::string gateway = session::gateway_url_from_environment();
    ::setenv("ANTHROPIC_BASE_URL", (gateway + "/anthropic").c_str(), 1);
    ::setenv("ANTHROPIC_AUTH_TOKEN", s->device_key.c_str(), 1);
    ::setenv("OPENAI_BASE_URL", (gateway + "/openai/v1").c_str(), 1);
    ::setenv("OPENAI_API_KEY", s->device_key.c_str(), 1);
    std::string program(tool->program);
    // argv holds only the program name, so the tool starts with no arguments. execvp searches the
    // PATH and never returns when it succeeds.
    char* argv[] = {program.data(), nullptr};
    ::execvp(program.c_str(), argv);
    // Reached only when execvp has failed, with errno saying why.
    std::cerr << "Could not start " << tool->name << ": " << std::strerror(errno) << '\n';
    return 126;
}

}  // namespace engine::desktop

#include "connect.hpp"

#include "engine.hpp"
#include "files.hpp"
#include "rt/process.hpp"
#include "urls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace corvanta_dudo_lib::connect {

namespace {

constexpr std::array<std::string_view, 2> kAgents = {"codex", "claude"};
constexpr std::array<std::string_view, 2> kDesktopApps = {"chatgpt", "claude-desktop"};
constexpr std::array<std::string_view, 6> kLaunchable = {"pi",       "codex",    "claude",
                                                         "opencode", "deepseek", "code-puppy"};

const std::string kUnknownTool = "unknown_tool";
const std::string kUnknownApp = "unknown_app";
const std::string kNulByte = "a text holding a NUL byte cannot be passed to the shell";

// Terminal emulators differ: some hand the window to a server and exit at once (like macOS's
// `open`), others stay in the foreground for the whole session. Waiting that long would freeze
// the window, so an opener still running after this grace period counts as having opened.
constexpr auto kOpenerGrace = std::chrono::seconds(2);

template <size_t N>
bool one_of(const std::array<std::string_view, N>& ids, std::string_view id) {
    for (auto known : ids)
        if (known == id) return true;
    return false;
}

// Only names the shell can take as a variable go into `export` lines: anything else written
// unquoted there would be read as shell syntax.
bool is_shell_name(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

shell::Result<void> export_line(std::string& script, std::string_view name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return std::unexpected(kNulByte);
    script += "export ";
    script += name;
    script += "=";
    script += shell_quote(value);
    script += "\n";
    return {};
}

// Replaced whole, and a name planted in the folder is never followed.
shell::Result<void> write_script(const std::filesystem::path& file, const std::string& script) {
    auto written = files::write_atomically(file, script, 0700);
    if (!written) return std::unexpected(rt::system_text(written.error()));
    return {};
}

// Waits for the opener on the runtime, never on the window's thread: a terminal that stays in the
// foreground would otherwise stop the window painting for the whole grace period.
rt::Task<shell::Result<void>> open_in_terminal(std::string file) {
    rt::Command cmd;
    cmd.program = std::string(kTerminalOpener);
    cmd.args = {"-e", file};
    cmd.in = rt::Stdio::Null;
    cmd.out = rt::Stdio::Inherit;
    cmd.err = rt::Stdio::Inherit;
    // A terminal that outlives the grace period is the user's session: never kill it.
    cmd.kill_on_drop = false;
    auto child = rt::Child::spawn(co_await rt::asio::this_coro::executor, cmd);
    if (!child) co_return std::unexpected(child.error());
    auto status = co_await rt::timeout(child->wait(), kOpenerGrace);
    if (!status) co_return shell::Result<void>{};  // still running: the terminal is open
    if (!*status) co_return std::unexpected(status->error());
    int st = **status;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) co_return shell::Result<void>{};
    co_return std::unexpected("open exited with " + rt::describe_status(st));
}

// The user's own runtime folder (mode 0700, so no other user can plant a file of the script's
// name there), else the temporary folder.
shell::Result<std::filesystem::path> script_folder() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return std::filesystem::path(run);
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(rt::system_text(ec.value()));
    return dir;
}

}  // namespace

rt::Task<shell::Result<shell::Json>> set_agent(std::string id, bool on) {
    if (!one_of(kAgents, id)) co_return std::unexpected(kUnknownTool);
    std::vector<std::string> args{"agent", id, on ? "on" : "off"};
    co_return co_await engine::call(std::move(args));
}

rt::Task<shell::Result<shell::Json>> set_desktop_app(std::string id, bool on, std::optional<bool> restart) {
    if (!one_of(kDesktopApps, id)) co_return std::unexpected(kUnknownApp);
    std::vector<std::string> args{"desktop-app", id, on ? "on" : "off"};
    if (restart.value_or(false)) args.push_back("--restart");
    co_return co_await engine::call(std::move(args));
}

rt::Task<shell::Result<shell::Json>> detect_tools() {
    std::vector<std::string> args{"detect"};
    co_return co_await engine::call(std::move(args));
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

shell::Result<std::string> launch_script(const std::string& tool) {
    if (!one_of(kLaunchable, tool)) return std::unexpected(kUnknownTool);
    std::string script = "#!/bin/zsh -l\nclear\n";
    if (const char* home = std::getenv("HOME"); home && urls::valid_utf8(home)) {
        if (auto r = export_line(script, "HOME", home); !r) return std::unexpected(r.error());
    }
    for (auto& [name, value] : engine::environment()) {
        if (!is_shell_name(name)) continue;
        if (auto r = export_line(script, name, value); !r) return std::unexpected(r.error());
    }
    auto path = engine::path();
    if (!path) return std::unexpected(path.error());
    auto engine_path = engine::lossy_utf8(*path);
    if (engine_path.find('\0') != std::string::npos) return std::unexpected(kNulByte);
    script += "exec " + shell_quote(engine_path) + " launch " + tool + "\n";
    return script;
}

rt::Task<shell::Result<void>> launch_tool(std::string tool) {
    auto script = launch_script(tool);
    if (!script) co_return std::unexpected(script.error());
    auto dir = script_folder();
    if (!dir) co_return std::unexpected(dir.error());
    auto file = *dir / ("corvanta-link-" + tool + ".command");
    if (auto r = write_script(file, *script); !r) co_return r;
    co_return co_await open_in_terminal(file.string());
}

}  // namespace corvanta_dudo_lib::connect

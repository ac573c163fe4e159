#include "connect.hpp"

#include "engine.hpp"
#include "shell/files.hpp"
#include "rt/process.hpp"
#include "urls.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace corvanta_dudo_lib::connect {

namespace {

constexpr std::array<std::string_view, 2> kAgents = {"codex", "claude"};
constexpr std::array<std::string_view, 2> kDesktopApps = {"chatgpt", "claude-desktop"};
constexpr std::array<std::string_view, 6> kLaunchable = {"pi",       "codex",    "claude",
                                                         "opencode", "deepseek", "code-puppy"};

const std::string kUnknownTool = "unknown_tool";
const std::string kUnknownApp = "unknown_app";
// Shells that take "-l -c" and `exec` as sh does; a login shell of another kind (csh, tcsh, nu…)
// gives way to /bin/sh, which reads ~/.profile as a login shell.
constexpr std::array<std::string_view, 11> kLoginShells = {
    "sh", "bash", "dash", "zsh", "ksh", "ksh93", "mksh", "lksh", "yash", "fish", "ash"};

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

// Terminal programs of Linux desktops, in the order they are tried, each with the arguments that
// make it run one file. Debian's x-terminal-emulator names the one the user chose.
struct Terminal {
    std::string_view program;
    std::array<std::string_view, 2> before_file;  // empty entries are left out
};
constexpr std::array<Terminal, 13> kTerminals = {{
    {"x-terminal-emulator", {"-e"}},
    {"gnome-terminal", {"--"}},
    {"konsole", {"-e"}},
    {"xfce4-terminal", {"-x"}},
    {"mate-terminal", {"-x"}},
    {"terminator", {"-x"}},
    {"alacritty", {"-e"}},
    {"kitty", {}},
    {"foot", {}},
    {"wezterm", {"start", "--"}},
    {"urxvt", {"-e"}},
    {"st", {"-e"}},
    {"xterm", {"-e"}},
}};

// The program file of `name` on PATH, or none.
std::optional<std::string> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        // An empty entry is the working folder, which is no place to pick a program from.
        if (!dir.empty()) {
            std::string file = std::string(dir) + "/" + std::string(name);
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(file.c_str(), X_OK) == 0)
                return file;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

// Waits for the opener on the runtime, never on the window's thread: a terminal that stays in the
// foreground would otherwise stop the window painting for the whole grace period.
rt::Task<shell::Result<void>> open_in_terminal(std::string file) {
    rt::Command cmd;
    for (auto& t : kTerminals) {
        auto program = find_on_path(t.program);
        if (!program) continue;
        cmd.program = *program;
        for (auto a : t.before_file)
            if (!a.empty()) cmd.args.emplace_back(a);
        break;
    }
    if (cmd.program.empty()) co_return std::unexpected(std::string(kNoTerminal));
    cmd.args.push_back(file);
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

// Where the private script folder may be made: the user's runtime folder, else the temporary
// folder.
shell::Result<std::filesystem::path> script_parent() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return std::filesystem::path(run);
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(rt::system_text(ec.value()));
    return dir;
}

// Another user who can rename entries in the parent could swap our folder for one of theirs: the
// parent must be ours or the system's, and shared only with the sticky bit set.
shell::Result<void> check_parent(const std::filesystem::path& parent) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return std::unexpected(rt::system_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(rt::system_text(ENOTDIR));
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::unexpected("the folder " + parent.string() +
                               " belongs to another user, so launch scripts are not written there");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return std::unexpected("the folder " + parent.string() +
                               " is writable by others without the sticky bit, so launch scripts "
                               "are not written there");
    return {};
}

// Still the folder mkdtemp made: ours, owner-only, not a link.
bool still_ours(const std::filesystem::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The folder of this process's own for its launch scripts, made once (mode 0700, a fresh name)
// and used for every launch after. A name another user made in advance can neither be taken
// for ours nor stop a launch.
shell::Result<std::filesystem::path> script_folder() {
    static std::mutex mu;
    static std::filesystem::path made_in, made;
    auto parent = script_parent();
    if (!parent) return std::unexpected(parent.error());
    if (auto ok = check_parent(*parent); !ok) return std::unexpected(ok.error());
    std::lock_guard lk(mu);
    if (!made.empty() && made_in == *parent && still_ours(made)) return made;
    std::string tmpl = (*parent / "corvanta-dudo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(rt::system_text(errno));
    made_in = *parent;
    made = tmpl;
    return made;
}

// Launches started lately, by tool: a burst of links for one tool opens one terminal.
struct RecentLaunches {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> started;
    std::chrono::steady_clock::duration window = kRepeatWindow;
};

RecentLaunches& recent_launches() {
    static RecentLaunches recent;
    return recent;
}

// Notes a launch of `tool` starting now; false when one started within the repeat window.
bool begin_launch(const std::string& tool, std::chrono::steady_clock::time_point now) {
    auto& r = recent_launches();
    std::lock_guard lk(r.mu);
    auto it = r.started.find(tool);
    if (it != r.started.end() && now - it->second < r.window) return false;
    r.started[tool] = now;
    return true;
}

// A launch that failed does not hold back the next try.
void forget_launch(const std::string& tool, std::chrono::steady_clock::time_point started) {
    auto& r = recent_launches();
    std::lock_guard lk(r.mu);
    if (auto it = r.started.find(tool); it != r.started.end() && it->second == started)
        r.started.erase(it);
}

// The login shell of this process's user in the account database, if it names one.
std::optional<std::string> account_shell() {
    struct passwd pw {}, *found = nullptr;
    std::array<char, 4096> buf{};
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_shell ||
        !*pw.pw_shell)
        return std::nullopt;
    return std::string(pw.pw_shell);
}

rt::Task<shell::Result<void>> write_and_open(std::string tool, std::string script) {
    auto dir = script_folder();
    if (!dir) co_return std::unexpected(dir.error());
    auto file = *dir / ("corvanta-link-" + tool + ".command");
    if (auto r = write_script(file, script); !r) co_return r;
    co_return co_await open_in_terminal(file.string());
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

std::string login_shell(const char* from_account, const char* from_environment) {
    for (const char* candidate : {from_account, from_environment}) {
        if (!candidate || *candidate != '/' || !urls::valid_utf8(candidate)) continue;
        std::string_view name(candidate);
        name.remove_prefix(name.rfind('/') + 1);
        if (!one_of(kLoginShells, name)) continue;
        struct stat st {};
        if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate, X_OK) == 0)
            return candidate;
    }
    return "/bin/sh";
}

shell::Result<std::string> launch_script(const std::string& tool) {
    if (!one_of(kLaunchable, tool)) return std::unexpected(kUnknownTool);
    // The script itself runs under /bin/sh, which every Linux has. It first runs itself again
    // through the user's login shell, so the profile that puts ~/.local/bin, npm's or nvm's
    // folders on PATH is read, and waits there: a run that fails leaves its message on screen
    // until Enter, whichever terminal shows it. The trap keeps this outer shell alive while
    // Ctrl-C goes to the tool (a caught signal, unlike an ignored one, is reset for children).
    std::string script = "#!/bin/sh\n"
                         "if [ \"$1\" != --profile-read ]; then\n"
                         "  trap : INT QUIT\n"
                         "  CORVANTA_DUDO_SCRIPT=\"$0\" ";
    auto account = account_shell();
    script += shell_quote(login_shell(account ? account->c_str() : nullptr, std::getenv("SHELL")));
    script += " -l -c 'exec /bin/sh \"$CORVANTA_DUDO_SCRIPT\" --profile-read'\n"
              "  status=$?\n"
              "  if [ \"$status\" -ne 0 ]; then\n"
              "    printf '\\n%s' " + shell_quote(kPressEnter) + "\n"
              "    read -r reply\n"
              "  fi\n"
              "  exit \"$status\"\n"
              "fi\n"
              "unset CORVANTA_DUDO_SCRIPT\n"
              "clear\n";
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
    auto now = std::chrono::steady_clock::now();
    // The terminal of the first launch is opening already.
    if (!begin_launch(tool, now)) co_return shell::Result<void>{};
    auto launched = co_await write_and_open(tool, *script);
    if (!launched) forget_launch(tool, now);
    co_return launched;
}

void set_repeat_window_for_tests(std::chrono::steady_clock::duration window) {
    auto& r = recent_launches();
    std::lock_guard lk(r.mu);
    r.window = window;
    r.started.clear();
}

}  // namespace corvanta_dudo_lib::connect

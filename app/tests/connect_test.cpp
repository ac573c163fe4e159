#include "connect.hpp"
#include "engine.hpp"
#include "support/test_app.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace conn = corvanta_dudo_lib::connect;
namespace fs = std::filesystem;
using shell::Json;
using test_support::TempHome;
using test_support::TestApp;

extern char** environ;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_program(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Removes every CORVANTALINK_ variable the test runner may have, so scripts are predictable.
void clear_corvantalink_environment() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("CORVANTALINK_")) names.emplace_back(kv.substr(0, kv.find('=')));
    }
    for (auto& n : names) unsetenv(n.c_str());
}

// A fake engine that writes its arguments, one a line, to $FAKE_ARGS and prints $FAKE_ANSWER.
class ToolSwitches : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = home_.path() / "corvantalink-engine";
        args_ = home_.path() / "args";
        write_program(engine_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_ARGS\"\n"
                               "echo progress\nprintf '%s\\n' \"$FAKE_ANSWER\"\n");
        setenv("FAKE_ARGS", args_.c_str(), 1);
        setenv("FAKE_ANSWER", R"({"status":{"id":"codex"}})", 1);
        engine::set_path_for_tests(engine_.string());
    }
    void TearDown() override {
        engine::set_path_for_tests(std::nullopt);
        unsetenv("FAKE_ARGS");
        unsetenv("FAKE_ANSWER");
    }

    TempHome home_;
    fs::path engine_, args_;
};

using EngineRun = std::function<rt::Task<shell::Result<Json>>()>;

}  // namespace

TEST_F(ToolSwitches, SwitchesAndDetectionBuildTheEngineArguments) {
    struct Case {
        std::string name;
        EngineRun run;
        std::vector<std::string> args;  // empty: no engine run
        std::string error;
    };
    const std::vector<Case> cases = {
        {"agent on", [] { return conn::set_agent("codex", true); }, {"agent", "codex", "on"}, ""},
        {"agent off", [] { return conn::set_agent("claude", false); }, {"agent", "claude", "off"}, ""},
        {"agent capitals", [] { return conn::set_agent("Codex", true); }, {}, "unknown_tool"},
        {"agent desktop id", [] { return conn::set_agent("claude-desktop", true); }, {}, "unknown_tool"},
        {"agent empty", [] { return conn::set_agent("", true); }, {}, "unknown_tool"},
        {"agent padded", [] { return conn::set_agent("codex ", true); }, {}, "unknown_tool"},
        {"app no restart", [] { return conn::set_desktop_app("chatgpt", true, std::nullopt); },
         {"desktop-app", "chatgpt", "on"}, ""},
        {"app restart false", [] { return conn::set_desktop_app("claude-desktop", false, false); },
         {"desktop-app", "claude-desktop", "off"}, ""},
        {"app restart true", [] { return conn::set_desktop_app("chatgpt", false, true); },
         {"desktop-app", "chatgpt", "off", "--restart"}, ""},
        {"app agent id", [] { return conn::set_desktop_app("claude", true, true); }, {}, "unknown_app"},
        {"app capitals", [] { return conn::set_desktop_app("ChatGPT", true, true); }, {}, "unknown_app"},
        {"detect", [] { return conn::detect_tools(); }, {"detect"}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(args_);
        auto r = rt::block_on(c.run());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->dump(), R"({"status":{"id":"codex"}})");
            EXPECT_EQ(lines_of(read_file(args_)), c.args);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_FALSE(fs::exists(args_)) << "the engine ran";
        }
    }
}

TEST_F(ToolSwitches, TheEnginesAnswerOrErrorPassesThroughWhole) {
    setenv("FAKE_ANSWER", R"({"status":{"id":"chatgpt","running":true},"note":[1,2],"a":null})", 1);
    auto r = rt::block_on(conn::set_desktop_app("chatgpt", true, std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"status":{"id":"chatgpt","running":true},"note":[1,2],"a":null})");

    setenv("FAKE_ANSWER", R"({"error":"app_running"})", 1);
    r = rt::block_on(conn::set_desktop_app("chatgpt", true, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "app_running");

    setenv("FAKE_ANSWER", R"({"error":"failed","message":"disk full"})", 1);
    r = rt::block_on(conn::detect_tools());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disk full");

    engine::set_path_for_tests((home_.path() / "missing-engine").string());
    r = rt::block_on(conn::set_agent("codex", true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "engine: " + rt::system_text(ENOENT));
}

TEST(ShellQuote, EnclosesInApostrophesAndEscapesThem) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"''", "''\\'''\\'''"},
        {"a b$(x)`y`\\n\n", "'a b$(x)`y`\\n\n'"},
    };
    for (auto& c : cases) EXPECT_EQ(conn::shell_quote(c.in), c.out) << c.in;
}

// The form that matters is what a shell reads back: a few hundred generated texts, quoted, are
// read by sh and bash and must come back byte for byte.
TEST(ShellQuote, RealShellsReadBackTheOriginalText) {
    const std::vector<std::string> pieces = {
        "'", "''", "\"", " ", "  ", "\t", "\n", "\r\n", "\\", "\\'", "$(touch pwned)", "`id`", "${HOME}",
        "$HOME", "$'x'", "!", "!!", "*", "?", "[a]", "~", "#", ";", "&", "|", "<", ">", "(", ")", "{", "}",
        "%", "=", "-e", "--", "\x01", "\x1b[31m", "\x7f", "\xC3\xA9", "\xE2\x80\xAE", "\xF0\x9F\x98\x80",
        "abc", "0", "\\0", "\\x41"};
    std::mt19937 rng(7);
    std::vector<std::string> texts = {"", "'", "it's"};
    while (texts.size() < 300) {
        std::string t;
        int n = static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
        texts.push_back(t);
    }
    TempHome home;
    std::string script;
    for (auto& t : texts) script += "v=" + conn::shell_quote(t) + "\nprintf '%s\\0' \"$v\"\n";
    auto file = home.path() / "quoted.sh";
    std::ofstream(file, std::ios::binary) << script;
    for (std::string shell : {"sh", "bash"}) {
        SCOPED_TRACE(shell);
        auto out_file = home.path() / "out";
        std::string cmd = "cd " + home.path().string() + " && " + shell + " " + file.string() + " > " +
                          out_file.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_FALSE(fs::exists(home.path() / "pwned"));
        auto out = read_file(out_file);
        std::vector<std::string> back;
        for (size_t from = 0; from < out.size();) {
            size_t nul = out.find('\0', from);
            back.push_back(out.substr(from, nul - from));
            from = nul + 1;
        }
        ASSERT_EQ(back.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(back[i], texts[i]) << i;
    }
}

// What the script does once the profile is read and the window cleared: its exports and exec.
std::string after_clear(const std::string& script) {
    auto at = script.find("\nclear\n");
    return at == std::string::npos ? script : script.substr(at + 7);
}

// Runs the launch to its end from the test's thread.
shell::Result<void> launch(const std::string& tool) {
    return rt::block_on(conn::launch_tool(tool));
}

class TerminalLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        clear_corvantalink_environment();
        if (const char* run = std::getenv("XDG_RUNTIME_DIR")) old_runtime_dir_ = run;
        unsetenv("XDG_RUNTIME_DIR");
        setenv("VESKO_WEB_URL", "http://127.0.0.1:4000/", 1);
        setenv("VESKO_GATEWAY_URL", "http://127.0.0.1:4001", 1);
        bin_ = home_.path() / "bin";
        fs::create_directories(bin_);
        tmp_ = home_.path() / "tmp";
        fs::create_directories(tmp_);
        setenv("TMPDIR", tmp_.c_str(), 1);
        old_path_ = std::getenv("PATH");
        setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        engine::set_path_for_tests("/opt/Corvanta Dudo/it's/corvantalink-engine");
        // Each test's launches open their terminal whatever came before, unless it says otherwise.
        conn::set_repeat_window_for_tests(std::chrono::seconds(0));
    }
    void TearDown() override {
        conn::set_repeat_window_for_tests(conn::kRepeatWindow);
        engine::set_path_for_tests(std::nullopt);
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("VESKO_WEB_URL");
        unsetenv("VESKO_GATEWAY_URL");
        if (old_runtime_dir_)
            setenv("XDG_RUNTIME_DIR", old_runtime_dir_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        clear_corvantalink_environment();
    }
    // A stand-in terminal: records its arguments and a copy of the script it was given, then
    // runs `body`.
    void fake_terminal(const std::string& body) {
        write_program(bin_ / "x-terminal-emulator",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (home_.path() / "terminal-args").string() +
                          "\ncp \"$2\" " + (home_.path() / "seen-script").string() + "\n" + body + "\n");
    }
    // The folder the launches of this process made for their scripts under `parent`, if any.
    static std::optional<fs::path> script_folder(const fs::path& parent) {
        std::optional<fs::path> found;
        for (auto& e : fs::directory_iterator(parent))
            if (e.path().filename().string().starts_with("corvanta-dudo-")) {
                EXPECT_FALSE(found) << "a second script folder " << e.path();
                found = e.path();
            }
        return found;
    }
    fs::path script_file(const std::string& tool) const {
        auto dir = script_folder(tmp_);
        return dir.value_or(tmp_ / "none") / ("corvanta-link-" + tool + ".command");
    }
    // How many times a terminal was started, when the terminal counts its starts.
    size_t terminal_starts() const { return lines_of(read_file(home_.path() / "starts")).size(); }
    std::string count_start() const { return "echo . >> " + (home_.path() / "starts").string(); }

    TempHome home_;
    fs::path bin_, tmp_;
    std::string old_path_;
    std::optional<std::string> old_runtime_dir_;
};

// The user's runtime folder when there is one, so another user cannot plant the script's name.
TEST_F(TerminalLaunch, ScriptGoesToTheRuntimeFolderWhenThereIsOne) {
    fake_terminal("exit 0");
    auto run = home_.path() / "run";
    fs::create_directories(run);
    // Written with a trailing "/", it is still one folder for every launch.
    setenv("XDG_RUNTIME_DIR", (run.string() + "/").c_str(), 1);
    ASSERT_TRUE(launch("codex"));
    ASSERT_TRUE(launch("pi"));
    auto dir = script_folder(run);
    ASSERT_TRUE(dir);
    EXPECT_EQ(lines_of(read_file(home_.path() / "terminal-args")),
              (std::vector<std::string>{"-e", (*dir / "corvanta-link-pi.command").string()}));
    EXPECT_TRUE(fs::is_empty(tmp_));

    // A relative or empty value is no folder of ours: the temporary folder again.
    for (const char* odd : {"", "run"}) {
        SCOPED_TRACE(odd);
        setenv("XDG_RUNTIME_DIR", odd, 1);
        ASSERT_TRUE(launch("pi"));
        EXPECT_TRUE(fs::exists(script_file("pi")));
        fs::remove(script_file("pi"));
    }
}

TEST_F(TerminalLaunch, ScriptExportsHomeAndTheEngineEnvironmentThenExecsTheEngine) {
    setenv("CORVANTALINK_NOTE", "it's", 1);
    setenv("CORVANTALINK_EMPTY", "", 1);
    setenv("CORVANTALINK_WEB_URL", "http://ignored", 1);
    auto script = conn::launch_script("code-puppy");
    ASSERT_TRUE(script) << script.error();
    EXPECT_TRUE(script->starts_with("#!/bin/sh\n")) << *script;
    EXPECT_EQ(after_clear(*script),
                       "export HOME='" + home_.path().string() + "'\n"
                       "export CORVANTALINK_NOTE='it'\\''s'\n"
                       "export CORVANTALINK_EMPTY=''\n"
                       "export CORVANTALINK_WEB_URL='http://127.0.0.1:4000'\n"
                       "export CORVANTALINK_GATEWAY_URL='http://127.0.0.1:4001'\n"
                       "exec '/opt/Corvanta Dudo/it'\\''s/corvantalink-engine' launch code-puppy\n");
}

TEST_F(TerminalLaunch, ScriptEdgeCases) {
    {
        SCOPED_TRACE("no HOME, no variables of our own");
        std::string home = std::getenv("HOME");
        unsetenv("HOME");
        auto script = conn::launch_script("pi");
        setenv("HOME", home.c_str(), 1);
        ASSERT_TRUE(script);
        EXPECT_EQ(after_clear(*script),
                           "export CORVANTALINK_WEB_URL='http://127.0.0.1:4000'\n"
                           "export CORVANTALINK_GATEWAY_URL='http://127.0.0.1:4001'\n"
                           "exec '/opt/Corvanta Dudo/it'\\''s/corvantalink-engine' launch pi\n");
    }
    {
        SCOPED_TRACE("a HOME that is not UTF-8 is left out");
        std::string home = std::getenv("HOME");
        setenv("HOME", "/home/\xff", 1);
        auto script = conn::launch_script("pi");
        setenv("HOME", home.c_str(), 1);
        ASSERT_TRUE(script);
        EXPECT_EQ(script->find("export HOME"), std::string::npos);
    }
    {
        SCOPED_TRACE("a name the shell would read as syntax is left out");
        setenv("CORVANTALINK_X;touch pwned;Y", "1", 1);
        setenv("CORVANTALINK_OK_2", "2", 1);
        auto script = conn::launch_script("pi");
        unsetenv("CORVANTALINK_X;touch pwned;Y");
        unsetenv("CORVANTALINK_OK_2");
        ASSERT_TRUE(script);
        EXPECT_EQ(script->find("touch"), std::string::npos);
        EXPECT_NE(script->find("export CORVANTALINK_OK_2='2'\n"), std::string::npos);
    }
    {
        SCOPED_TRACE("an engine path that is not UTF-8 is written with U+FFFD");
        engine::set_path_for_tests("/opt/\xff/corvantalink-engine");
        auto script = conn::launch_script("pi");
        ASSERT_TRUE(script);
        EXPECT_TRUE(script->ends_with("exec '/opt/\xEF\xBF\xBD/corvantalink-engine' launch pi\n"));
    }
    {
        SCOPED_TRACE("a NUL byte cannot reach the shell");
        engine::set_path_for_tests(std::string("/opt/a\0b/corvantalink-engine", 29));
        auto script = conn::launch_script("pi");
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error(), "a text holding a NUL byte cannot be passed to the shell");
        EXPECT_FALSE(launch("pi"));
        EXPECT_FALSE(fs::exists(script_file("pi")));
    }
}

TEST_F(TerminalLaunch, WritesTheScriptAndOpensItInATerminal) {
    fake_terminal("exit 0");
    for (std::string tool : {"pi", "codex", "claude", "opencode", "deepseek", "code-puppy"}) {
        SCOPED_TRACE(tool);
        auto r = launch(tool);
        ASSERT_TRUE(r) << r.error();
        auto file = script_file(tool);
        EXPECT_EQ(lines_of(read_file(home_.path() / "terminal-args")),
                  (std::vector<std::string>{"-e", file.string()}));
        EXPECT_EQ(read_file(file), conn::launch_script(tool).value());
        EXPECT_EQ(read_file(home_.path() / "seen-script"), read_file(file));
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // One folder of the program's own, owner-only, with six files and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
    auto dir = script_folder(tmp_).value();
    EXPECT_EQ(fs::symlink_status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
}

// Names planted in the shared folder, by the user or by someone else, are neither used nor
// followed, and stop no launch: the script goes to a fresh owner-only folder of the program's own.
TEST_F(TerminalLaunch, PlantedNamesAreNeverUsedAndRelaunchReplacesTheFile) {
    fake_terminal("exit 0");
    auto victim = home_.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, tmp_ / "corvanta-link-codex.command");
    std::ofstream(tmp_ / "corvanta-link-pi.command") << "planted";
    fs::permissions(tmp_ / "corvanta-link-pi.command", fs::perms::owner_read);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((tmp_ / "corvanta-link-pi.command").c_str(), 65534, 65534), 0);
    }
    fs::create_directory(tmp_ / "corvanta-dudo-XXXXXX");
    for (std::string tool : {"codex", "pi"}) {
        SCOPED_TRACE(tool);
        auto r = launch(tool);
        ASSERT_TRUE(r) << r.error();
        auto args = lines_of(read_file(home_.path() / "terminal-args"));
        ASSERT_EQ(args.size(), 2u);
        fs::path given = args[1];
        EXPECT_NE(given.parent_path(), tmp_);
        EXPECT_EQ(given.parent_path().parent_path(), tmp_);
        EXPECT_EQ(read_file(given), conn::launch_script(tool).value());
        struct stat st {};
        ASSERT_EQ(::lstat(given.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(tmp_ / "corvanta-link-pi.command"), "planted");
    EXPECT_TRUE(fs::is_empty(tmp_ / "corvanta-dudo-XXXXXX"));

    setenv("CORVANTALINK_ROUND", "2", 1);
    ASSERT_TRUE(launch("codex"));
    auto file = fs::path(lines_of(read_file(home_.path() / "terminal-args"))[1]);
    EXPECT_NE(read_file(file).find("export CORVANTALINK_ROUND='2'\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);

    // A folder of ours that was removed, or swapped for a link, is made afresh.
    fs::remove_all(file.parent_path());
    fs::create_directory_symlink(home_.path(), file.parent_path());
    ASSERT_TRUE(launch("codex"));
    auto again = fs::path(lines_of(read_file(home_.path() / "terminal-args"))[1]);
    EXPECT_NE(again.parent_path(), file.parent_path());
    EXPECT_FALSE(fs::exists(home_.path() / "corvanta-link-codex.command"));
}

// A shared parent where another user could rename our folder away and put theirs in its place is
// refused, with the reason; nothing is written and no terminal starts.
TEST_F(TerminalLaunch, RefusesAParentOthersCouldSwapTheFolderIn) {
    fake_terminal("exit 0");
    struct Case {
        fs::perms perms;
        bool other_owner;
        std::string error;  // empty: the launch goes ahead
    };
    const Case cases[] = {
        {fs::perms::all, false, "is writable by others without the sticky bit"},
        {fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec, false,
         "is writable by others without the sticky bit"},
        {fs::perms::all | fs::perms::sticky_bit, false, ""},
        {fs::perms::owner_all, false, ""},
        {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec,
         true, "belongs to another user"},
    };
    int n = 0;
    for (auto& c : cases) {
        if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
        auto parent = home_.path() / ("shared" + std::to_string(n++));
        SCOPED_TRACE(parent.string());
        fs::create_directory(parent);
        fs::permissions(parent, c.perms);
        if (c.other_owner) {
            ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
        }
        setenv("TMPDIR", parent.c_str(), 1);
        fs::remove(home_.path() / "terminal-args");
        auto r = launch("opencode");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_TRUE(fs::exists(home_.path() / "terminal-args"));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the folder " + parent.string() + " " + c.error +
                                 ", so launch scripts are not written there");
        EXPECT_TRUE(fs::is_empty(parent));
        EXPECT_FALSE(fs::exists(home_.path() / "terminal-args"));
    }
}

TEST_F(TerminalLaunch, RejectsToolsItCannotLaunchWithoutWritingAnything) {
    fake_terminal("exit 0");
    for (std::string tool : {"chatgpt", "claude-desktop", "Codex", "", "../x", "codex/"}) {
        auto r = launch(tool);
        ASSERT_FALSE(r) << tool;
        EXPECT_EQ(r.error(), "unknown_tool");
    }
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_FALSE(fs::exists(home_.path() / "terminal-args"));
}

TEST_F(TerminalLaunch, ReportsHowTheTerminalOpenerFailed) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"exit 1", "open exited with exit status: 1"},
        {"exit 42", "open exited with exit status: 42"},
        {"kill -KILL $$", "open exited with signal: 9 (SIGKILL)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake_terminal(c.body);
        auto r = launch("opencode");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(fs::exists(script_file("opencode"))) << "the script stays";
    }
    // No terminal program at all: said so in words.
    fs::remove(bin_ / "x-terminal-emulator");
    setenv("PATH", bin_.c_str(), 1);
    auto r = launch("opencode");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), conn::kNoTerminal);
    EXPECT_NE(r.error().find("no terminal program was found"), std::string::npos);

    setenv("TMPDIR", (home_.path() / "no-such-folder").c_str(), 1);
    r = launch("opencode");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rt::system_text(ENOENT));
}

// Without Debian's x-terminal-emulator, the terminal of the desktop is found and given the file
// its own way; the first one found wins.
TEST_F(TerminalLaunch, FindsTheTerminalOfTheDesktopWithoutXTerminalEmulator) {
    struct Case {
        std::vector<std::string> installed;  // in bin_, the only folder on PATH
        std::string used;
        std::vector<std::string> before_file;
    };
    const Case cases[] = {
        {{"gnome-terminal"}, "gnome-terminal", {"--"}},
        {{"konsole"}, "konsole", {"-e"}},
        {{"xfce4-terminal"}, "xfce4-terminal", {"-x"}},
        {{"mate-terminal"}, "mate-terminal", {"-x"}},
        {{"kitty"}, "kitty", {}},
        {{"wezterm"}, "wezterm", {"start", "--"}},
        {{"xterm"}, "xterm", {"-e"}},
        {{"xterm", "konsole", "gnome-terminal"}, "gnome-terminal", {"--"}},
        {{"xterm", "x-terminal-emulator"}, "x-terminal-emulator", {"-e"}},
    };
    setenv("PATH", bin_.c_str(), 1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.used);
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        for (auto& name : c.installed)
            write_program(bin_ / name, "#!/bin/sh\necho " + name + " > " + (home_.path() / "used").string() +
                                           "\nprintf '%s\\n' \"$@\" > " +
                                           (home_.path() / "terminal-args").string() + "\n");
        auto r = launch("codex");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(home_.path() / "used"), c.used + "\n");
        auto expected = c.before_file;
        expected.push_back(script_file("codex").string());
        EXPECT_EQ(lines_of(read_file(home_.path() / "terminal-args")), expected);
    }

    // A file of the name that cannot be run is not a terminal; a failing terminal keeps the
    // error form of a failed opener.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    std::ofstream(bin_ / "x-terminal-emulator") << "#!/bin/sh\n";
    fs::create_directory(bin_ / "konsole");
    write_program(bin_ / "xterm", "#!/bin/sh\nexit 3\n");
    auto r = launch("codex");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open exited with exit status: 3");
}

// A burst of launches of one tool opens one terminal; other tools still open theirs, and a launch
// that failed does not hold back the next try.
TEST_F(TerminalLaunch, RepeatsWithinAFewSecondsOpenNoFurtherTerminal) {
    conn::set_repeat_window_for_tests(conn::kRepeatWindow);
    fake_terminal(count_start());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(launch("codex"));
    EXPECT_EQ(terminal_starts(), 1u);
    ASSERT_TRUE(launch("pi"));
    EXPECT_EQ(terminal_starts(), 2u);

    fake_terminal(count_start() + "\nexit 1");
    EXPECT_FALSE(launch("claude"));
    fake_terminal(count_start());
    EXPECT_TRUE(launch("claude"));
    EXPECT_EQ(terminal_starts(), 4u);

    // Once the window has passed, the tool opens again.
    conn::set_repeat_window_for_tests(std::chrono::milliseconds(200));
    ASSERT_TRUE(launch("codex"));
    ASSERT_TRUE(launch("codex"));
    EXPECT_EQ(terminal_starts(), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(launch("codex"));
    EXPECT_EQ(terminal_starts(), 6u);
}

// A burst of links handed to the running program, with a page that does what the real one does
// on every "harness-link" (take the id, launch it): one terminal per tool, and only a few events
// wait for a page that does not answer.
TEST_F(TerminalLaunch, ABurstOfLinksOpensOneTerminalPerTool) {
    conn::set_repeat_window_for_tests(conn::kRepeatWindow);
    fake_terminal(count_start());
    TestApp app;
    auto links_sent = [&] {
        size_t n = 0;
        for (auto& e : app.harness->emits()) n += e.event == "harness-link";
        return n;
    };

    // Nobody answers: the events that wait for the page stay few.
    for (int i = 0; i < 200; ++i) app.harness->open_urls({"corvantalink://launch/deepseek"});
    app.harness->drain();
    EXPECT_LE(links_sent(), 4u);
    EXPECT_GE(links_sent(), 1u);

    // The page answers every event it is sent, while the burst goes on.
    std::atomic<bool> done{false};
    std::vector<std::future<std::pair<bool, Json>>> launches;
    std::set<std::string> tools;
    std::thread page([&] {
        size_t seen = 0;
        while (!done || seen < links_sent()) {
            if (seen == links_sent()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++seen;
            auto [ok, id] = app.call("take_pending_dudo");
            if (!ok || !id.is_string()) continue;
            tools.insert(id.get<std::string>());
            launches.push_back(app.harness->call("launch_tool", {{"tool", id}}));
        }
    });
    for (int i = 0; i < 1000; ++i)
        app.harness->open_urls({i % 2 ? "corvantalink://launch/codex" : "corvantalink://launch/pi"});
    app.harness->drain();
    done = true;
    page.join();
    for (auto& l : launches) EXPECT_EQ(l.get(), std::pair(true, Json())) << "a launch failed";
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(terminal_starts(), tools.size()) << launches.size() << " launches";
}

// A terminal that stays in the foreground for its whole session counts as opened once it has
// outlived the grace period; it is left running.
TEST_F(TerminalLaunch, ATerminalThatKeepsRunningCountsAsOpened) {
    auto pid_file = home_.path() / "terminal-pid";
    fake_terminal("echo $$ > " + pid_file.string() + "\nexec sleep 60");
    ASSERT_TRUE(launch("deepseek"));
    pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_EQ(::kill(pid, 0), 0) << "the terminal was killed";
    ::kill(pid, SIGKILL);
}

// The window's thread serves other commands while the opener still runs: the launch answers only
// after the grace period, and everything asked in the meantime is answered first.
TEST_F(TerminalLaunch, ALaunchKeepsTheWindowServingWhileTheOpenerRuns) {
    auto pid_file = home_.path() / "terminal-pid";
    fake_terminal("echo $$ > " + pid_file.string() + "\nexec sleep 60");
    TestApp app;
    auto launched = app.harness->call("launch_tool", {{"tool", "pi"}});
    // The opener has started, so the launch is under way.
    for (int i = 0; i < 200 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(app.call("app_config").first);
        EXPECT_EQ(launched.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before the grace period";
    }
    ASSERT_EQ(launched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(launched.get(), std::pair(true, shell::Json()));
    ::kill(std::stoi(read_file(pid_file)), SIGKILL);
}

// The script as the terminal runs it: through the user's login shell it ends up running the
// engine with the tool id, the exported variables and HOME.
TEST_F(TerminalLaunch, TheScriptRunsTheEngineWithItsEnvironment) {
    auto engine = home_.path() / "engine dir" / "corvantalink-engine";
    fs::create_directories(engine.parent_path());
    auto seen = home_.path() / "engine-saw";
    write_program(engine, "#!/bin/sh\n{ printf '%s\\n' \"$@\"; printf '%s\\n' \"$HOME\" "
                          "\"$CORVANTALINK_NOTE\" \"$CORVANTALINK_WEB_URL\" \"$CORVANTALINK_GATEWAY_URL\"; } > '" +
                              seen.string() + "'\n");
    engine::set_path_for_tests(engine.string());
    setenv("CORVANTALINK_NOTE", "it's $(touch pwned) `x`", 1);
    // The stand-in terminal runs the script the way a terminal would, without a terminal type.
    fake_terminal("env -u TERM \"$2\" >/dev/null 2>&1");
    ASSERT_TRUE(launch("claude"));
    EXPECT_EQ(lines_of(read_file(seen)),
              (std::vector<std::string>{"launch", "claude", home_.path().string(), "it's $(touch pwned) `x`",
                                        "http://127.0.0.1:4000", "http://127.0.0.1:4001"}));
    EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
}

namespace {

// The launch script run as a terminal runs it: in a process group of its own, its input a pipe the
// test types into, its output in a file.
class ScriptRun {
public:
    ScriptRun(const fs::path& script, const fs::path& out) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        std::string file = script.string(), out_s = out.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            struct rlimit no_core {};  // a tool ended by Ctrl-\ leaves no core file behind
            ::setrlimit(RLIMIT_CORE, &no_core);
            // As a terminal starts its program: a runner started in the background ignores these.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGQUIT, SIG_DFL);
            int o = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], 0);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::execl(file.c_str(), file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(in[0]);
        in_ = in[1];
    }
    ~ScriptRun() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    void type(const std::string& text) { EXPECT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
    void signal(int sig) { ::kill(-pid_, sig); }
    bool exited_within(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            exited_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
            if (exited_ || std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exited_;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

}  // namespace

// The profile of the user's login shell is read first (where ~/.local/bin and npm's folder reach
// PATH); a run that ends well closes the window, one that fails waits for Enter with its message
// on screen, and Ctrl-C reaches the tool without ending the script that holds the window.
TEST_F(TerminalLaunch, TheScriptReadsTheProfileAndKeepsAFailedRunOnScreen) {
    auto tools = home_.path() / "profile tools";
    fs::create_directories(tools);
    write_program(tools / "sometool", "#!/bin/sh\n");
    // Whichever of the usual shells the test account logs in with reads one of these.
    const std::string add = "PATH='" + tools.string() + "':\"$PATH\"; export PATH\n";
    std::ofstream(home_.path() / ".profile") << add;
    std::ofstream(home_.path() / ".zprofile") << add;
    fs::create_directories(home_.path() / ".config/fish");
    std::ofstream(home_.path() / ".config/fish/config.fish") << "set -gx PATH '" << tools.string() << "' $PATH\n";

    auto engine = home_.path() / "corvantalink-engine";
    engine::set_path_for_tests(engine.string());
    auto saw = home_.path() / "engine-saw";
    auto ready = home_.path() / "engine-ready";
    auto out = home_.path() / "terminal-out";
    struct Case {
        std::string name;
        std::string engine;  // the body of the stand-in engine
        int interrupt;       // a signal the terminal sends its foreground group once the engine runs
        int exit_code;
        bool waits_for_enter;
        std::string saw;
    };
    const Case cases[] = {
        {"a tool the profile puts on PATH", "command -v sometool > '" + saw.string() +
             "'\necho \"${CORVANTA_DUDO_SCRIPT-unset}\" >> '" + saw.string() + "'\n",
         0, 0, false, (tools / "sometool").string() + "\nunset\n"},
        {"a tool that is not installed",
         "echo 'Pi is not installed on this computer.' >&2\necho ran > '" + saw.string() + "'\nexit 127\n", 0, 127,
         true, "ran\n"},
        {"Ctrl-C while the tool runs",
         "trap 'echo interrupted > \"" + saw.string() + "\"; exit 0' INT\ntouch '" + ready.string() +
             "'\nwhile :; do sleep 0.05; done\n",
         SIGINT, 0, false, "interrupted\n"},
        {"a tool ended by Ctrl-\\", "touch '" + ready.string() + "'\necho ran > '" + saw.string() + "'\nexec sleep 60\n",
         SIGQUIT, 128 + SIGQUIT, true, "ran\n"},
    };
    fake_terminal("exit 0");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(saw);
        fs::remove(ready);
        write_program(engine, "#!/bin/sh\n" + c.engine);
        ASSERT_TRUE(launch("pi"));
        ScriptRun run(script_file("pi"), out);
        if (c.interrupt) {
            ASSERT_TRUE(wait_for_file(ready)) << read_file(out);
            run.signal(c.interrupt);
        }
        if (c.waits_for_enter) {
            for (int i = 0; i < 2000 && read_file(out).find(conn::kPressEnter) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_NE(read_file(out).find(conn::kPressEnter), std::string::npos) << read_file(out);
            // Only the read for Enter is left: the window stays until the user answers.
            EXPECT_FALSE(run.exited_within(std::chrono::milliseconds(300))) << read_file(out);
            run.type("\n");
        }
        ASSERT_TRUE(run.exited_within(std::chrono::seconds(20))) << read_file(out);
        ASSERT_TRUE(WIFEXITED(run.status())) << "ended by signal " << WTERMSIG(run.status());
        EXPECT_EQ(WEXITSTATUS(run.status()), c.exit_code);
        EXPECT_EQ(read_file(saw), c.saw);
        if (!c.waits_for_enter) {
            EXPECT_EQ(read_file(out).find(conn::kPressEnter), std::string::npos) << read_file(out);
        }
    }
}

// The profile is read with the account's login shell when it is one that reads sh's way, else
// with /bin/sh: a shell that is missing (zsh on a stock desktop), cannot be run, is of another
// kind or is no shell at all is passed over.
TEST(LoginShell, PicksAShellThatIsThereAndReadsShSyntax) {
    TempHome home;
    auto dir = home.path() / "shells";
    fs::create_directories(dir);
    for (std::string name : {"bash", "fish", "tcsh", "nologin"}) write_program(dir / name, "#!/bin/sh\n");
    std::ofstream(dir / "zsh") << "#!/bin/sh\n";  // hidden: not executable
    fs::create_directories(dir / "folder" / "bash");
    auto at = [&](const std::string& name) { return (dir / name).string(); };
    struct Case {
        std::optional<std::string> account, environment;
        std::string chosen;
    };
    const Case cases[] = {
        {at("bash"), at("fish"), at("bash")},
        {at("fish"), std::nullopt, at("fish")},
        {at("zsh"), at("bash"), at("bash")},
        {(dir / "none" / "zsh").string(), std::nullopt, "/bin/sh"},
        {at("tcsh"), at("bash"), at("bash")},
        {at("tcsh"), std::nullopt, "/bin/sh"},
        {at("nologin"), std::nullopt, "/bin/sh"},
        {"bash", "", "/bin/sh"},
        {std::nullopt, std::nullopt, "/bin/sh"},
        {(dir / "folder" / "bash").string(), std::nullopt, "/bin/sh"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.account.value_or("(none)") + " / " + c.environment.value_or("(none)"));
        EXPECT_EQ(conn::login_shell(c.account ? c.account->c_str() : nullptr,
                                    c.environment ? c.environment->c_str() : nullptr),
                  c.chosen);
    }
}

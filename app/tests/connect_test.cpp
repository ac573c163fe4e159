#include "connect.hpp"
#include "engine.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <random>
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
// read by sh and zsh and must come back byte for byte.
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
    for (std::string shell : {"sh", "zsh -f"}) {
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
    }
    void TearDown() override {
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
    fs::path script_file(const std::string& tool) const {
        return tmp_ / ("corvanta-link-" + tool + ".command");
    }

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
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ASSERT_TRUE(launch("pi"));
    EXPECT_EQ(lines_of(read_file(home_.path() / "terminal-args")),
              (std::vector<std::string>{"-e", (run / "corvanta-link-pi.command").string()}));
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
    EXPECT_EQ(*script, "#!/bin/zsh -l\nclear\n"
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
        EXPECT_EQ(*script, "#!/bin/zsh -l\nclear\n"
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
    // Six tools, six files, nothing else left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 6);
}

TEST_F(TerminalLaunch, RelaunchReplacesTheFileAndNeverFollowsAPlantedLink) {
    fake_terminal("exit 0");
    auto victim = home_.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, script_file("codex"));
    ASSERT_TRUE(launch("codex"));
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(script_file("codex")));

    setenv("CORVANTALINK_ROUND", "2", 1);
    ASSERT_TRUE(launch("codex"));
    EXPECT_NE(read_file(script_file("codex")).find("export CORVANTALINK_ROUND='2'\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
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
    fs::remove(bin_ / "x-terminal-emulator");
    setenv("PATH", bin_.c_str(), 1);
    auto r = launch("opencode");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rt::system_text(ENOENT));

    setenv("TMPDIR", (home_.path() / "no-such-folder").c_str(), 1);
    r = launch("opencode");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rt::system_text(ENOENT));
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

// The script as the terminal runs it: a login zsh that ends up running the engine with the
// tool id, the exported variables and HOME.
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

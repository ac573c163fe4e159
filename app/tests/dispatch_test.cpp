/*
 * Tests the command dispatcher through a TestApp, each test with its own TempHome made before the
 * app. The tests cover exact matching of command names, the answer of each command or the error it
 * gives, and that the dispatcher keeps answering after it rejects a call. They also check that a
 * tray summary is stored in the shared TrayState under its mutex and that a pending link is handed
 * out once. The last test checks the URL opener against an xdg-open script placed first on PATH,
 * which records every URL it receives.
 */
#include "dispatch.hpp"
#include "links.hpp"
#include "support/test_app.hpp"
#include "tray/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using shell::Json;
using test_support::TempHome;
using test_support::TestApp;

// Only the listed names may match; the misses differ by case, by a space, by one byte, by an extra
// trailing byte or by being empty, and no handled name is 13 bytes long, so "abcdefghijklm" fails
// at the length comparison alone.
TEST(CommandNames, MatchExactlyByLengthThenBytes) {
    const char* handled[] = {"sign_in",        "restore_session",   "sign_out",        "api_get",
                             "set_agent",      "set_desktop_app",   "detect_tools",    "launch_tool",
                             "cancel_sign_in", "app_config",        "update_tray",     "menu_bar_visible",
                             "set_menu_bar_visible", "take_pending_dudo"};
    for (auto n : handled) EXPECT_TRUE(match_command(n)) << n;
    const char* not_handled[] = {"Sign_in",   "sign_in ",      " sign_in",      "sign_ix",
                                 "signin",    "",              "abcdefghijklm",
                                 "app_configx", "set_menu_bar_visiblee", "SIGN_OUT", "plugin:app|version"};
    for (auto n : not_handled) EXPECT_FALSE(match_command(n)) << n;
    // The explicit length keeps the trailing NUL byte, so the view is 8 bytes; it must not match
    // the 7-byte "sign_in" even though it reads the same as a C string.
    EXPECT_FALSE(match_command(std::string_view("sign_in\0", 8)));
}

TEST(Dispatcher, AppConfigAnswersTheCompactWebUrl) {
    TempHome home;
    setenv("VESKO_WEB_URL", "http://127.0.0.1:9/base//", 1);
    TestApp app;
    auto [ok, value] = app.call("app_config");
    // The variable is unset before the asserts, because a failing ASSERT returns early and would
    // leave it set for later tests.
    unsetenv("VESKO_WEB_URL");
    ASSERT_TRUE(ok);
    // dump() gives compact JSON with no spaces, so the expected text is compared byte for byte.
    EXPECT_EQ(value.dump(), R"({"webUrl":"http://127.0.0.1:9/base"})");
}

TEST(Dispatcher, RejectsUnknownCommandsAndBadArgumentsAndKeepsServing) {
    TempHome home;
    TestApp app;
    struct Case {
        std::string command;
        Json args;
        std::string error_part;
    };
    // The cases are unknown names (matched case-sensitively), arguments that are an array or a
    // string instead of an object, missing or wrongly typed fields, and plugin commands outside
    // the allowed set.
    const Case cases[] = {
        {"Sign_in", Json::object(), "not found"},
        {"no_such_command", Json::object(), "not found"},
        {"app_config", Json::array(), "expected an object"},
        {"take_pending_dudo", "text", "expected an object"},
        {"sign_in", Json::object(), "onPending"},
        {"sign_in", {{"onPending", "not a channel"}}, "onPending"},
        {"api_get", {{"path", 5}}, "path"},
        {"set_agent", {{"id", "codex"}}, "on"},
        {"set_desktop_app", {{"id", "chatgpt"}, {"on", true}, {"restart", "yes"}}, "restart"},
        {"launch_tool", Json::object(), "tool"},
        {"update_tray", {{"summary", {{"budget", nullptr}}}}, "summary"},
        {"plugin:process|exit", Json::object(), "not allowed"},
        {"plugin:window|close", Json::object(), "not allowed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto [ok, value] = app.call(c.command, c.args);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(value.is_string());
        EXPECT_NE(value.get<std::string>().find(c.error_part), std::string::npos) << value;
        // After each rejection, app_config must still succeed, which shows that a bad call does
        // not stop the dispatcher.
        EXPECT_TRUE(app.call("app_config").first) << "stopped serving";
    }
}

TEST(Dispatcher, UpdateTrayStoresTheSummary) {
    TempHome home;
    TestApp app;
    Json summary = {{"budget", nullptr},
                    {"switches", Json::array({{{"id", "codex"}, {"name", "Codex"}, {"installed", true},
                                               {"enabled", false}}})}};
    EXPECT_EQ(app.call("update_tray", {{"summary", summary}}), std::pair(true, Json()));
    // The lock guard holds the state's mutex until the end of the test, so the summary is read
    // while no other thread is writing it.
    auto& st = app.handle().state<TrayState>();
    std::lock_guard lk(st.mu);
    ASSERT_TRUE(st.summary);
    ASSERT_EQ(st.summary->switches.size(), 1u);
    EXPECT_EQ(st.summary->switches[0].name, "Codex");
    // A budget sent as JSON null is stored as an empty value.
    EXPECT_FALSE(st.summary->budget);
}

TEST(Dispatcher, PendingLinkIsTakenOnce) {
    TempHome home;
    TestApp app;
    app.harness->open_urls({"corvantalink://launch/codex"});
    // The first take returns the tool named in the opened link and clears it, so the second take
    // answers null.
    EXPECT_EQ(app.call("take_pending_dudo").second, "codex");
    EXPECT_EQ(app.call("take_pending_dudo").second, Json());
}

TEST(Dispatcher, CancelSignInWithNothingRunningAnswersNull) {
    TempHome home;
    TestApp app;
    EXPECT_EQ(app.call("cancel_sign_in"), std::pair(true, Json()));
}

// The page's opener hands xdg-open only text it checked: xdg-open is a dash script whose `echo`
// reads backslash sequences, so a URL holding one, or a control character, is refused before its
// scope is even looked at.
TEST(Dispatcher, OpenerRefusesUrlsThatXdgOpenWouldReadDifferently) {
    TempHome home;
    namespace fs = std::filesystem;
    // With this bin folder first on PATH, the script written below is the xdg-open the opener
    // runs.
    auto bin = home.path() / "bin";
    fs::create_directories(bin);
    auto opened = home.path() / "opened";
    {
        std::ofstream f(bin / "xdg-open");
        // printf '%s\n' writes its first argument verbatim, followed by a line feed, so the file
        // holds exactly the text the opener passed.
        f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    TestApp app;
    struct Case {
        std::string url;
        bool opened;
    };
    // The refused cases are backslash sequences, the control characters LF, CR, tab, NUL, ESC and
    // DEL, and a file: URL. The accepted cases are percent-encoded text, mailto and a path with
    // non-ASCII bytes.
    const Case cases[] = {
        {"https://example.com/\\nfile:///etc/passwd", false},
        {"https://example.com/a\\b", false},
        {"https://example.com\\@evil.example/", false},
        {"https://example.com/\\0033", false},
        {"https://example.com/a\nfile:///etc/passwd", false},
        {"https://example.com/a\rb", false},
        {"https://example.com/a\tb", false},
        {std::string("https://example.com/a\0b", 23), false},
        {"https://example.com/a\x1b[2Jb", false},
        {"https://example.com/a\x7f", false},
        {"file:///etc/passwd", false},
        {"https://example.com/a%5Cn?q=%0A#x", true},
        {"mailto:support@corvanta.example?subject=Hi%20there", true},
        {"https://example.com/caf\xC3\xA9", true},
    };
    std::string expected;
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto [ok, value] = app.call("plugin:opener|open_url", {{"url", c.url}});
        EXPECT_EQ(ok, c.opened) << value.dump();
        if (c.opened) {
            expected += c.url + "\n";
        } else {
            // A refusal must return exactly this text, with the URL appended unchanged.
            EXPECT_EQ(value, "Not allowed to open url " + c.url);
        }
    }
    // The stand-in is started without being waited for.
    auto read = [&] {
        std::ifstream f(opened, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // The loop polls at most 500 times, 10 ms apart (about 5 s), until the file holds at least as
    // many bytes as the accepted URLs.
    for (int i = 0; i < 500 && read().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setenv("PATH", old_path.c_str(), 1);
    std::vector<std::string> got, want;
    std::istringstream g(read()), w(expected);
    for (std::string l; std::getline(g, l);) got.push_back(l);
    for (std::string l; std::getline(w, l);) want.push_back(l);
    // The script runs are not waited for and may append in any order, so both line lists are
    // sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

/*
 * Tests what happens when launch links reach the app through the headless harness. Every opened
 * URL shows the main window. A valid link for a known id also emits a "harness-link" event and
 * stores the id, which the take_pending_dudo command hands out once. The count helpers read
 * cumulative logs, so each test compares counts taken before and after opening links. The file
 * also checks links::launch_id on serialised URLs, a link that arrives before setup listens, and a
 * shell script whose desktop registration GLib's gio must resolve.
 */
#include "config.hpp"
#include "links.hpp"
#include "shell/core.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using shell::Json;
using test_support::TempHome;
using test_support::TestApp;

namespace {

// Counts all Show operations on the "main" window that the backend has recorded so far; the log
// only grows, so callers compare against a count taken before they act.
size_t shows(const TestApp& app) {
    size_t n = 0;
    for (auto& [label, op] : app.backend->window_ops())
        if (label == "main" && op == shell::WindowOp::Show) ++n;
    return n;
}

// Counts every harness-link emit so far and checks each is broadcast to "*" with a null payload,
// so the event never carries the id; the id is only reachable through take_pending_dudo.
size_t harness_links(const TestApp& app) {
    size_t n = 0;
    for (auto& e : app.harness->emits()) {
        if (e.event != "harness-link") continue;
        EXPECT_EQ(e.target, "*");
        EXPECT_TRUE(e.payload.is_null());
        ++n;
    }
    return n;
}

// Calls take_pending_dudo and returns its value; the tests below show it yields the last accepted
// id once and null after that.
Json take(TestApp& app) {
    auto [ok, value] = app.call("take_pending_dudo");
    EXPECT_TRUE(ok);
    return value;
}

}  // namespace

TEST(LaunchLinks, OnlyAnExactLaunchLinkForAKnownIdIsAccepted) {
    TempHome home;
    TestApp app;
    struct Case {
        std::string link;
        Json id;  // null: not accepted
    };
    // A 64 KiB segment checks that an oversized link is refused even when it begins with an
    // accepted prefix.
    const std::string big(64 * 1024, 'a');
    const std::vector<Case> cases = {
        {"corvantalink://launch/pi", "pi"},
        {"corvantalink://launch/codex", "codex"},
        {"corvantalink://launch/claude", "claude"},
        {"corvantalink://launch/chatgpt", "chatgpt"},
        {"corvantalink://launch/opencode", "opencode"},
        {"corvantalink://launch/deepseek", "deepseek"},
        {"corvantalink://launch/code-puppy", "code-puppy"},
        {"corvantalink://launch/claude-desktop", "claude-desktop"},
        {"corvantalink://launch/codex/", "codex"},
        {"corvantalink://launch/codex///", "codex"},
        // The URL's serialised form is what counts: the scheme is lower-cased, dot segments and
        // tabs, newlines and outer blanks go.
        {"CORVANTALINK://launch/pi", "pi"},
        {"corvantalink://launch/x/../codex", "codex"},
        {"corvantalink://launch/%2e%2e/codex", "codex"},
        {" corvantalink://launch/co\tdex\n", "codex"},
        {"corvantalink://launch/", nullptr},
        {"corvantalink://launch", nullptr},
        {"corvantalink://launch//codex", nullptr},
        {"corvantalink://launch/codex?x=1", nullptr},
        {"corvantalink://launch/codex?", nullptr},
        {"corvantalink://launch/codex#top", nullptr},
        {"corvantalink://launch/codex/extra", nullptr},
        {"corvantalink://launch/Codex", nullptr},
        {"corvantalink://launch/CODEX", nullptr},
        {"corvantalink://launch/ codex", nullptr},
        {"corvantalink://launch/codexx", nullptr},
        {"corvantalink://launch/claude-desktop2", nullptr},
        {"corvantalink://LAUNCH/codex", nullptr},
        {"corvantalink://Launch/codex", nullptr},
        {"corvantalink://other/codex", nullptr},
        {"corvantalink://user@launch/codex", nullptr},
        {"corvantalink://launch@launch/codex", nullptr},
        {"corvantalink://launch:80/codex", nullptr},
        {"corvantalink:launch/codex", nullptr},
        {"corvantalink:/launch/codex", nullptr},
        {"corvantalink:///launch/codex", nullptr},
        {"corvantalink://launch/%63odex", nullptr},
        {"corvantalink://launch/%2e%2e%2fcodex", nullptr},
        {"corvantalink://launch/..%2fcodex", nullptr},
        {"corvantalink://launch/codex%00", nullptr},
        {"corvantalink://launch/codex%0a", nullptr},
        {"corvantalink://launch/codex%252f", nullptr},
        {"corvantalink://launch/codex%2f", nullptr},
        {"corvantalinkx://launch/codex", nullptr},
        {"https://launch/codex", nullptr},
        {"corvantalink://launch/" + big, nullptr},
        {"corvantalink://launch/codex/" + big, nullptr},
    };
    // All cases share one app; because take empties the pending id each round, a refused case must
    // yield null rather than an id left from an earlier case.
    for (auto& c : cases) {
        SCOPED_TRACE(c.link.substr(0, 80));
        size_t shows_before = shows(app), links_before = harness_links(app);
        app.harness->open_urls({c.link});
        // The window is shown for refused links too, so only the harness-link count and the
        // pending id tell acceptance apart.
        EXPECT_EQ(shows(app), shows_before + 1) << "every opened URL shows the window";
        EXPECT_EQ(harness_links(app), links_before + (c.id.is_null() ? 0 : 1));
        EXPECT_EQ(take(app), c.id);
    }
}

TEST(LaunchLinks, ANewerLinkReplacesTheIdAndTakingEmptiesIt) {
    TempHome home;
    TestApp app;
    EXPECT_EQ(take(app), nullptr);
    app.harness->open_urls({"corvantalink://launch/codex"});
    app.harness->open_urls({"corvantalink://launch/opencode"});
    // An unknown id is refused without clearing the stored id, so "opencode" survives and only two
    // links count.
    app.harness->open_urls({"corvantalink://launch/unknown"});
    EXPECT_EQ(harness_links(app), 2u);
    EXPECT_EQ(take(app), "opencode");
    EXPECT_EQ(take(app), nullptr);
}

TEST(LaunchLinks, OneDeliveryHandlesEachUrlInOrder) {
    TempHome home;
    TestApp app;
    size_t before = shows(app);
    // The https URL still shows the window (three shows in all) but emits nothing; the last
    // accepted link, "deepseek", wins.
    app.harness->open_urls({"corvantalink://launch/pi", "https://example.com/", "corvantalink://launch/deepseek"});
    EXPECT_EQ(shows(app), before + 3);
    EXPECT_EQ(harness_links(app), 2u);
    EXPECT_EQ(take(app), "deepseek");
}

// A text that is not a URL makes the whole delivery unreadable: nothing of it is handled.
TEST(LaunchLinks, ADeliveryWithATextThatIsNotAUrlIsDropped) {
    TempHome home;
    TestApp app;
    // Each bad text follows a valid link in the same delivery; the whole delivery is dropped, so
    // not even the window is shown. Cases include a blank in the host and a port above 65535.
    for (std::string bad : {"not a url", "", "corvantalink://ho st/codex", "http://", "corvantalink://launch:99999/x"}) {
        SCOPED_TRACE(bad);
        size_t before = shows(app);
        app.harness->open_urls({"corvantalink://launch/codex", bad});
        EXPECT_EQ(shows(app), before);
        EXPECT_EQ(harness_links(app), 0u);
        EXPECT_EQ(take(app), nullptr);
    }
}

// A link that starts the program arrives before the setup step listens; it is handled as soon
// as the listener is added.
TEST(LaunchLinks, ALinkThatStartsTheProgramIsDeliveredAfterSetup) {
    TempHome home;
    // The app is built by hand instead of through TestApp so a URL can be opened before the
    // harness wraps it.
    auto builder = corvanta_dudo_lib::configure();
    auto backend = std::make_unique<shell::headless::Backend>();
    auto* be = backend.get();
    std::vector<std::string> args{"corvanta-dudo", "--autostart"};
    auto app = builder.build(corvanta_dudo_lib::build_context(), std::move(backend), args);
    ASSERT_TRUE(app) << app.error();
    // This link is opened on the core before the Harness exists, that is before setup adds its
    // listener; the checks below show it is still handled.
    app->handle().core()->open_urls({"corvantalink://launch/claude"});
    shell::headless::Harness harness(std::move(*app), be);
    auto [ok, value] = harness.call_sync("take_pending_dudo", Json::object());
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, "claude");
    auto window = be->window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible) << "started hidden with --autostart, shown by the link";
}

TEST(LaunchLinks, LaunchIdOfASerialisedUrl) {
    // Trailing slashes are dropped from the id, but an extra segment is refused.
    EXPECT_EQ(links::launch_id("corvantalink://launch/code-puppy//"), "code-puppy");
    EXPECT_EQ(links::launch_id("corvantalink://launch/"), std::nullopt);
    EXPECT_EQ(links::launch_id("corvantalink://launch"), std::nullopt);
    EXPECT_EQ(links::launch_id("corvantalink://launch/codex/x/"), std::nullopt);
    EXPECT_EQ(links::launch_id("xcorvantalink://launch/codex"), std::nullopt);
}

// The desktop registration that makes "corvantalink:" links start the program: GLib's own
// lookup must find it, with a program path that needs quoting.
TEST(UrlHandlerRegistration, InstallsADesktopEntryThatGLibResolves) {
    TempHome home;
    namespace fs = std::filesystem;
    // Quotes, a dollar sign, backticks and an apostrophe in the folder name force correct quoting
    // in both the shell call and the desktop entry's command line.
    auto dir = home.path() / "build \"a\" $x `y` it's";
    fs::create_directories(dir);
    auto exe = dir / "corvanta-dudo";
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
    auto config = home.path() / ".config";
    fs::create_directories(config);
    // A pre-existing list holds another default and an older handler; the check below expects only
    // the corvantalink line to be replaced and the rest kept.
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/corvantalink=old.desktop\n";

    std::string script = std::string(DUDO_SOURCE_DIR) + "/scripts/install-url-handler";
    std::string esc;
    // Escapes single quotes for a single-quoted sh string: "it's" becomes "it'\''s".
    for (char c : exe.string()) esc += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // Empty XDG_DATA_HOME and XDG_CONFIG_HOME make the script fall back to the paths under HOME
    // that are read below.
    std::string cmd = "HOME='" + home.path().string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= '" + script + "' '" + esc +
          "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    std::ifstream entry_file(home.path() / ".local/share/applications/ai.corvanta.dudo.desktop");
    std::stringstream entry;
    entry << entry_file.rdbuf();
    EXPECT_NE(entry.str().find("MimeType=x-scheme-handler/corvantalink;\n"), std::string::npos);
    // The entry's command must end with the quoted program path followed by %u, the placeholder
    // for the opened URL.
    EXPECT_NE(entry.str().find("\" %u\n"), std::string::npos);
    std::ifstream list_file(config / "mimeapps.list");
    std::stringstream list;
    list << list_file.rdbuf();
    EXPECT_EQ(list.str(),
              "[Default Applications]\ntext/plain=editor.desktop\n"
              "x-scheme-handler/corvantalink=ai.corvanta.dudo.desktop\n");

    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gio to ask";
    // env -i clears the environment, so gio's lookup sees only the temporary HOME and a minimal
    // PATH.
    std::string ask = "env -i HOME='" + home.path().string() + "' PATH=/usr/bin:/bin gio mime x-scheme-handler/corvantalink";
    std::string answer;
    if (FILE* p = ::popen(ask.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(answer.find(": ai.corvanta.dudo.desktop"), std::string::npos) << answer;
}

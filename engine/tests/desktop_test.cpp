// Desktop apps (stand-in apps in a fixture folder), detection and terminal launches.
#include <gtest/gtest.h>

#include "engine/tests/support.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// With no apps folder configured, neither desktop app is found under a fresh home, so both report
// installed false. Turning ChatGPT on then answers not_installed, while turning it off still
// answers with a status. "claude" is a tool id, not a desktop app id, so desktop-app answers
// unknown_app.
TEST(DesktopApps, NotInstalledOnThisSystem) {
    TempDir home;
    Env env;
    env.home = home.path.string();
    // A session is written first; in the next test, enabling an app with no session answers
    // signed_out instead.
    write_session(home.path, env.web_url);
    Json detect = run_engine({"detect"}, env).answer();
    EXPECT_EQ(
        detect["desktopApps"],
        (Json::parse(
            R"([{"id":"claude-desktop","name":"Claude","installed":false,"enabled":false,"running":false},
                               {"id":"chatgpt","name":"ChatGPT","installed":false,"enabled":false,"running":false}])")));
    // The tools list is separate from desktopApps, with claude first and codex second.
    ASSERT_EQ(detect["tools"].size(), 2u);
    EXPECT_EQ(detect["tools"][0]["id"], "claude");
    EXPECT_EQ(detect["tools"][1]["id"], "codex");
    EXPECT_EQ(run_engine({"desktop-app", "chatgpt", "on"}, env).answer(),
              (Json{{"error", "not_installed"}}));
    EXPECT_EQ(run_engine({"desktop-app", "chatgpt", "off"}, env).answer()["status"]["installed"],
              false);
    EXPECT_EQ(run_engine({"desktop-app", "claude", "on"}, env).answer(),
              (Json{{"error", "unknown_app"}}));
}

TEST(DesktopApps, SwitchingStandInApps) {
    TempDir home, apps;
    Env env;
    env.home = home.path.string();
    env.extra = {{"CORVANTALINK_DESKTOP_APPS_DIR", apps.path.string()}};
    fs::create_directories(apps.path / "claude-desktop");
    fs::create_directories(apps.path / "chatgpt");

    // Before any session exists, enabling answers signed_out even though the app folder is
    // present.
    EXPECT_EQ(run_engine({"desktop-app", "chatgpt", "on"}, env).answer(),
              (Json{{"error", "signed_out"}}));
    write_session(home.path, env.web_url);
    EXPECT_EQ(run_engine({"desktop-app", "chatgpt", "on"}, env).answer(),
              (Json{{"status",
                     {{"id", "chatgpt"},
                      {"name", "ChatGPT"},
                      {"installed", true},
                      {"enabled", true},
                      {"running", false}}}}));
    // Index 1 is ChatGPT, in the same order as the detect list in the previous test.
    EXPECT_EQ(run_engine({"detect"}, env).answer()["desktopApps"][1]["enabled"], true);

    // A running app is only restarted with permission, and the system may refuse.
    write_text(apps.path / "claude-desktop" / "running", "");
    // Each case runs its args with its marker file present only for that run; a null marker means
    // only the "running" file is there.
    struct Case {
        std::vector<std::string> args;
        const char* marker;
        Json answer;
    };
    std::vector<Case> cases = {
        {{"desktop-app", "claude-desktop", "on"}, nullptr, {{"error", "app_running"}}},
        {{"desktop-app", "claude-desktop", "on", "--restart"},
         "automation-denied",
         {{"error", "automation_denied"}}},
        {{"desktop-app", "claude-desktop", "on", "--restart"},
         "quit-timeout",
         {{"error", "quit_timeout"}}},
        {{"desktop-app", "claude-desktop", "on", "--restart"},
         nullptr,
         {{"status",
           {{"id", "claude-desktop"},
            {"name", "Claude"},
            {"installed", true},
            {"enabled", true},
            {"running", true}}}}},
        {{"desktop-app", "claude-desktop", "off"}, nullptr, {{"error", "app_running"}}},
    };
    for (auto& c : cases) {
        // The trace label is "--restart " plus the marker for four-argument cases, e.g. "--restart
        // quit-timeout", otherwise the on or off word.
        SCOPED_TRACE(c.args.size() == 4 ? std::string("--restart ") + (c.marker ? c.marker : "")
                                        : c.args[2]);
        // The marker is removed after each run, so the next case starts with only "running" in the
        // folder.
        fs::path marker = c.marker ? apps.path / "claude-desktop" / c.marker : fs::path();
        if (c.marker) write_text(marker, "");
        EXPECT_EQ(run_engine(c.args, env).answer(), c.answer);
        if (c.marker) fs::remove(marker);
    }
    // With "running" still present, turning off succeeds with --restart, while the last case
    // without it answered app_running.
    EXPECT_EQ(run_engine({"desktop-app", "claude-desktop", "off", "--restart"}, env)
                  .answer()["status"]["enabled"],
              false);
    // ChatGPT has no "running" marker, so it turns off without --restart.
    EXPECT_EQ(run_engine({"desktop-app", "chatgpt", "off"}, env).answer()["status"]["enabled"],
              false);
}

TEST(Launch, RunsTheToolWithTheGatewayInItsEnvironment) {
    TempDir home, bin;
    Env env;
    env.home = home.path.string();
    env.gateway_url = "http://127.0.0.1:9/gw";
    env.path = bin.path.string() + ":/usr/bin:/bin";
    // The key cvd_launchkey should reach the tool as both the Anthropic token and the OpenAI key.
    write_session(home.path, env.web_url, "cvd_launchkey");
    // A shell script named code-puppy, in a folder first on PATH, stands in for the tool and
    // prints its argument count and the four gateway variables, showing what the engine put in its
    // environment.
    write_text(bin.path / "code-puppy",
               "#!/bin/sh\necho \"args=$# $ANTHROPIC_BASE_URL $ANTHROPIC_AUTH_TOKEN "
               "$OPENAI_BASE_URL $OPENAI_API_KEY\"\n");
    // Without the execute bit the engine could not start the script.
    fs::permissions(bin.path / "code-puppy", fs::perms(0755));

    auto done = run_engine({"launch", "code-puppy"}, env);
    EXPECT_EQ(done.exit_code, 0);
    // "args=0" shows launch passes no arguments, and the gateway base gets "/anthropic" or
    // "/openai/v1" appended.
    EXPECT_EQ(done.out,
              "args=0 http://127.0.0.1:9/gw/anthropic cvd_launchkey "
              "http://127.0.0.1:9/gw/openai/v1 cvd_launchkey\n");

    auto missing = run_engine({"launch", "opencode"}, env);
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.err.find("OpenCode is not installed"), std::string::npos) << missing.err;

    // Removing the session folder signs out; launch must then fail before starting the tool, hence
    // the empty stdout.
    fs::remove_all(home.path / ".corvantalink");
    auto signed_out = run_engine({"launch", "code-puppy"}, env);
    EXPECT_NE(signed_out.exit_code, 0);
    EXPECT_NE(signed_out.err.find("signed out"), std::string::npos) << signed_out.err;
    EXPECT_EQ(signed_out.out, "");
}

TEST(Engine, UnknownCommandsAnswerFailedWithUsage) {
    TempDir home;
    Env env;
    env.home = home.path.string();
    // The argument lists are no command, an unknown command, agent without on or off, api-get
    // without a path, and desktop-app with an unknown flag; each must exit 1 with a "usage:"
    // message.
    for (auto args : {std::vector<std::string>{},
                      {"nope"},
                      {"agent", "claude"},
                      {"api-get"},
                      {"desktop-app", "chatgpt", "on", "--force"}}) {
        auto done = run_engine(args, env);
        EXPECT_EQ(done.exit_code, 1);
        EXPECT_EQ(done.answer()["error"], "failed");
        EXPECT_TRUE(done.answer()["message"].get<std::string>().starts_with("usage:"));
    }
    // A path that would split the request line is refused before anything is sent.
    write_session(home.path, env.web_url);
    // The paths carry a CR LF with an extra header, a space followed by another HTTP version, and
    // no leading slash.
    for (auto path : {"/api/cli/me\r\nX-Injected: 1", "/api/cli/me HTTP/1.0", "api/cli/me"}) {
        auto done = run_engine({"api-get", path}, env);
        EXPECT_EQ(done.answer()["error"], "failed") << path;
    }
}

}  // namespace
}  // namespace engine_test

// Switching Claude Code and Codex on a temporary home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/tests/support.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// One tool under test: its id as the engine command takes it, its settings file relative to the
// temporary home, and the user's text written there first.
struct Agent {
    const char* id;
    fs::path file;  // relative to HOME
    std::string user_config;
};

// JSON settings whose env block already holds a base URL of the user's own and an unrelated
// variable, so the tests can see which entries switching touches.
const std::string claude_config = R"json({
    "theme": "dark",
    "env": { "ANTHROPIC_BASE_URL": "https://my-own-proxy.example", "DISABLE_TELEMETRY": "1" },
    "permissions": { "allow": ["Bash(ls)"] }
}
)json";

// TOML settings with a commented top-level provider line before any table, a user provider table
// and a profile table; the missing final newline checks that off restores the exact bytes.
const std::string codex_config =
    "# my codex settings\n"
    "model = \"gpt-5\"\n"
    "model_provider = \"openai\"   # the default\n"
    "\n"
    "[model_providers.local]\n"
    "name = \"Local\"\n"
    "base_url = \"http://localhost:8080/v1\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"gpt-5-mini\"";  // no final newline

std::vector<Agent> agents() {
    return {{"claude", ".claude/settings.json", claude_config},
            {"codex", ".codex/config.toml", codex_config}};
}

// Permission bits only (mode & 0777); if stat fails, the zeroed struct gives 0.
unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A fresh temporary home with a stored session whose key is "cvd_k1", and a gateway URL that the
// switched settings files must contain.
struct Home {
    Home() {
        env.home = home.path.string();
        env.gateway_url = "http://127.0.0.1:9/gw";
        write_session(home.path, env.web_url, "cvd_k1");
    }
    fs::path operator/(const fs::path& rel) const { return home.path / rel; }
    // Runs the engine's agent command with the tool id and "on" or "off" and returns its parsed
    // answer.
    Json agent(const std::string& id, const char* state) {
        auto done = run_engine({"agent", id, state}, env);
        return done.answer();
    }
    TempDir home;
    Env env;
};

// Each tool, switched on and off over a user file of mode 0644, must get back its exact bytes and
// mode; while on, the file holds the gateway URL and key and is 0600.
TEST(Agents, OnThenOffGivesTheUserFilesBackExactly) {
    for (auto& a : agents()) {
        SCOPED_TRACE(a.id);
        Home home;
        write_text(home / a.file, a.user_config);
        fs::permissions(home / a.file, fs::perms(0644));

        Json on = home.agent(a.id, "on");
        EXPECT_EQ(
            on,
            (Json{{"status",
                   {{"id", a.id}, {"installed", true}, {"enabled", true}, {"modified", false}}}}));
        std::string switched = read_text(home / a.file);
        EXPECT_NE(switched.find("http://127.0.0.1:9/gw"), std::string::npos);
        EXPECT_NE(switched.find("cvd_k1"), std::string::npos);
        EXPECT_EQ(mode(home / a.file), 0600u);  // it holds the device key now
        // Turning on twice keeps the first copy of the user's file.
        EXPECT_EQ(home.agent(a.id, "on")["status"]["enabled"], true);

        Json off = home.agent(a.id, "off");
        EXPECT_EQ(
            off,
            (Json{{"status",
                   {{"id", a.id}, {"installed", true}, {"enabled", false}, {"modified", false}}}}));
        EXPECT_EQ(read_text(home / a.file), a.user_config);
        EXPECT_EQ(mode(home / a.file), 0644u);
    }
}

// The JSON env block gets the gateway with "/anthropic" appended and the key as a token while
// other entries stay; the TOML file gets "/openai/v1" appended and a Bearer header.
TEST(Agents, SettingsThatKeepTheToolsOwnShape) {
    Home home;
    write_text(home / ".claude/settings.json", claude_config);
    write_text(home / ".codex/config.toml", codex_config);
    home.agent("claude", "on");
    home.agent("codex", "on");

    Json claude = Json::parse(read_text(home / ".claude/settings.json"));
    EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9/gw/anthropic");
    EXPECT_EQ(claude["env"]["ANTHROPIC_AUTH_TOKEN"], "cvd_k1");
    EXPECT_EQ(claude["env"]["DISABLE_TELEMETRY"], "1");
    EXPECT_EQ(claude["theme"], "dark");

    std::string codex = read_text(home / ".codex/config.toml");
    // One top-level provider line, ours, in place of the user's (its comment kept), still before
    // the first table; the user's tables stay.
    EXPECT_EQ(codex.find("model_provider = \"openai\""), std::string::npos);
    auto provider = codex.find("model_provider = \"corvantalink\"   # the default\n");
    ASSERT_NE(provider, std::string::npos);
    EXPECT_LT(provider, codex.find("[model_providers.local]"));
    // The user's last line, which had no newline, gains one while switched on.
    EXPECT_NE(codex.find("[profiles.fast]\nmodel = \"gpt-5-mini\"\n"), std::string::npos);
    EXPECT_NE(codex.find("[model_providers.corvantalink]\n"), std::string::npos);
    EXPECT_NE(codex.find("base_url = \"http://127.0.0.1:9/gw/openai/v1\""), std::string::npos);
    EXPECT_NE(codex.find("\"Authorization\" = \"Bearer cvd_k1\""), std::string::npos);
}

// With no settings file yet, on creates file and folder and off removes both; a folder that
// already existed keeps its other files and loses only the settings file.
TEST(Agents, ToolWithoutConfigurationYet) {
    for (auto& a : agents()) {
        SCOPED_TRACE(a.id);
        Home home;
        fs::path dir = (home / a.file).parent_path();
        EXPECT_EQ(home.agent(a.id, "on")["status"]["enabled"], true);
        EXPECT_TRUE(fs::exists(home / a.file));
        home.agent(a.id, "off");
        // The folder the program made goes too: nothing is left behind.
        EXPECT_FALSE(fs::exists(dir));

        // A folder that was there stays, without the file.
        fs::create_directories(dir);
        write_text(dir / "other", "x");
        home.agent(a.id, "on");
        home.agent(a.id, "off");
        EXPECT_FALSE(fs::exists(home / a.file));
        EXPECT_TRUE(fs::exists(dir / "other"));
    }
}

// Edits made while on show as modified in detect but keep the tool enabled; off removes only the
// engine's entries, restores the user's earlier values and keeps the edits.
TEST(Agents, OutsideEditsShowAsModifiedAndSurviveOff) {
    Home home;
    write_text(home / ".claude/settings.json", claude_config);
    write_text(home / ".codex/config.toml", codex_config);
    home.agent("claude", "on");
    home.agent("codex", "on");

    Json claude = Json::parse(read_text(home / ".claude/settings.json"));
    claude["model"] = "opus";
    write_text(home / ".claude/settings.json", claude.dump(4));
    write_text(home / ".codex/config.toml",
               read_text(home / ".codex/config.toml") + "\n[tui]\nnotifications = true\n");

    Json detect = run_engine({"detect"}, home.env).answer();
    for (auto& tool : detect["tools"]) {
        EXPECT_EQ(tool["modified"], true) << tool;
        EXPECT_EQ(tool["enabled"], true) << tool;
    }

    EXPECT_EQ(home.agent("claude", "off")["status"]["modified"], false);
    Json back = Json::parse(read_text(home / ".claude/settings.json"));
    EXPECT_EQ(back["model"], "opus");
    EXPECT_EQ(back["env"]["ANTHROPIC_BASE_URL"], "https://my-own-proxy.example");
    EXPECT_FALSE(back["env"].contains("ANTHROPIC_AUTH_TOKEN"));
    EXPECT_EQ(back["env"]["DISABLE_TELEMETRY"], "1");

    home.agent("codex", "off");
    std::string codex = read_text(home / ".codex/config.toml");
    EXPECT_NE(codex.find("model_provider = \"openai\"   # the default\n"), std::string::npos);
    EXPECT_EQ(codex.find("corvantalink"), std::string::npos);
    EXPECT_NE(codex.find("[tui]\nnotifications = true\n"), std::string::npos);
    EXPECT_NE(codex.find("[model_providers.local]"), std::string::npos);
}

// A settings file deleted while on is rewritten by the next on; deleted again, detect reports it
// disabled and modified, and off does not bring it back.
TEST(Agents, DeletedSettingsFileIsModifiedAndNotRecreated) {
    Home home;
    write_text(home / ".codex/config.toml", codex_config);
    home.agent("codex", "on");
    fs::remove(home / ".codex/config.toml");
    EXPECT_EQ(home.agent("codex", "on")["status"]["modified"], false);  // on again rewrites it
    fs::remove(home / ".codex/config.toml");
    // Index 1 is the second entry of detect's tools, the TOML tool's status here.
    Json status = run_engine({"detect"}, home.env).answer()["tools"][1];
    EXPECT_EQ(status,
              (Json{{"id", "codex"}, {"installed", true}, {"enabled", false}, {"modified", true}}));
    home.agent("codex", "off");
    EXPECT_FALSE(fs::exists(home / ".codex/config.toml"));
}

// Signed out gives signed_out without creating the tool's folder, ids that do not match exactly
// (case, empty) give unknown_tool, and unparsable JSON gives failed with a message and leaves the
// file's bytes alone.
TEST(Agents, RefusalsLeaveFilesAlone) {
    Home home;
    fs::remove_all(home / ".corvantalink");
    EXPECT_EQ(home.agent("claude", "on"), (Json{{"error", "signed_out"}}));
    EXPECT_FALSE(fs::exists(home / ".claude"));

    write_session(home.home.path, home.env.web_url);
    for (auto id : {"Claude", "claude-desktop", ""}) {
        EXPECT_EQ(home.agent(id, "on"), (Json{{"error", "unknown_tool"}})) << id;
    }

    const std::string broken = "{ \"theme\": \"dark\", ";
    write_text(home / ".claude/settings.json", broken);
    Json answer = home.agent("claude", "on");
    EXPECT_EQ(answer["error"], "failed");
    EXPECT_FALSE(answer.value("message", "").empty());
    EXPECT_EQ(read_text(home / ".claude/settings.json"), broken);
    EXPECT_FALSE(run_engine({"detect"}, home.env).answer()["tools"][0]["enabled"].get<bool>());
}

// Sign-out switches each enabled tool off: the user's JSON file comes back byte for byte, the TOML
// folder created by on is removed, and the key file goes.
TEST(Agents, SignOutPutsAgentsBack) {
    Home home;
    write_text(home / ".claude/settings.json", claude_config);
    home.agent("claude", "on");
    home.agent("codex", "on");
    // The service is unreachable here: the device cannot be revoked, the local sign-out still
    // happens.
    auto out = run_engine({"logout"}, home.env);
    EXPECT_EQ(out.answer()["signedOut"], true);
    EXPECT_EQ(out.answer()["deviceRevoked"], false);
    EXPECT_EQ(read_text(home / ".claude/settings.json"), claude_config);
    EXPECT_FALSE(fs::exists(home / ".codex"));
    EXPECT_FALSE(fs::exists(home / ".corvantalink/auth.json"));
}

// A tool whose file can no longer be parsed does not stop sign-out: its name appears on stderr,
// its file stays as it is, and the other tool and the session are still removed.
TEST(Agents, SignOutGoesOnWhenAnAgentCannotBeSwitchedOff) {
    Home home;
    home.agent("claude", "on");
    home.agent("codex", "on");
    const std::string broken = "{ this is no longer JSON";
    write_text(home / ".claude/settings.json", broken);
    auto out = run_engine({"logout"}, home.env);
    EXPECT_EQ(out.answer()["signedOut"], true);
    EXPECT_NE(out.err.find("claude"), std::string::npos);
    EXPECT_EQ(read_text(home / ".claude/settings.json"), broken);
    EXPECT_FALSE(fs::exists(home / ".codex"));
    EXPECT_FALSE(fs::exists(home / ".corvantalink/auth.json"));
}

// CODEX_HOME in the environment moves the TOML settings folder; off removes the file but keeps
// that folder, since it existed before.
TEST(Agents, SettingsFolderFromTheToolsOwnVariable) {
    Home home;
    TempDir elsewhere;
    home.env.extra = {{"CODEX_HOME", elsewhere.path.string()}};
    home.agent("codex", "on");
    EXPECT_TRUE(fs::exists(elsewhere.path / "config.toml"));
    EXPECT_FALSE(fs::exists(home / ".codex"));
    home.agent("codex", "off");
    EXPECT_FALSE(fs::exists(elsewhere.path / "config.toml"));
    EXPECT_TRUE(fs::exists(elsewhere.path));  // the folder was the user's
}

}  // namespace
}  // namespace engine_test

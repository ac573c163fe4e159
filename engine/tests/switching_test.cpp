// The tool switches under the conditions a user's machine brings: several engines at once,
// edits made while on, files that cannot be read or written, and a device revoked at the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "engine/tests/support.hpp"
#include "service/testkit/service_fixture.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

const std::string claude_user = R"json({
  "env": { "ANTHROPIC_BASE_URL": "https://my-own-proxy.example", "ANTHROPIC_API_KEY": "sk-mine" },
  "theme": "dark"
}
)json";

const std::string codex_user =
    "# mine\n"
    "model_provider = \"openai\"  # the default\n"
    "\n"
    "[model_providers.local]\n"
    "base_url = \"http://localhost:8080/v1\"\n";

struct Home {
    Home() {
        env.home = home.path.string();
        write_session(home.path, env.web_url, "cvd_k1");
        write_text(claude(), claude_user);
        write_text(codex(), codex_user);
    }
    fs::path claude() const { return home.path / ".claude/settings.json"; }
    fs::path codex() const { return home.path / ".codex/config.toml"; }
    fs::path file(const std::string& id) const { return id == "claude" ? claude() : codex(); }
    Json agent(const std::string& id, const std::string& state) const {
        return run_engine({"agent", id, state}, env).answer();
    }
    Json detect(const std::string& id) const {
        Json detected = run_engine({"detect"}, env).answer();
        for (auto& t : detected["tools"])
            if (t["id"] == id) return t;
        return Json();
    }
    Json records() const {
        return Json::parse(read_text(home.path / ".corvantalink/agents.json"), nullptr, false);
    }
    TempDir home;
    Env env;
};

// The temporary files of interrupted writes beside the session's and the tools' files.
std::vector<fs::path> temporaries(const Home& home) {
    std::vector<fs::path> found;
    for (auto dir : {".corvantalink", ".claude", ".codex"}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(home.home.path / dir, ec))
            if (e.path().filename().string().find(".tmp-") != std::string::npos)
                found.push_back(e.path());
    }
    return found;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Switching, TwoEnginesAtOnceKeepBothRecordsAndGiveEverythingBack) {
    Home home;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        for (const char* state : {"on", "off"}) {
            auto a = std::make_unique<Running>(std::vector<std::string>{"agent", "claude", state},
                                               home.env);
            auto b = std::make_unique<Running>(std::vector<std::string>{"agent", "codex", state},
                                               home.env);
            Json ja = a->wait().answer(), jb = b->wait().answer();
            ASSERT_EQ(ja["status"]["enabled"], std::string(state) == "on") << ja;
            ASSERT_EQ(jb["status"]["enabled"], std::string(state) == "on") << jb;
            if (std::string(state) == "on") {
                Json records = home.records();
                ASSERT_TRUE(records.contains("claude") && records.contains("codex")) << records;
            }
        }
        ASSERT_EQ(read_text(home.claude()), claude_user);
        ASSERT_EQ(read_text(home.codex()), codex_user);
    }
}

// Each step: "on", "off", or "edit" (a change of the user's own, made while the tool is on).
struct Order {
    std::vector<std::string> steps;
    std::vector<bool> modified;  // the `modified` answered (or detected, after an edit) per step
};

void edit_file(const Home& home, const std::string& id, int n) {
    std::string mark = "edit" + std::to_string(n);
    if (id == "claude") {
        Json j = Json::parse(read_text(home.claude()));
        j["permissions"][mark] = true;
        write_text(home.claude(), j.dump(4));
    } else {
        write_text(home.codex(), read_text(home.codex()) + "\n[" + mark + "]\nx = 1\n");
    }
}

bool has_edit(const Home& home, const std::string& id, int n) {
    std::string mark = "edit" + std::to_string(n);
    std::string text = read_text(home.file(id));
    if (id == "claude") return Json::parse(text)["permissions"].value(mark, false);
    return text.find("[" + mark + "]\nx = 1\n") != std::string::npos;
}

TEST(Switching, EditsMadeWhileOnSurviveEveryOrder) {
    const std::vector<Order> orders = {
        {{"on", "off"}, {false, false}},
        {{"on", "edit", "off"}, {false, true, false}},
        {{"on", "edit", "on", "off"}, {false, true, true, false}},
        {{"on", "on", "edit", "on", "on", "off"}, {false, false, true, true, true, false}},
        {{"on", "edit", "on", "edit", "on", "off"}, {false, true, true, true, true, false}},
        {{"on", "edit", "off", "on", "off"}, {false, true, false, false, false}},
    };
    for (std::string id : {"claude", "codex"}) {
        for (auto& order : orders) {
            std::string trace = id;
            for (auto& s : order.steps) trace += " " + s;
            SCOPED_TRACE(trace);
            Home home;
            int edits = 0;
            bool on = false, edited_since_on = false;
            std::string before_on;
            for (std::size_t i = 0; i < order.steps.size(); ++i) {
                const std::string& step = order.steps[i];
                Json status;
                if (step == "edit") {
                    edit_file(home, id, ++edits);
                    edited_since_on = true;
                    status = home.detect(id);
                } else {
                    if (step == "on" && !on) {
                        before_on = read_text(home.file(id));
                        edited_since_on = false;
                    }
                    on = step == "on";
                    status = home.agent(id, step)["status"];
                }
                EXPECT_EQ(status["modified"], order.modified[i]) << "step " << i << ": " << status;
                EXPECT_EQ(status["enabled"], step != "off") << "step " << i;
            }
            std::string final_text = read_text(home.file(id));
            for (int n = 1; n <= edits; ++n) EXPECT_TRUE(has_edit(home, id, n)) << n;
            // Only the program's own settings went; the user's own came back.
            EXPECT_EQ(final_text.find("cvd_k1"), std::string::npos);
            EXPECT_EQ(final_text.find("corvantalink"), std::string::npos);
            if (id == "claude") {
                Json j = Json::parse(final_text);
                EXPECT_EQ(j["env"]["ANTHROPIC_BASE_URL"], "https://my-own-proxy.example");
                EXPECT_EQ(j["env"]["ANTHROPIC_API_KEY"], "sk-mine");
                EXPECT_FALSE(j["env"].contains("ANTHROPIC_AUTH_TOKEN"));
            } else {
                EXPECT_NE(final_text.find("model_provider = \"openai\"  # the default\n"),
                          std::string::npos);
                EXPECT_NO_THROW(toml::parse(final_text));
            }
            // With no edit since the last "on", the file is back byte for byte.
            if (!edited_since_on) {
                EXPECT_EQ(final_text, before_on);
            }
        }
    }
}

TEST(Switching, OwnApiKeyIsHeldWhileOnAndPutBackOnOff) {
    Home home;
    home.agent("claude", "on");
    Json on = Json::parse(read_text(home.claude()));
    EXPECT_FALSE(on["env"].contains("ANTHROPIC_API_KEY")) << on;
    EXPECT_EQ(on["env"]["ANTHROPIC_AUTH_TOKEN"], "cvd_k1");
    // A key the user adds again while on is held too, and the newest one comes back.
    on["env"]["ANTHROPIC_API_KEY"] = "sk-newer";
    write_text(home.claude(), on.dump(2));
    home.agent("claude", "on");
    EXPECT_FALSE(Json::parse(read_text(home.claude()))["env"].contains("ANTHROPIC_API_KEY"));
    home.agent("claude", "off");
    Json off = Json::parse(read_text(home.claude()));
    EXPECT_EQ(off["env"]["ANTHROPIC_API_KEY"], "sk-newer");
    EXPECT_EQ(off["env"]["ANTHROPIC_BASE_URL"], "https://my-own-proxy.example");
}

TEST(Switching, FileThatCannotBeReadRefusesThatToolOnlyAndChangesNothing) {
    for (std::string id : {"claude", "codex"}) {
        SCOPED_TRACE(id);
        std::string other = id == "claude" ? "codex" : "claude";
        // Root reads every file whatever its mode: a folder in its place makes the read fail.
        Home home;
        fs::remove(home.file(id));
        fs::create_directories(home.file(id) / "inside");
        Json on = home.agent(id, "on");
        EXPECT_EQ(on["error"], "failed") << on;
        EXPECT_NE(on.value("message", "").find("Is a directory"), std::string::npos) << on;
        EXPECT_TRUE(fs::is_directory(home.file(id) / "inside"));
        EXPECT_FALSE(home.records().contains(id));
        // Detection still answers for both; the other tool still switches.
        EXPECT_EQ(home.detect(id)["enabled"], false);
        EXPECT_EQ(home.agent(other, "on")["status"]["enabled"], true);

        // Made unreadable while on: "off" refuses and keeps the record to try again later.
        fs::remove_all(home.file(id));
        write_text(home.file(id), id == "claude" ? claude_user : codex_user);
        ASSERT_EQ(home.agent(id, "on")["status"]["enabled"], true);
        std::string switched = read_text(home.file(id));
        fs::remove(home.file(id));
        fs::create_directories(home.file(id));
        EXPECT_EQ(home.agent(id, "off")["error"], "failed");
        EXPECT_TRUE(home.records().contains(id));
        EXPECT_EQ(home.detect(id), (Json{{"id", id}, {"installed", true}, {"enabled", true},
                                         {"modified", true}}));
        // Once readable again, "off" gives the user's file back.
        fs::remove(home.file(id));
        write_text(home.file(id), switched);
        EXPECT_EQ(home.agent(id, "off")["status"]["enabled"], false);
        EXPECT_EQ(read_text(home.file(id)), id == "claude" ? claude_user : codex_user);

        // A file in place of the tool's folder fails the open itself.
        fs::path folder = home.file(id).parent_path();
        fs::remove_all(folder);
        write_text(folder, "not a folder");
        Json refused = home.agent(id, "on");
        EXPECT_NE(refused.value("message", "").find("Not a directory"), std::string::npos)
            << refused;
        EXPECT_EQ(read_text(folder), "not a folder");
    }
}

TEST(Switching, UnreadableRecordRefusesSwitchesButNotDetection) {
    Home home;
    home.agent("claude", "on");
    fs::path record = home.home.path / ".corvantalink/agents.json";
    std::string saved = read_text(record);
    fs::remove(record);
    fs::create_directories(record);
    std::string switched = read_text(home.claude());
    EXPECT_EQ(home.agent("claude", "off")["error"], "failed");
    EXPECT_EQ(home.agent("codex", "on")["error"], "failed");
    EXPECT_EQ(read_text(home.claude()), switched);
    EXPECT_EQ(read_text(home.codex()), codex_user);
    EXPECT_EQ(home.detect("claude")["enabled"], true);
    fs::remove(record);
    write_text(record, saved);
    home.agent("claude", "off");
    EXPECT_EQ(read_text(home.claude()), claude_user);
}

TEST(Switching, ReadOnlyFileIsNotReplaced) {
    Home home;
    fs::permissions(home.codex(), fs::perms(0444));
    Json on = home.agent("codex", "on");
    EXPECT_EQ(on["error"], "failed");
    EXPECT_NE(on.value("message", "").find("read-only"), std::string::npos) << on;
    EXPECT_EQ(read_text(home.codex()), codex_user);
    EXPECT_FALSE(home.records().contains("codex"));
}

// The engine killed at each of its fsync calls, in "on" and in "off": the next runs still give
// the user's file back byte for byte, see nothing of theirs as changed, and clear what the
// killed run left half-written (owner-only while it lay there).
TEST(Switching, KilledAtEveryFsyncTheUsersFileStillComesBackExactly) {
    for (std::string id : {"claude", "codex"}) {
        for (std::string killed_in : {"on", "off"}) {
            int kills = 0;
            for (int n = 1; n < 10; ++n) {
                SCOPED_TRACE(id + " killed in " + killed_in + " at fsync " + std::to_string(n));
                Home home;
                fs::permissions(home.file(id), fs::perms(0644));
                const std::string user = read_text(home.file(id));
                if (killed_in == "off") {
                    ASSERT_EQ(home.agent(id, "on")["status"]["enabled"], true);
                }
                Env strace = home.env;
                strace.wrapper = {"/usr/bin/strace",
                                  "-f",
                                  "-qq",
                                  "-o",
                                  "/dev/null",
                                  "-e",
                                  "trace=fsync",
                                  "-e",
                                  "inject=fsync:signal=KILL:when=" + std::to_string(n)};
                auto run = run_engine({"agent", id, killed_in}, strace);
                if (run.exit_code == 0) break;  // fewer fsync calls than n
                ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
                ++kills;
                for (auto& left : temporaries(home)) EXPECT_EQ(mode_of(left), 0600u) << left;

                if (killed_in == "off") home.agent(id, "on");
                Json off = home.agent(id, "off");
                EXPECT_EQ(off["status"]["enabled"], false) << off;
                EXPECT_EQ(read_text(home.file(id)), user);
                EXPECT_EQ(home.detect(id)["modified"], false);
                EXPECT_TRUE(temporaries(home).empty());
            }
            // The record and the file, each written and then its folder: four points.
            EXPECT_EQ(kills, 4) << id << " " << killed_in;
        }
    }
}

TEST(Switching, StaleTemporaryFilesGoAtTheNextRunButNotAWritersOwnOrAnotherKind) {
    Home home;
    fs::path dir = home.claude().parent_path();
    fs::path stale = dir / ".settings.json.tmp-a1B2c3";
    fs::path writing = dir / ".settings.json.tmp-d4E5f6";
    fs::path link = dir / ".settings.json.tmp-g7H8i9";
    fs::path other = dir / ".settings.json.tmp-toolong";
    for (auto& p : {stale, writing, other}) write_text(p, "{\"cvd\": \"cvd_k1\"}");
    fs::create_symlink(home.claude(), link);
    // A run still writing holds the lock on its temporary file.
    int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(home.detect("claude")["enabled"], false);
    ::close(held);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(read_text(home.claude()), claude_user);
}

// A FIFO or a device where a tool's settings file belongs: that tool's switch is refused at once,
// and detection and sign-out still answer for every tool.
TEST(Switching, OddFileInPlaceOfTheSettingsRefusesThatToolWithoutWaiting) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         fs::file_type::symlink},
        {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
         fs::file_type::symlink},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        ASSERT_EQ(home.agent("codex", "on")["status"]["enabled"], true);
        fs::remove(home.claude());
        c.make(home.claude());
        Json on = run_engine({"agent", "claude", "on"}, home.env, 5s).answer();
        ASSERT_TRUE(on.is_object()) << "no answer";
        EXPECT_EQ(on["error"], "failed") << on;
        EXPECT_NE(on.value("message", "").find("only a regular file"), std::string::npos) << on;
        Json detected = run_engine({"detect"}, home.env, 5s).answer();
        ASSERT_TRUE(detected.is_object()) << "no answer";
        ASSERT_EQ(detected["tools"].size(), 2u) << detected;
        EXPECT_EQ(detected["tools"][0]["enabled"], false);
        EXPECT_EQ(detected["tools"][1]["enabled"], true);
        Json out = run_engine({"logout"}, home.env, 5s).answer();
        EXPECT_EQ(out["signedOut"], true) << out;
        EXPECT_EQ(read_text(home.codex()), codex_user);
        EXPECT_EQ(fs::symlink_status(home.claude()).type(), c.type);
    }
}

// A link into a dotfiles folder whose file does not exist yet: written through, and after "off"
// the link stands as it was.
TEST(Switching, DanglingLinkIsWrittenThroughAndStaysALink) {
    Home home;
    TempDir dotfiles;
    fs::path target = dotfiles.path / "claude-settings.json";
    fs::remove(home.claude());
    fs::create_symlink(target, home.claude());
    EXPECT_EQ(home.agent("claude", "on")["status"]["enabled"], true);
    EXPECT_TRUE(fs::is_symlink(home.claude()));
    EXPECT_NE(read_text(target).find("cvd_k1"), std::string::npos);
    EXPECT_EQ(home.agent("claude", "off")["status"]["enabled"], false);
    ASSERT_TRUE(fs::is_symlink(home.claude()));
    EXPECT_EQ(fs::read_symlink(home.claude()), target);
    EXPECT_FALSE(fs::exists(target));

    // A target folder that is missing too: refused with a clear message, the link left alone.
    fs::path nowhere = dotfiles.path / "missing" / "settings.json";
    fs::remove(home.claude());
    fs::create_symlink(nowhere, home.claude());
    Json refused = home.agent("claude", "on");
    EXPECT_EQ(refused["error"], "failed");
    EXPECT_NE(refused.value("message", "").find("does not exist"), std::string::npos) << refused;
    EXPECT_EQ(fs::read_symlink(home.claude()), nowhere);
    EXPECT_FALSE(home.records().contains("claude"));
}

// Under a file-size limit the write fails with an answer, and its temporary file goes.
TEST(Switching, FileSizeLimitGivesAnErrorAnswerAndLeavesNoTemporaryFile) {
    Home home;
    Json big = Json::parse(claude_user);
    big["notes"] = std::string(8000, 'n');
    write_text(home.claude(), big.dump(2));
    const std::string user = read_text(home.claude());
    Env limited = home.env;
    limited.wrapper = {"/bin/sh", "-c", "ulimit -f 8; exec \"$0\" \"$@\""};  // 4 KiB
    auto run = run_engine({"agent", "claude", "on"}, limited);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    Json answer = run.answer();
    ASSERT_TRUE(answer.is_object()) << "no answer";
    EXPECT_EQ(answer["error"], "failed") << run.out;
    EXPECT_NE(answer.value("message", "").find("File too large"), std::string::npos) << answer;
    EXPECT_TRUE(temporaries(home).empty());
    EXPECT_EQ(read_text(home.claude()), user);
    EXPECT_FALSE(home.records().contains("claude"));
}

// A sign-out that is still waiting for the service: a switch made meanwhile finds no session,
// and nothing points at the gateway once the sign-out has answered.
TEST(Switching, SwitchDuringSignOutLeavesNoToolOnTheGateway) {
    dudo::testkit::Service service;
    Home home;
    home.env.web_url = service.url();
    write_session(home.home.path, service.url(), "cvd_k1");
    service.admin("/admin/fault", {{"path", "/api/cli/logout"}, {"delayMs", 3000}});
    Running logout({"logout"}, home.env);
    // Well inside the service's delay: the sign-out is waiting for its answer by then.
    std::this_thread::sleep_for(1s);
    Json on = home.agent("claude", "on");
    Json out = logout.wait().answer();
    EXPECT_EQ(out["signedOut"], true) << out;
    EXPECT_EQ(on, (Json{{"error", "signed_out"}}));
    EXPECT_EQ(read_text(home.claude()), claude_user);
    EXPECT_EQ(home.detect("claude")["enabled"], false);
}

TEST(Switching, SymlinkedSettingsStayALinkAndComeBack) {
    Home home;
    TempDir dotfiles;
    fs::path real = dotfiles.path / "claude-settings.json";
    fs::rename(home.claude(), real);
    fs::create_symlink(real, home.claude());
    home.agent("claude", "on");
    EXPECT_TRUE(fs::is_symlink(home.claude()));
    EXPECT_NE(read_text(real).find("cvd_k1"), std::string::npos);
    home.agent("claude", "off");
    EXPECT_TRUE(fs::is_symlink(home.claude()));
    EXPECT_EQ(read_text(real), claude_user);
}

TEST(Switching, MultiLineStringWithATableLineDoesNotFoolCodex) {
    Home home;
    const std::string config =
        "instructions = \"\"\"\n"
        "Be brief.\n"
        "[not a table]\n"
        "\"\"\"\n"
        "model_provider = \"openai\"\n";
    write_text(home.codex(), config);
    Json on = home.agent("codex", "on");
    EXPECT_EQ(on["status"]["enabled"], true) << on;
    auto doc = toml::parse(read_text(home.codex()));
    EXPECT_EQ(doc["model_provider"].value<std::string>(), "corvantalink");
    EXPECT_EQ(doc["instructions"].value<std::string>(), "Be brief.\n[not a table]\n");
    home.agent("codex", "off");
    EXPECT_EQ(read_text(home.codex()), config);

    // A file that does not parse is refused and left alone.
    const std::string broken = "model = \"gpt-5\n";
    write_text(home.codex(), broken);
    Json refused = home.agent("codex", "on");
    EXPECT_EQ(refused["error"], "failed");
    EXPECT_NE(refused.value("message", "").find("not valid TOML"), std::string::npos) << refused;
    EXPECT_EQ(read_text(home.codex()), broken);
}

// The service says the device is revoked: the tools go back to the user's own setup. A network
// failure says nothing about the key and changes nothing.
TEST(Switching, RevokedDeviceSwitchesTheToolsBackOff) {
    dudo::testkit::Service service({"--poll-interval-ms", "100"});
    Home home;
    home.env.web_url = service.url();
    home.env.gateway_url = service.url() + "/gateway";
    Running login({"login"}, home.env);
    Json pending = Json::parse(login.read_line().value_or("{}"));
    auto device = service.admin("/admin/approve", {{"userCode", pending["userCode"]}});
    ASSERT_TRUE(login.wait().answer().contains("me"));

    home.agent("claude", "on");
    home.agent("codex", "on");
    Json edited = Json::parse(read_text(home.claude()));
    edited["permissions"] = {{"allow", {"Bash(ls)"}}};
    write_text(home.claude(), edited.dump(2));

    Env unreachable = home.env;
    unreachable.web_url = "http://127.0.0.1:9";
    write_session(home.home.path, unreachable.web_url,
                  Json::parse(read_text(home.home.path / ".corvantalink/auth.json"))["deviceKey"]);
    EXPECT_TRUE(run_engine({"whoami"}, unreachable).answer()["error"].get<std::string>().starts_with(
        "network"));
    EXPECT_EQ(home.detect("codex")["enabled"], true);
    write_session(home.home.path, service.url(),
                  Json::parse(read_text(home.home.path / ".corvantalink/auth.json"))["deviceKey"],
                  device["deviceId"]);

    // One read that the service refuses is that read's refusal: the account still answers.
    service.admin("/admin/fault", {{"path", "/api/cli/usage"}, {"status", 403}});
    EXPECT_EQ(run_engine({"api-get", "/api/cli/usage?days=30"}, home.env).answer()["error"],
              "http_403");
    EXPECT_EQ(home.detect("codex")["enabled"], true);
    EXPECT_TRUE(run_engine({"whoami"}, home.env).answer().contains("me"));

    service.admin("/admin/revoke", {{"deviceId", device["deviceId"]}});
    EXPECT_EQ(run_engine({"api-get", "/api/cli/me"}, home.env).answer()["error"], "revoked");
    EXPECT_EQ(read_text(home.codex()), codex_user);
    Json back = Json::parse(read_text(home.claude()));
    EXPECT_EQ(back["permissions"], edited["permissions"]);
    EXPECT_EQ(back["env"], Json::parse(claude_user)["env"]);
    EXPECT_FALSE(home.records().contains("claude"));
}

}  // namespace
}  // namespace engine_test

// The device key in a real keyring: GNOME Keyring on a D-Bus session of the test's own. CTest runs
// this under dbus-run-session with session-bus.conf, a bus that starts no service by itself, so a
// keyring is there only while a test runs one, and never the desktop's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>

#include "engine/tests/support.hpp"
#include "events/credentials.hpp"
#include "events/task.hpp"
#include "service/testkit/service_fixture.hpp"
#include "support/fake_engine.hpp"
#include "support/test_app.hpp"
#include "support/webdriver.hpp"

// Declared here so that spawn can copy this process's environment into the child's one entry at a
// time.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::eventually;
using test_support::ScopedEnv;

// Read before any test's TempHome unsets it.
const std::string bus_address = [] {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return std::string(a ? a : "");
}();

// The outcome of a shell command: `status` stays -1 when popen fails or when the command ends by a
// signal, and `out` holds only standard output.
struct Ran {
    int status = -1;
    std::string out;
};

// A shell command with the test's bus; its standard output.
Ran sh(const std::string& command) {
    Ran r;
    // The bus address is exported inside the command itself. The parentheses let one `2>/dev/null`
    // silence standard error for the whole pipeline, not just its last part.
    std::string full =
        "export DBUS_SESSION_BUS_ADDRESS='" + bus_address + "'; (" + command + ") 2>/dev/null";
    if (FILE* p = ::popen(full.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = ::pclose(p);
        // WEXITSTATUS only means something for a normal exit, so a command killed by a signal
        // reports -1, the same as a failed popen.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
}

// Single quotes for the shell.
std::string quoted(const std::string& s) {
    std::string out = "'";
    // Each single quote closes the quoted run, adds an escaped quote and reopens it. For example,
    // it's becomes 'it'\''s', which the shell reads back as the original text.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts a program (looked up on PATH) with this process's environment and `env` over it (or
// `env` alone with `clean`); standard input from `in` (a descriptor, or the null device), output
// and error into files (or the null device). Everything is prepared before the child exists.
pid_t spawn(const std::vector<std::string>& argv, const EnvList& env, bool clean = false,
            int in = -1, const fs::path& out = {}, const fs::path& err = {}) {
    // A sorted map, so that a key in `env` replaces the inherited value of the same name instead
    // of adding a second entry.
    std::map<std::string, std::string> all;
    if (!clean)
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    for (auto& [k, v] : env) all[k] = v;
    // Copied so that data() gives writable char pointers for posix_spawnp. These vectors and the
    // pointer arrays built from them must live until the spawn call returns.
    std::vector<std::string> env_s, argv_s = argv;
    for (auto& [k, v] : all) env_s.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_s) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The descriptor is duplicated onto standard input in the child only. The caller still owns
    // `in` and must close its own copy.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A missing path sends the stream to the null device. Given files are truncated and readable
    // only by the owner.
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // On failure the function returns -1. Callers such as KeyringDaemon's destructor treat pid
    // values of 0 or less as "nothing to stop".
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Exit status 0 means the item with account device-key exists under the given service, and `out`
// is the stored key itself.
Ran secret_tool_lookup(const std::string& service = "corvantalink") {
    return sh("secret-tool lookup service " + quoted(service) + " account device-key");
}

// Asks the bus who owns the secrets name. Success means some daemon currently serves it, and the
// daemon checks below rely on this to tell when one has come up or gone away.
bool secrets_on_bus() {
    return sh("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
              "org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets")
               .status == 0;
}

// gnome-keyring-daemon with its files under `dir`, its login collection made and unlocked with a
// password given on standard input.
class KeyringDaemon {
  public:
    // Each daemon gets its own home, data and runtime folders under `dir`. Two daemons made with
    // different folders therefore never share a collection.
    explicit KeyringDaemon(const fs::path& dir) {
        fs::create_directories(dir / "run");
        // The runtime folder is made owner-only before the daemon starts using it.
        fs::permissions(dir / "run", fs::perms::owner_all);
        int in[2];
        // If the pipe cannot be made, the daemon is never started: pid_ stays -1 and ready_ stays
        // false, so the fixture's assertion on ready() fails.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        // A clean environment (`true`) keeps the desktop's own keyring and runtime settings out.
        // `--unlock` makes the daemon read the password from the pipe's read end, which becomes
        // its standard input.
        pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     {{"HOME", dir.string()},
                      {"XDG_DATA_HOME", (dir / "data").string()},
                      {"XDG_RUNTIME_DIR", (dir / "run").string()},
                      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                      {"PATH", "/usr/bin:/bin"}},
                     true, in[0]);
        ::close(in[0]);
        (void)!::write(in[1], "test-password", 13);
        ::close(in[1]);
        // The daemon counts as ready only once it owns the secrets name on the test's bus, waiting
        // at most ten seconds.
        ready_ = eventually([] { return secrets_on_bus(); }, 10s);
    }
    // Kills the daemon, reaps it, and then waits for the bus name to be released.
    ~KeyringDaemon() {
        // A failed spawn or an earlier end() both leave pid_ at -1, so there is nothing to stop.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The next test's daemon must be the one that owns the name.
        eventually([] { return !secrets_on_bus(); }, 10s);
    }
    KeyringDaemon(const KeyringDaemon&) = delete;

    bool ready() const { return ready_; }
    void lock() {
        sh("gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
           "org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\"");
    }
    bool locked() {
        auto r =
            sh("gdbus call --session -d org.freedesktop.secrets -o "
               "/org/freedesktop/secrets/collection/login -m org.freedesktop.DBus.Properties.Get "
               "org.freedesktop.Secret.Collection Locked");
        // A failed call prints nothing, so an unreachable daemon reads as unlocked here.
        return r.out.find("true") != std::string::npos;
    }
    // Unlocked with the password, as a desktop's login or unlock dialog does, without a prompt.
    bool unlock() {
        // Opens a plain-text session with the daemon and hands it the collection's password
        // through gnome-keyring's own interface. Both the script's exit status and a fresh Locked
        // read must agree that the collection is now open.
        return sh("/usr/bin/python3 -c \"from gi.repository import Gio, GLib\n"
                  "bus = Gio.bus_get_sync(Gio.BusType.SESSION)\n"
                  "def call(iface, method, args):\n"
                  "    return bus.call_sync('org.freedesktop.secrets', '/org/freedesktop/secrets', "
                  "iface,"
                  " method, args, None, 0, 5000, None).unpack()\n"
                  "s = call('org.freedesktop.Secret.Service', 'OpenSession', "
                  "GLib.Variant('(sv)', ('plain', GLib.Variant('s', ''))))[1]\n"
                  "call('org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface', "
                  "'UnlockWithMasterPassword', GLib.Variant('(o(oayays))', "
                  "('/org/freedesktop/secrets/collection/login', (s, b'', b'test-password', "
                  "'text/plain'))))\"")
                       .status == 0 &&
               !locked();
    }
    // A stopped daemon keeps its bus name but answers nothing. Calls to it therefore hang, which
    // is how the tests provoke keyring timeouts; resume() lets it answer again.
    void stop() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    // Ends the daemon now (the bus starts no other one).
    void end() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Cleared so the destructor does not signal or reap a process that is already gone.
        pid_ = -1;
        eventually([] { return !secrets_on_bus(); }, 10s);
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Watches the bus for calls that would unlock something (and with it, show a prompt).
class UnlockWatch {
  public:
    // Records every method call named Unlock on the test's bus into `file`. The key readers are
    // expected to make no such call, since it could show a prompt.
    explicit UnlockWatch(const fs::path& file) : file_(file) {
        pid_ = spawn({"dbus-monitor", "--session", "type='method_call',member='Unlock'"},
                     {{"DBUS_SESSION_BUS_ADDRESS", bus_address}}, false, -1, file);
        std::this_thread::sleep_for(300ms);  // until it listens
    }
    ~UnlockWatch() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool saw_unlock() const {
        return test_support::read_text(file_).find("member=Unlock") != std::string::npos;
    }

  private:
    fs::path file_;
    pid_t pid_ = -1;
};

class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        // Empty when the test is not started under dbus-run-session. The tests need a private bus,
        // so without it they stop here.
        ASSERT_FALSE(bus_address.empty()) << "run under dbus-run-session (see app/CMakeLists.txt)";
        // Also sets the variable for this process, because the in-process credential reader looks
        // the bus up from the environment.
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", bus_address);
        // The daemon lives in the temporary home, so every test starts with an empty login
        // collection.
        daemon.emplace(home.path() / "keyring");
        ASSERT_TRUE(daemon->ready()) << "gnome-keyring-daemon did not come up";
        env.home = (home.path() / "user").string();
        fs::create_directories(env.home);
        env.web_url = service.url();
        env.gateway_url = service.url() + "/gateway";
        // The engine gets the bus only through `extra`. A copy of env with other extras therefore
        // runs the engine without a keyring.
        env.extra = {{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                     {"CORVANTALINK_POLL_INTERVAL_MS", "20"}};
    }
    // Undoes any keychain time limit a test set, so the next test runs with the default.
    void TearDown() override { events::set_timing_for_tests({}); }

    fs::path session_dir() const { return fs::path(env.home) / ".corvantalink"; }
    Json session_file() const {
        // Parsing without exceptions turns a missing or unparsable session file into a discarded
        // value, so a test fails on a comparison rather than throwing.
        return Json::parse(engine_test::read_text(session_dir() / "auth-session.json"), nullptr,
                           false);
    }

    // Signs in with the engine and gives its answer; `device` gets the new device's id.
    Json sign_in(const engine_test::Env& with, std::string* device = nullptr) {
        // The engine's first output line is expected to be the pending sign-in carrying
        // `userCode`. Approving that code through the service's admin call lets the engine finish.
        engine_test::Running run({"login"}, with);
        auto line = run.read_line();
        Json pending = line ? Json::parse(*line, nullptr, false) : Json();
        if (!pending.is_object() || !pending.contains("userCode"))
            return {{"error", "no pending line"}};
        auto approved = service.admin("/admin/approve", {{"userCode", pending["userCode"]}});
        // The approval's answer names the device the service registered for this sign-in.
        if (device) *device = approved["deviceId"];
        auto done = run.wait();
        last_err = done.err;
        return done.answer();
    }
    Json engine(const std::vector<std::string>& args, const engine_test::Env& with) {
        auto done = engine_test::run_engine(args, with);
        last_err = done.err;
        return done.answer();
    }
    // Whether the key reads the account at the service.
    bool key_works(const std::string& key) {
        // Only an HTTP 200 on the account endpoint counts. Any other status, such as a refusal for
        // a revoked key, makes the key fail.
        auto r = dudo::testkit::http_request(service.url(), "GET", "/api/cli/me", "",
                                             {{"Authorization", "Bearer " + key}});
        return r.status == 200;
    }

    test_support::TempHome home;
    std::optional<ScopedEnv> bus;
    dudo::testkit::Service service{
        std::vector<std::string>{"--keepalive-ms", "200", "--poll-interval-ms", "50"}};
    std::optional<KeyringDaemon> daemon;
    engine_test::Env env;
    std::string last_err;
};

// ---- the engine -------------------------------------------------------------------------------

TEST_F(Keyring, SignInKeepsTheKeyInTheKeyringOnly) {
    // An earlier sign-in without a keyring left the key in a plain file.
    engine_test::Env no_bus = env;
    // The same home and service, but no bus address, so the engine finds no keyring and writes the
    // key to auth.json.
    no_bus.extra = {{"CORVANTALINK_POLL_INTERVAL_MS", "20"}};
    ASSERT_TRUE(sign_in(no_bus).contains("me"));
    ASSERT_EQ(session_file()["store"], "file");
    ASSERT_TRUE(fs::exists(session_dir() / "auth.json"));

    std::string device;
    // Signing in again with a keyring must move the key there and delete the old plain file.
    Json answer = sign_in(env, &device);
    ASSERT_TRUE(answer.contains("me")) << answer.dump() << last_err;
    Json meta = session_file();
    EXPECT_EQ(meta["store"], "keychain");
    EXPECT_EQ(meta["deviceId"], device);
    EXPECT_EQ(meta["webUrl"], service.url());
    EXPECT_FALSE(fs::exists(session_dir() / "auth.json"));

    auto stored = secret_tool_lookup();
    ASSERT_EQ(stored.status, 0);
    // The stored secret is the key itself, checked by its prefix and then by using it against the
    // service.
    EXPECT_TRUE(stored.out.starts_with("cvd_")) << stored.out;
    EXPECT_TRUE(key_works(stored.out));

    // Every command reads it back from there.
    EXPECT_EQ(engine({"whoami"}, env)["me"], answer["me"]);
    EXPECT_EQ(engine({"api-get", "/api/cli/me"}, env)["body"]["user"]["email"],
              "dev@corvanta.example");
}

// The engine names the item exactly as the program's reader does.
TEST_F(Keyring, ServiceNameComesFromTheEnvironmentTrimmed) {
    // `env` is the raw variable value; `service` is the name the item is expected under once
    // leading and trailing whitespace is trimmed.
    struct Case {
        std::string env, service;
    } cases[] = {
        {" \t team vault\n", "team vault"},
        {"\xE3\x80\x80"
         "caf\xC3\xA9\xC2\xA0",
         "caf\xC3\xA9"},                     // ideographic and no-break spaces
        {" \xE2\x80\x83 ", "corvantalink"},  // blank: the default
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.service);
        engine_test::Env e = env;
        e.extra.emplace_back("CORVANTALINK_KEYCHAIN_SERVICE", c.env);
        ASSERT_TRUE(sign_in(e).contains("me")) << last_err;
        EXPECT_EQ(secret_tool_lookup(c.service).status, 0);
        EXPECT_TRUE(engine({"whoami"}, e).contains("me"));
        // Set in this process too, so the program's own keychain_service() is checked against the
        // same trimmed name the engine used.
        ScopedEnv named("CORVANTALINK_KEYCHAIN_SERVICE", c.env);
        EXPECT_EQ(events::keychain_service(), c.service);
        // Signing out deletes the item, so each case starts without one and its lookup proves only
        // its own name.
        EXPECT_EQ(engine({"logout"}, e)["deviceRevoked"], true);
        EXPECT_NE(secret_tool_lookup(c.service).status, 0);
    }
}

TEST_F(Keyring, SignOutAndRevocationDeleteTheItem) {
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    ASSERT_EQ(secret_tool_lookup().status, 0);
    Json out = engine({"logout"}, env);
    EXPECT_EQ(out["deviceRevoked"], true) << out.dump();
    EXPECT_NE(secret_tool_lookup().status, 0);
    EXPECT_FALSE(fs::exists(session_dir() / "auth-session.json"));

    std::string device;
    ASSERT_TRUE(sign_in(env, &device).contains("me")) << last_err;
    ASSERT_EQ(secret_tool_lookup().status, 0);
    // Revoking the device at the service makes the next authenticated call fail with "revoked".
    // The engine then deletes the item from the keyring.
    service.admin("/admin/revoke", {{"deviceId", device}});
    EXPECT_EQ(engine({"api-get", "/api/cli/me"}, env)["error"], "revoked");
    EXPECT_NE(secret_tool_lookup().status, 0);
    // With the key gone the engine is signed out.
    EXPECT_EQ(engine({"whoami"}, env), Json::object());
}

TEST_F(Keyring, KeyThatCannotBeReadIsAnErrorNeverASignOut) {
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    // Locking the login collection keeps the item in place but makes it unreadable without an
    // unlock.
    daemon->lock();
    ASSERT_TRUE(daemon->locked());
    for (auto args : std::vector<std::vector<std::string>>{
             {"whoami"}, {"api-get", "/api/cli/me"}, {"agent", "claude", "on"}}) {
        SCOPED_TRACE(args[0]);
        // A locked keyring must give this error for every command, never the empty answer that
        // means signed out.
        EXPECT_EQ(engine(args, env)["error"], "keychain_locked");
    }
    // Signing out still ends the session here, though the locked key can be neither read (to
    // revoke the device) nor deleted.
    Json out = engine({"logout"}, env);
    EXPECT_EQ(out["signedOut"], true) << out.dump();
    EXPECT_EQ(out["deviceRevoked"], false);
    EXPECT_FALSE(fs::exists(session_dir() / "auth-session.json"));

    // The old collection stays locked and still holds a key the locked logout could not delete. A
    // new daemon in a fresh folder starts from an empty keyring.
    daemon.reset();
    daemon.emplace(home.path() / "keyring2");
    ASSERT_TRUE(daemon->ready());
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;

    // A frozen daemon plus a 500 ms engine limit must give a timeout answer well under five
    // seconds instead of a hang.
    daemon->stop();
    env.extra.emplace_back("CORVANTALINK_KEYCHAIN_TIMEOUT_MS", "500");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine({"whoami"}, env)["error"], "keychain_timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    daemon->resume();

    // With no daemon owning the secrets name, the engine reports the keyring as unavailable and
    // writes the cause to standard error with a "keyring:" prefix.
    daemon->end();
    Json who = engine({"whoami"}, env);
    EXPECT_EQ(who["error"], "keychain_unavailable") << who.dump();
    EXPECT_NE(last_err.find("keyring:"), std::string::npos) << last_err;
}

TEST_F(Keyring, WithoutAKeyringTheKeyGoesToTheFile) {
    struct Case {
        const char* what;
        std::function<void(engine_test::Env&)> arrange;
    } cases[] = {
        {"no session bus",
         [&](engine_test::Env& e) {
             // Leaves out the bus address that the fixture put in `extra`, so the engine sees no
             // session bus at all.
             e.extra = {{"CORVANTALINK_POLL_INTERVAL_MS", "20"}};
         }},
        {"a bus without a keyring", [&](engine_test::Env&) { daemon->end(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine_test::Env e = env;
        c.arrange(e);
        auto t0 = std::chrono::steady_clock::now();
        Json answer = sign_in(e);
        // Falling back to the file must not wait long for a keyring that is not there.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        ASSERT_TRUE(answer.contains("me")) << answer.dump() << last_err;
        EXPECT_EQ(session_file()["store"], "file");
        Json key = Json::parse(engine_test::read_text(session_dir() / "auth.json"), nullptr, false);
        // If auth.json lacks `deviceKey`, the empty default fails key_works, so the file must
        // really hold a working key.
        EXPECT_TRUE(key_works(key.value("deviceKey", "")));
        EXPECT_TRUE(engine({"whoami"}, e).contains("me"));
        EXPECT_EQ(engine({"logout"}, e)["signedOut"], true);
    }
}

TEST_F(Keyring, StuckKeyringAtSignInFallsBackToTheFile) {
    env.extra.emplace_back("CORVANTALINK_KEYCHAIN_TIMEOUT_MS", "500");
    // The daemon is frozen after the pending line but before approval. Storing the approved key is
    // then the step that hangs and must fall back to the file after the 500 ms limit.
    engine_test::Running run({"login"}, env);
    auto line = run.read_line();
    ASSERT_TRUE(line);
    daemon->stop();
    service.admin("/admin/approve", {{"userCode", Json::parse(*line)["userCode"]}});
    auto done = run.wait(15s);
    daemon->resume();
    EXPECT_TRUE(done.answer().contains("me")) << done.out << done.err;
    EXPECT_EQ(session_file()["store"], "file");
    EXPECT_TRUE(fs::exists(session_dir() / "auth.json"));
}

// The window gives up the sign-in while the keyring is still taking the key: the engine answers
// "cancelled" at once and no session is left.
TEST_F(Keyring, CancelWhileTheKeyIsStoredLeavesNoSession) {
    engine_test::Running run({"login"}, env);
    auto line = run.read_line();
    ASSERT_TRUE(line);
    daemon->stop();
    service.admin("/admin/approve", {{"userCode", Json::parse(*line)["userCode"]}});
    // Gives the engine time to reach the key store that hangs on the frozen daemon.
    std::this_thread::sleep_for(1s);
    // Closing the engine's standard input is how the window cancels. The engine must answer within
    // two seconds even though the keyring is still stuck.
    run.close_stdin();
    auto t0 = std::chrono::steady_clock::now();
    auto done = run.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    daemon->resume();
    EXPECT_EQ(done.answer(), (Json{{"error", "cancelled"}})) << done.out << done.err;
    // Neither the session file nor a plain key file may survive the cancel.
    EXPECT_FALSE(fs::exists(session_dir() / "auth-session.json"));
    EXPECT_FALSE(fs::exists(session_dir() / "auth.json"));
    EXPECT_EQ(engine({"whoami"}, env), Json::object());
}

// A refused read of another path is not a revocation while the account still answers: the key
// stays in the keyring, as a key in the file stays.
TEST_F(Keyring, OneRefusedReadKeepsTheKey) {
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    // Only the usage path answers 403 while the account path keeps working, so the engine must
    // treat this as one refused read and not as a revocation.
    service.admin("/admin/fault", {{"path", "/api/cli/usage"}, {"status", 403}});
    EXPECT_EQ(engine({"api-get", "/api/cli/usage?days=30"}, env)["error"], "http_403");
    EXPECT_EQ(secret_tool_lookup().status, 0);
    EXPECT_TRUE(engine({"whoami"}, env).contains("me")) << last_err;
}

// ---- the program ------------------------------------------------------------------------------

class ProgramKeyring : public Keyring {
  protected:
    void SetUp() override {
        Keyring::SetUp();
        // Stops here if the base setup failed, for example when the daemon did not come up.
        if (HasFatalFailure()) return;
        // The program reads the same home folder the engine writes.
        user_home.emplace("HOME", env.home);
        web.emplace("VESKO_WEB_URL", service.url());
        // Log lines can arrive from the event task's threads, so they are appended under the mutex
        // and read back as a copy.
        events::set_log_observer_for_tests([this](std::string_view line) {
            std::lock_guard lk(mu);
            logs.emplace_back(line);
        });
    }
    void TearDown() override {
        // Event tasks are stopped before the log observer is cleared and the timing reset, so no
        // task logs or reads the keyring after this fixture's state is gone.
        if (app) test_support::stop_events_and_wait(app->handle());
        events::set_log_observer_for_tests(nullptr);
        Keyring::TearDown();
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lk(mu);
        return logs;
    }
    bool logged(const std::string& line) {
        auto l = log_lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // Runs the credential read to completion on this thread. An error string means the keyring
    // failed; an empty optional means there is no session.
    rt::Result<std::optional<events::Session>> read_credentials() {
        return rt::block_on(events::credentials());
    }
    // Returns -1 when the service does not list the device, which is distinct from a listed device
    // with no open stream (0).
    int streams_of(const std::string& device) {
        for (auto& d : service.admin_get("/admin/devices"))
            if (d.value("id", "") == device) return d.value("streams", 0);
        return -1;
    }
    size_t count_emits(const std::string& event) {
        size_t n = 0;
        // Counts every emit of the name recorded by the test app's harness since it was created.
        for (auto& e : app->harness->emits()) n += e.event == event;
        return n;
    }

    std::optional<ScopedEnv> user_home, web;
    std::optional<test_support::TestApp> app;
    std::mutex mu;
    std::vector<std::string> logs;
};

TEST_F(ProgramKeyring, EventStreamConnectsWithTheKeyringsKey) {
    std::string device;
    ASSERT_TRUE(sign_in(env, &device).contains("me")) << last_err;
    ASSERT_FALSE(fs::exists(session_dir() / "auth.json"));
    auto creds = read_credentials();
    ASSERT_TRUE(creds.has_value()) << creds.error();
    ASSERT_TRUE(creds->has_value());
    EXPECT_EQ((*creds)->device_key, secret_tool_lookup().out);
    EXPECT_EQ((*creds)->device_id, device);

    // A test app started as if at login, whose event task then connects with the key it reads from
    // the keyring.
    app.emplace(std::vector<std::string>{"corvanta-dudo", "--autostart"});
    events::start(app->handle());
    EXPECT_TRUE(eventually([&] { return streams_of(device) == 1; }));
}

TEST_F(ProgramKeyring, KeyIsTrimmedAndAMissingItemIsNoSession) {
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    struct Case {
        // A null pointer stands for a deleted item; a null `key` means the read must report no
        // session.
        const char* stored;  // none: the item is deleted
        std::optional<std::string> key;
    } cases[] = {
        {" \t cvd_key \n\n", "cvd_key"},
        {"\xE3\x80\x80"
         "cvd_wide\xC2\xA0",
         "cvd_wide"},
        {"abc_key", std::nullopt},  // another prefix
        {nullptr, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "deleted");
        // Each case starts from an empty item. The deleted case relies on this clear alone.
        sh("secret-tool clear service corvantalink account device-key");
        if (c.stored) {
            // printf '%s' passes the stored text through unchanged, including its whitespace, so
            // the trimming is done by the reader and not the shell.
            ASSERT_EQ(sh("printf '%s' " + quoted(c.stored) +
                         " | secret-tool store --label=key service corvantalink account device-key")
                          .status,
                      0);
        }
        auto r = read_credentials();
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->has_value(), c.key.has_value());
        if (c.key) {
            EXPECT_EQ((*r)->device_key, *c.key);
        }
    }

    // With the task running, a deleted item ends the stream silently: no error line.
    app.emplace(std::vector<std::string>{"corvanta-dudo", "--autostart"});
    events::start(app->handle());
    EXPECT_TRUE(eventually([&] { return count_emits("signed-out") == 1; }));
    // Absence of an item is a signed-out state, not a keyring error, so nothing about the keychain
    // may be logged.
    for (auto& l : log_lines()) EXPECT_EQ(l.find("keychain"), std::string::npos) << l;
}

TEST_F(ProgramKeyring, LockedKeyringIsAnErrorWithoutAPromptAndKeepsTheWindowSignedIn) {
    std::string device;
    ASSERT_TRUE(sign_in(env, &device).contains("me")) << last_err;
    daemon->lock();
    ASSERT_TRUE(daemon->locked());
    {
        UnlockWatch watch(home.path() / "monitor.txt");
        auto t0 = std::chrono::steady_clock::now();
        // Against a locked collection the reader must fail fast, within two seconds, and never ask
        // for an unlock.
        auto r = read_credentials();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "keychain: locked");
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(watch.saw_unlock());
        // The watch does see an unlock when a tool asks for one.
        secret_tool_lookup();
        EXPECT_TRUE(eventually([&] { return watch.saw_unlock(); }, 5s));
    }
    // The Unlock request that secret-tool sent did not open the collection.
    EXPECT_TRUE(daemon->locked());

    app.emplace(std::vector<std::string>{"corvanta-dudo", "--autostart"});
    events::start(app->handle());
    // The task logs the locked error. It neither emits signed-out nor opens a stream, so the
    // window stays signed in.
    EXPECT_TRUE(eventually([&] { return logged("events: keychain: locked"); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_emits("signed-out"), 0u);
    EXPECT_EQ(streams_of(device), 0);
}

TEST_F(ProgramKeyring, StoppedKeyringTimesOutWithinTheLimit) {
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    events::Timing t;
    t.keychain_limit = 500ms;
    events::set_timing_for_tests(t);
    daemon->stop();
    auto t0 = std::chrono::steady_clock::now();
    auto r = read_credentials();
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows the read waited for the 500 ms limit and did not fail at once for
    // another reason.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "keychain: timed out");

    // An abort during the wait ends the task at once.
    std::atomic<bool> returned{false};
    // A limit long enough that only the abort can end the task within the test's two seconds.
    t.keychain_limit = 60s;
    events::set_timing_for_tests(t);
    auto task = rt::spawn([&]() -> rt::Task<void> {
        (void)co_await events::credentials();
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(task.finished());
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.finished(); }, 2s));
    // The coroutine never resumed after the awaited read, so the abort cancelled it instead of
    // letting it finish.
    EXPECT_FALSE(returned);
    daemon->resume();

    // The keyring answers again: the key is read as before.
    auto again = read_credentials();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->has_value());
}

TEST_F(ProgramKeyring, KeyringGoneIsTheLibrarysMessage) {
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    daemon->end();
    auto r = read_credentials();
    ASSERT_FALSE(r.has_value());
    // The library's own text is kept after the "keychain: " prefix, and it names the missing
    // secrets service.
    EXPECT_TRUE(r.error().starts_with("keychain: ")) << r.error();
    EXPECT_NE(r.error().find("org.freedesktop.secrets"), std::string::npos) << r.error();
}

}  // namespace

// ---- the real program, under Xvfb ---------------------------------------------------------------

// The program as a child process with its standard error in a file; ended when dropped.
class Program {
  public:
    // Starts the built binary with this process's environment plus `env`. Standard output goes to
    // the null device and standard error to `err`.
    Program(const EnvList& env, const fs::path& err, std::vector<std::string> args = {})
        : err_(err) {
        args.insert(args.begin(), DUDO_BIN_DIR "/corvanta-dudo");
        pid_ = spawn(args, env, false, -1, {}, err);
    }
    ~Program() {
        // Nothing is sent to a process that never started or was already reaped. Otherwise SIGTERM
        // gets five seconds before a SIGKILL.
        if (pid_ <= 0 || !running()) return;
        ::kill(pid_, SIGTERM);
        if (!eventually([&] { return !running(); }, 5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    bool running() {
        // The first successful reap is remembered, since waitpid cannot report the same child a
        // second time.
        if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
    std::string err() const { return test_support::read_text(err_); }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    fs::path err_;
};

class KeyringGui : public Keyring {
  protected:
    void SetUp() override {
        // Skipped before the base setup, so no keyring daemon starts for a test that cannot run.
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (xvfb-run)";
        Keyring::SetUp();
    }
    int streams_of(const std::string& device) {
        for (auto& d : service.admin_get("/admin/devices"))
            if (d.value("id", "") == device) return d.value("streams", 0);
        return -1;
    }
    EnvList program_env() {
        fs::path root = home.path() / "program";
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        // HOME is the engine's home, so the program reads the signed-in session. Its other folders
        // are private to the test, and link tracing adds the "links:" lines this file waits for.
        return {{"HOME", env.home},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                {"VESKO_WEB_URL", service.url()},
                {"VESKO_GATEWAY_URL", service.url() + "/gateway"},
                {"CORVANTA_DUDO_TRACE_LINKS", "1"}};
    }
};

// The keyring is read on a thread of its own: a stuck keyring holds up neither the window's loop
// nor the links it serves, and a locked one only pauses the stream.
TEST_F(KeyringGui, StuckOrLockedKeyringLeavesTheWindowWorkingAndSignedIn) {
    std::string device;
    ASSERT_TRUE(sign_in(env, &device).contains("me")) << last_err;
    auto penv = program_env();
    Program first(penv, home.path() / "first.err");
    ASSERT_TRUE(eventually([&] { return streams_of(device) == 1; }, 60s)) << first.err();

    // Freezing the daemon and then dropping the stream makes the program's reconnect read the key
    // from a keyring that never answers.
    daemon->stop();
    // Only standard error written after this point is searched below.
    auto before = first.err().size();
    service.admin("/admin/drop-streams", {{"deviceId", device}});
    // The reconnect's wait is announced; once it has passed the key is being read.
    std::string announced;
    ASSERT_TRUE(eventually(
        [&] {
            auto tail = first.err().substr(before);
            auto at = tail.find("events: reconnecting in ");
            if (at == std::string::npos || tail.find('\n', at) == std::string::npos) return false;
            // The 24 characters skipped are "events: reconnecting in ". For example, "events:
            // reconnecting in 1.5s" gives "1.5", and the sleep below then lasts 1800 ms.
            announced = tail.substr(at + 24, tail.find('s', at + 24) - at - 24);
            return true;
        },
        10s))
        << first.err();
    // Waits out the announced delay plus 300 ms, so the reconnect's key read is already stuck when
    // the link arrives.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(std::stod(announced) * 1000) + 300));
    auto link_sent = std::chrono::steady_clock::now();
    {
        // A second instance started with a link, whose handover must be served by the first
        // instance while its key read hangs.
        Program second(penv, home.path() / "second.err", {"corvantalink://launch/codex"});
        // It hands the link over and ends on its own.
        EXPECT_TRUE(eventually([&] { return !second.running(); }, 20s)) << second.err();
    }
    ASSERT_TRUE(eventually(
        [&] { return first.err().find("links: accepted codex\n") != std::string::npos; }, 20s))
        << first.err();
    auto err = first.err();
    auto timed_out = err.find("events: keychain: timed out");
    // The link must be accepted before the keyring read times out, or without any timeout yet.
    // Otherwise the link waited behind the keyring.
    EXPECT_TRUE(timed_out == std::string::npos || timed_out > err.find("links: accepted codex"))
        << "the link waited for the keyring:\n"
        << err;
    EXPECT_LT(std::chrono::steady_clock::now() - link_sent, 4s);
    EXPECT_TRUE(eventually(
        [&] { return first.err().find("events: keychain: timed out") != std::string::npos; }, 10s))
        << first.err();

    // Once the daemon answers again, the next reconnect reads the key and reopens the stream.
    daemon->resume();
    EXPECT_TRUE(eventually([&] { return streams_of(device) == 1; }, 30s)) << first.err();

    // A locked keyring after a dropped stream leaves the program running without a stream. The
    // program must not unlock the keyring to get the key.
    daemon->lock();
    service.admin("/admin/drop-streams", {{"deviceId", device}});
    EXPECT_TRUE(eventually(
        [&] { return first.err().find("events: keychain: locked") != std::string::npos; }, 20s))
        << first.err();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(streams_of(device), 0);
    EXPECT_TRUE(daemon->locked());
}

// Locked when the program starts: the page says so (not that the network is gone), and the
// account fills in within seconds of the unlock, long before the minute's refresh.
TEST_F(KeyringGui, LockedAtStartIsNamedAndFillsInOnceUnlocked) {
    if (access(test_support::kWebDriver, X_OK) != 0) GTEST_SKIP() << "no WebDriver";
    ASSERT_TRUE(sign_in(env).contains("me")) << last_err;
    daemon->lock();
    ASSERT_TRUE(daemon->locked());
    // WebKitWebDriver starts the program with the test's environment.
    std::list<ScopedEnv> program;
    for (auto& [k, v] : program_env()) program.emplace_back(k, v);
    test_support::DriverProcess d(home.path() / "driver.log");
    ASSERT_TRUE(d.wait_ready(30s));
    ASSERT_FALSE(d.new_session(DUDO_BIN_DIR "/corvanta-dudo").empty())
        << test_support::read_file(home.path() / "driver.log");
    auto text = [&] {
        // Returns an empty string while there is no body or the script answers with something that
        // is not a string.
        auto t = d.execute("return document.body ? document.body.textContent : '';");
        return t.is_string() ? t.get<std::string>() : std::string();
    };
    auto shows = [&](const std::string& words) { return text().find(words) != std::string::npos; };
    // The page must name the locked keyring rather than a lost network, and keep showing its
    // placeholder account until the unlock.
    ASSERT_TRUE(eventually([&] { return shows("Your keyring is locked"); }, 60s)) << text();
    EXPECT_FALSE(shows("back online")) << text();
    EXPECT_TRUE(shows("Your company")) << text();
    EXPECT_TRUE(daemon->locked()) << "the program unlocked the keyring";

    ASSERT_TRUE(daemon->unlock());
    auto unlocked = std::chrono::steady_clock::now();
    // The account's name appears and every mention of the keyring is gone, showing the page read
    // the key after the unlock.
    EXPECT_TRUE(eventually([&] { return shows("Corvanta Dev") && !shows("keyring"); }, 60s))
        << text();
    // The minute's refresh would have filled it in too, but only much later.
    EXPECT_LT(std::chrono::steady_clock::now() - unlocked, 20s);
    EXPECT_FALSE(shows("Your company")) << text();
}

/*
 * Tests events::credentials, which reads a session file and a key file in a folder under the home
 * directory. It yields a Session with the web URL, device id and device key, no session at all, or
 * an error string. Other tests check the folder lookup when HOME is unset, the immediate error for
 * keychain storage when no session bus is reachable, and an abort while the file read is blocked.
 * KeychainService checks how the service name is taken from the environment.
 */
#include "events/credentials.hpp"

#include "events/task.hpp"
#include "support/fake_engine.hpp"
#include "support/test_app.hpp"
#include "urls.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using events::Session;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

// This wrapper blocks the test thread until the coroutine has finished.
rt::Result<std::optional<Session>> read_credentials() {
    return rt::block_on(events::credentials());
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        folder = home.path() / ".corvantalink";
        fs::create_directories(folder);
        tools = home.path() / "tools";
        fs::create_directories(tools);
    }
    void TearDown() override { events::set_timing_for_tests({}); }
    // Any old file is removed first, so an empty text leaves no file, which is how a case says "no
    // file".
    void write(const std::string& name, const std::string& text) {
        fs::remove(folder / name);
        if (!text.empty()) std::ofstream(folder / name, std::ios::binary) << text;
    }

    test_support::TempHome home;
    fs::path folder, tools;
};

struct FileCase {
    const char* what;
    std::string session;  // empty: no file
    std::string auth;
    // A case with no web_url expects no session; the device id and key defaults are compared only
    // when a session is expected.
    std::optional<std::string> web_url;  // none: no session at all
    std::optional<std::string> device_id = std::nullopt;
    std::string key = "";
};

TEST_F(Credentials, FileStoreCases) {
    ScopedEnv web("VESKO_WEB_URL", "http://default.example//");
    const std::string good_auth = R"({"deviceKey":"cvd_abc","other":1})";
    // Together these cases show a session only when store is exactly the lower-case text "file" in
    // a valid UTF-8 JSON object. The key must be text starting with the exact lower-case prefix,
    // and it is kept as stored, including the prefix alone or a trailing line feed. A webUrl that
    // is not text falls back to the variable with its trailing slashes dropped, "///" becomes
    // empty, and only a text deviceId is kept.
    const FileCase cases[] = {
        {"no files", "", "", std::nullopt},
        {"a full session", R"({"store":"file","webUrl":"http://h:1/base/","deviceId":"d1"})", good_auth,
         "http://h:1/base", "d1", "cvd_abc"},
        {"store in capitals", R"({"store":"File","webUrl":"http://h"})", good_auth, std::nullopt},
        {"no store", R"({"webUrl":"http://h"})", good_auth, std::nullopt},
        {"store not text", R"({"store":1})", good_auth, std::nullopt},
        {"an array", R"(["file"])", good_auth, std::nullopt},
        {"not JSON", R"({"store":"file")", good_auth, std::nullopt},
        {"not UTF-8", "{\"store\":\"file\",\"webUrl\":\"http://h\xff\"}", good_auth, std::nullopt},
        {"no auth.json", R"({"store":"file"})", "", std::nullopt},
        {"auth.json not JSON", R"({"store":"file"})", "cvd_abc", std::nullopt},
        {"a key with a leading space", R"({"store":"file"})", R"({"deviceKey":" cvd_abc"})", std::nullopt},
        {"a key that is not text", R"({"store":"file"})", R"({"deviceKey":7})", std::nullopt},
        {"a key of another prefix", R"({"store":"file"})", R"({"deviceKey":"cvx_abc"})", std::nullopt},
        {"a key in capitals", R"({"store":"file"})", R"({"deviceKey":"CVD_abc"})", std::nullopt},
        {"a key shorter than the prefix", R"({"store":"file"})", R"({"deviceKey":"cvd"})", std::nullopt},
        {"the prefix alone", R"({"store":"file"})", R"({"deviceKey":"cvd_"})", "http://default.example",
         std::nullopt, "cvd_"},
        {"a key with a trailing line feed is kept as stored", R"({"store":"file"})",
         R"({"deviceKey":"cvd_a\n"})", "http://default.example", std::nullopt, "cvd_a\n"},
        {"webUrl null", R"({"store":"file","webUrl":null,"deviceId":5})", good_auth, "http://default.example",
         std::nullopt, "cvd_abc"},
        {"webUrl a number", R"({"store":"file","webUrl":3})", good_auth, "http://default.example",
         std::nullopt, "cvd_abc"},
        {"webUrl of slashes only", R"({"store":"file","webUrl":"///","deviceId":""})", good_auth, "",
         "", "cvd_abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("auth-session.json", c.session);
        write("auth.json", c.auth);
        auto r = read_credentials();
        // Every case expects success: unreadable or rejected files mean no session, not an error.
        ASSERT_TRUE(r.has_value()) << r.error();
        if (!c.web_url) {
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->web_url, *c.web_url);
        EXPECT_EQ((*r)->device_id, c.device_id);
        EXPECT_EQ((*r)->device_key, c.key);
    }
}

TEST_F(Credentials, WithoutHomeTheFolderIsUnderTheCurrentFolder) {
    write("auth-session.json", R"({"store":"file","webUrl":"http://rel"})");
    write("auth.json", R"({"deviceKey":"cvd_rel"})");
    auto cwd = fs::current_path();
    fs::current_path(home.path());
    std::optional<ScopedEnv> no_home;
    // The optional lets HOME be restored, and then the working folder, before the asserts, so a
    // failing assert cannot leave either changed.
    no_home.emplace("HOME", std::nullopt);
    auto r = read_credentials();
    no_home.reset();
    fs::current_path(cwd);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->device_key, "cvd_rel");
}

// The keyring itself is exercised under a D-Bus session of its own (keyring/); here there is none.
TEST_F(Credentials, KeychainWithoutASessionBusIsAnErrorAtOnce) {
    write("auth-session.json", R"({"store":"keychain","webUrl":"http://k/"})");
    write("auth.json", R"({"deviceKey":"cvd_not_this_one"})");
    // With no bus address and a runtime folder that does not exist, no session bus can be found;
    // the call must fail within 2 s, without using the key file.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", (home.path() / "no-runtime").string());
    auto t0 = std::chrono::steady_clock::now();
    auto r = read_credentials();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "keychain: no session bus");
}

TEST(KeychainService, NameFromTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::string service;
    } cases[] = {
        {std::nullopt, "corvantalink"},
        {"", "corvantalink"},
        {"  \t\n ", "corvantalink"},
        {"\xC2\xA0\xE3\x80\x80", "corvantalink"},  // no-break and ideographic spaces only
        {"  team vault \n", "team vault"},
        {"\xE2\x80\x83" "caf\xC3\xA9\xC2\xA0", "caf\xC3\xA9"},
        {"bad\xff", "corvantalink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        ScopedEnv env("CORVANTALINK_KEYCHAIN_SERVICE", c.env);
        EXPECT_EQ(events::keychain_service(), c.service);
    }
}

// An abort while the task waits on the session file (a pipe nobody writes to) ends it at once.
TEST_F(Credentials, AbortDuringTheFileReadEndsAtOnce) {
    auto fifo = folder / "auth-session.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Holding the FIFO open for both reading and writing keeps a writer present, so a read on it
    // blocks instead of seeing end of file.
    rt::UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // a writer that never writes
    ASSERT_TRUE(writer);
    std::atomic<bool> returned{false};
    auto task = rt::spawn([&]() -> rt::Task<void> {
        (void)co_await events::credentials();
        returned = true;
    });
    // The task is still unfinished after 100 ms, which shows that it is blocked in the read before
    // the abort is sent.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(task.finished());
    task.abort();
    EXPECT_TRUE(test_support::eventually([&] { return task.finished(); }, 5s));
    EXPECT_FALSE(returned);
    // The writer is closed and the FIFO removed only after the task has ended.
    writer.reset();
    fs::remove(fifo);
}

}  // namespace

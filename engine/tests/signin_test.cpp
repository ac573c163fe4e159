// The engine against the development account service: sign-in, session, account reads and the
// ways each of them fails.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "engine/tests/support.hpp"
#include "service/testkit/service_fixture.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using dudo::testkit::Service;

// Points the web URL at the fixture service and the gateway at its "/gateway" path, with the given
// home.
Env env_for(const Service& service, const TempDir& home) {
    Env env;
    env.home = home.path.string();
    env.web_url = service.url();
    env.gateway_url = service.url() + "/gateway";
    return env;
}

// Parsing does not throw, so a malformed line gives a discarded value, and a missing line (timeout
// or end of output) gives a null Json.
Json parse(const std::optional<std::string>& line) {
    return line ? Json::parse(*line, nullptr, false) : Json();
}

// Only the permission bits are kept, e.g. 0700 for the session folder; if stat fails, st stays
// zeroed and the result is 0.
unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Starts "login" and gives the running engine with its pending line already read.
struct Login {
    // Blocks on read_line's default timeout for the first output line, the pending event with
    // userCode and verificationUrl. Standard input stays open, since closing it cancels the
    // sign-in, as EndOfInputCancelsAtOnce shows.
    Login(const Env& env) : run({"login"}, env) { pending = parse(run.read_line()); }
    Running run;
    Json pending;
    // Empty when the pending line carries no userCode.
    std::string code() const { return pending.value("userCode", ""); }
};

TEST(SignIn, ApprovedSignInKeepsASessionThatReadsTheAccount) {
    // A 100 ms poll interval at the service lets the engine notice approval quickly.
    Service service({"--poll-interval-ms", "100"});
    TempDir home;
    Env env = env_for(service, home);

    Login login(env);
    ASSERT_EQ(login.pending.value("event", ""), "pending");
    EXPECT_FALSE(login.code().empty());
    EXPECT_EQ(login.pending.value("verificationUrl", ""),
              service.url() + "/device?code=" + login.code());
    // The browser page shows the code with the buttons to approve it.
    auto page = dudo::testkit::http_request(service.url(), "GET", "/device?code=" + login.code());
    EXPECT_NE(page.body.find(login.code()), std::string::npos);
    EXPECT_NE(page.body.find("Approve"), std::string::npos);

    // The approve answer includes the deviceId that must end up in the stored session.
    auto approved = service.admin("/admin/approve", {{"userCode", login.code()}});
    auto done = login.run.wait();
    EXPECT_EQ(done.exit_code, 0);
    Json answer = done.answer();
    EXPECT_EQ(answer["me"]["user"]["email"], "dev@corvanta.example");
    EXPECT_EQ(answer["me"]["organization"]["name"], "Corvanta Dev");

    // The session is split in two: auth-session.json holds store, webUrl and deviceId, auth.json
    // holds the device key; the folder is 0700 and both files 0600.
    fs::path dir = home.path / ".corvantalink";
    Json meta = Json::parse(read_text(dir / "auth-session.json"));
    Json key = Json::parse(read_text(dir / "auth.json"));
    EXPECT_EQ(meta["store"], "file");
    EXPECT_EQ(meta["webUrl"], service.url());
    EXPECT_EQ(meta["deviceId"], approved["deviceId"]);
    EXPECT_TRUE(key["deviceKey"].get<std::string>().starts_with("cvd_"));
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir / "auth-session.json"), 0600u);
    EXPECT_EQ(mode(dir / "auth.json"), 0600u);

    // whoami reads the account again with the stored key and must match what login answered.
    auto who = run_engine({"whoami"}, env).answer();
    EXPECT_EQ(who["me"], answer["me"]);

    auto me = run_engine({"api-get", "/api/cli/me"}, env).answer();
    EXPECT_EQ(me["body"]["user"]["name"], "Dev User");
    EXPECT_EQ(me["body"]["monthlyLimitUsd"], 150.0);

    auto usage = run_engine({"api-get", "/api/cli/usage?days=30"}, env).answer();
    ASSERT_TRUE(usage["body"]["daily"].is_array());
    EXPECT_EQ(usage["body"]["daily"].size(), 30u);
    // The last daily entry is today's, and its date string is ten characters long.
    std::string today = usage["body"]["daily"].back()["date"];
    EXPECT_EQ(today.size(), 10u);
    EXPECT_TRUE(usage["body"]["spendUsd"].is_number());
    EXPECT_TRUE(usage["body"]["requests"].is_number());
    EXPECT_EQ(usage["body"]["limitUsd"], 150.0);

    // A limit set at the service shows in the next read.
    service.admin("/admin/usage", {{"spendUsd", 42.5}, {"limitUsd", 60}});
    usage = run_engine({"api-get", "/api/cli/usage?days=30"}, env).answer();
    // The admin spend of 42.5 lands on the last, current day of the list.
    EXPECT_EQ(usage["body"]["daily"].back()["spendUsd"], 42.5);
    EXPECT_EQ(usage["body"]["limitUsd"], 60);
}

TEST(SignIn, RevokedDeviceAndSignOut) {
    Service service({"--poll-interval-ms", "100"});
    TempDir home;
    Env env = env_for(service, home);

    Login first(env);
    auto device = service.admin("/admin/approve", {{"userCode", first.code()}});
    ASSERT_TRUE(first.run.wait().answer().contains("me"));
    // Once the service revokes the device, every read with the old key answers revoked.
    service.admin("/admin/revoke", {{"deviceId", device["deviceId"]}});
    EXPECT_EQ(run_engine({"whoami"}, env).answer()["error"], "revoked");
    EXPECT_EQ(run_engine({"api-get", "/api/cli/me"}, env).answer()["error"], "revoked");
    // Another path's refusal counts once the account read confirms it.
    EXPECT_EQ(run_engine({"api-get", "/api/cli/usage?days=30"}, env).answer()["error"], "revoked");

    // Signing in again replaces the revoked session; signing out revokes the new device.
    Login second(env);
    // device now holds the second device's id, the one logout must revoke at the service.
    device = service.admin("/admin/approve", {{"userCode", second.code()}});
    ASSERT_TRUE(second.run.wait().answer().contains("me"));
    auto out = run_engine({"logout"}, env);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.answer().contains("error"));
    EXPECT_EQ(out.answer()["deviceRevoked"], true);
    // Finds the second device in the service's device list and reads its revoked flag.
    bool revoked_at_service = false;
    for (auto& d : service.admin_get("/admin/devices")) {
        if (d["id"] == device["deviceId"]) revoked_at_service = d["revoked"];
    }
    EXPECT_TRUE(revoked_at_service);
    EXPECT_FALSE(fs::exists(home.path / ".corvantalink" / "auth.json"));
    EXPECT_FALSE(fs::exists(home.path / ".corvantalink" / "auth-session.json"));

    // Signed out, whoami exits 0 with an empty object, while api-get answers signed_out.
    auto who = run_engine({"whoami"}, env);
    EXPECT_EQ(who.exit_code, 0);
    EXPECT_EQ(who.answer(), Json::object());
    EXPECT_EQ(run_engine({"api-get", "/api/cli/me"}, env).answer()["error"], "signed_out");
}

TEST(SignIn, EndOfInputCancelsAtOnce) {
    // A long poll interval, and then a poll request that the service holds: neither is waited for.
    Service service({"--poll-interval-ms", "30000"});
    TempDir home;
    Env env = env_for(service, home);
    // Each case changes only the extra environment for its run.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> extra;
    };
    // The first case keeps the service's 30 s interval, so the engine sits between polls; the
    // second sets a 50 ms interval so a poll starts at once and meets the held request.
    std::vector<Case> cases = {
        {"waiting between polls", {}},
        {"inside a stalled poll", {{"CORVANTALINK_POLL_INTERVAL_MS", "50"}}},
    };
    // Up to 100 poll requests are each held for 10000 ms, far longer than the 1 s the test allows.
    service.admin("/admin/fault",
                  {{"path", "/api/cli/device/poll"}, {"count", 100}, {"delayMs", 10000}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env e = env;
        e.extra = c.extra;
        Login login(e);
        ASSERT_EQ(login.pending.value("event", ""), "pending");
        // The 200 ms pause lets the engine reach its wait, and in the second case enter a poll,
        // before input closes.
        std::this_thread::sleep_for(200ms);
        auto start = std::chrono::steady_clock::now();
        login.run.close_stdin();
        // The 5 s cap only stops a stuck engine; the check that matters is the 1 s bound below.
        auto done = login.run.wait(5s);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(done.answer(), (Json{{"error", "cancelled"}}));
        EXPECT_LT(took, 1s);
        // A cancelled sign-in leaves no key file.
        EXPECT_FALSE(fs::exists(home.path / ".corvantalink" / "auth.json"));
    }
}

TEST(SignIn, RefusedSignInsGiveTheirCodes) {
    Service service({"--poll-interval-ms", "100"});
    TempDir home;
    Env env = env_for(service, home);
    struct Case {
        const char* admin_path;
        Json extra;
        const char* code;
    };
    std::vector<Case> cases = {
        {"/admin/deny", Json::object(), "denied"},
        {"/admin/expire", Json::object(), "expired"},
        {"/admin/approve", {{"email", "solo@example.com"}}, "no_organization"},
    };
    // Each case refuses the pending code at the service in a different way; the "no_organization"
    // case approves as an email with no organization, with the extra field merged into the request
    // body.
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        Login login(env);
        Json body = c.extra;
        body["userCode"] = login.code();
        service.admin(c.admin_path, body);
        auto done = login.run.wait();
        EXPECT_EQ(done.answer(), (Json{{"error", c.code}}));
        EXPECT_EQ(done.exit_code, 1);
        // None of the refusals writes a key file.
        EXPECT_FALSE(fs::exists(home.path / ".corvantalink" / "auth.json"));
    }
}

TEST(SignIn, CodeLeftWaitingExpires) {
    // With a 400 ms code life and nobody approving, the run ends with expired on its own.
    Service service({"--poll-interval-ms", "100", "--code-ttl-ms", "400"});
    TempDir home;
    Login login(env_for(service, home));
    EXPECT_EQ(login.run.wait().answer(), (Json{{"error", "expired"}}));
}

TEST(SignIn, SlowDownStretchesThePollInterval) {
    Service service({"--poll-interval-ms", "100"});
    TempDir home;
    // The poll fault answers slow_down with an interval of 0.6, which the 600 ms bound below
    // treats as seconds.
    service.admin("/admin/fault", {{"path", "/api/cli/device/poll"},
                                   {"status", 400},
                                   {"body", R"({"error":"slow_down","interval":0.6})"}});
    Login login(env_for(service, home));
    auto start = std::chrono::steady_clock::now();
    // Approve at once; the engine still has to wait out the longer interval before it learns.
    service.admin("/admin/approve", {{"userCode", login.code()}});
    auto done = login.run.wait();
    EXPECT_TRUE(done.answer().contains("me")) << done.out;
    // Approval came at once, yet at least 600 ms pass, so the engine waited out the stretched
    // interval before its next poll.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

// Times beyond any sensible range are bounded: neither a fast poll nor an instant expiry.
TEST(SignIn, HugeIntervalAndCodeLifeFromTheServiceAreBounded) {
    // Default options; every answer that matters in this test comes from a fault.
    Service service;
    TempDir home;
    Env env = env_for(service, home);
    // start_body is left open, and each case appends its own expiresIn and interval and the
    // closing brace.
    const std::string start_body =
        R"({"deviceCode":"dc","userCode":"ABCD-EFGH","verificationUrl":"http://x/device",)";
    {
        SCOPED_TRACE("interval");
        // An interval of 1e300 must not become a short wait: no line arrives within 1 s, and
        // closing input still cancels at once.
        service.admin("/admin/fault",
                      {{"path", "/api/cli/device/start"},
                       {"status", 200},
                       {"body", start_body + R"("expiresIn":600,"interval":1e300})"}});
        Login login(env);
        ASSERT_EQ(login.pending.value("event", ""), "pending");
        // A poll would meet the service's "invalid_grant" for this unknown code and end the run.
        EXPECT_FALSE(login.run.read_line(1s).has_value());
        login.run.close_stdin();
        EXPECT_EQ(login.run.wait(5s).answer(), (Json{{"error", "cancelled"}}));
    }
    {
        SCOPED_TRACE("code life");
        // An expiresIn of 1e300 must not make the code count as already expired, so the engine
        // keeps polling with its 0.05 interval.
        service.admin("/admin/fault",
                      {{"path", "/api/cli/device/start"},
                       {"status", 200},
                       {"body", start_body + R"("expiresIn":1e300,"interval":0.05})"}});
        // The test expects three authorization_pending answers before the approval below is
        // reached.
        service.admin("/admin/fault", {{"path", "/api/cli/device/poll"},
                                       {"count", 3},
                                       {"status", 400},
                                       {"body", R"({"error":"authorization_pending"})"}});
        service.admin("/admin/fault",
                      {{"path", "/api/cli/device/poll"},
                       {"status", 200},
                       {"body", R"({"deviceId":"dev_x","deviceKey":"cvd_x","me":{"user":{}}})"}});
        Login login(env);
        ASSERT_EQ(login.pending.value("event", ""), "pending");
        // The answer passes on the poll's me object as given, here a user with no fields.
        EXPECT_EQ(login.run.wait().answer(), (Json{{"me", {{"user", Json::object()}}}}));
    }
}

// Service answers that are not what the engine expects: each gives its own code, promptly.
TEST(SignIn, FaultyServiceAnswersGiveClearCodes) {
    Service service({"--poll-interval-ms", "100"});
    TempDir home;
    Env env = env_for(service, home);
    // A 700 ms HTTP timeout turns the 3000 ms stalls below into network_timeout well inside the 3
    // s bound.
    env.extra = {{"CORVANTALINK_HTTP_TIMEOUT_MS", "700"}};
    // A session with a key the service knows.
    {
        // The sign-in runs in its own block, so it has finished and left a working key before any
        // fault is set.
        Login login(env);
        service.admin("/admin/approve", {{"userCode", login.code()}});
        ASSERT_TRUE(login.run.wait().answer().contains("me"));
    }
    struct Case {
        const char* name;
        std::string path;
        Json fault;
        std::vector<std::string> args;
        std::string code;
    };
    // HTTP errors map to "http_" plus the status, bodies that do not parse or have the wrong shape
    // map to invalid_response, and stalls map to network_timeout. This holds for the account reads
    // and for both sign-in requests, including a key whose CR LF would split a header.
    std::vector<Case> cases = {
        {"429 on a read", "/api/cli/me", {{"status", 429}}, {"whoami"}, "http_429"},
        {"502 on a read",
         "/api/cli/usage",
         {{"status", 502}, {"body", "<html>bad gateway</html>"}},
         {"api-get", "/api/cli/usage?days=30"},
         "http_502"},
        {"not JSON",
         "/api/cli/me",
         {{"status", 200}, {"body", "hello"}},
         {"api-get", "/api/cli/me"},
         "invalid_response"},
        {"stalled read", "/api/cli/me", {{"delayMs", 3000}}, {"whoami"}, "network_timeout"},
        {"account that is null",
         "/api/cli/me",
         {{"status", 200}, {"body", "null"}},
         {"whoami"},
         "invalid_response"},
        {"account that is a list",
         "/api/cli/me",
         {{"status", 200}, {"body", "[]"}},
         {"whoami"},
         "invalid_response"},
        {"429 on start", "/api/cli/device/start", {{"status", 429}}, {"login"}, "http_429"},
        {"500 on start", "/api/cli/device/start", {{"status", 500}}, {"login"}, "http_500"},
        {"start not JSON",
         "/api/cli/device/start",
         {{"status", 200}, {"body", "{oops"}},
         {"login"},
         "invalid_response"},
        {"stalled start",
         "/api/cli/device/start",
         {{"delayMs", 3000}},
         {"login"},
         "network_timeout"},
        {"429 on poll", "/api/cli/device/poll", {{"status", 429}}, {"login"}, "http_429"},
        {"503 on poll", "/api/cli/device/poll", {{"status", 503}}, {"login"}, "http_503"},
        {"poll not JSON",
         "/api/cli/device/poll",
         {{"status", 400}, {"body", "nope"}},
         {"login"},
         "invalid_response"},
        {"approval without a key",
         "/api/cli/device/poll",
         {{"status", 200}, {"body", R"({"deviceId":"x"})"}},
         {"login"},
         "invalid_response"},
        {"approval with a key that cannot be sent",
         "/api/cli/device/poll",
         {{"status", 200}, {"body", R"({"deviceId":"x","deviceKey":"cvd_a\r\nX-Evil: 1"})"}},
         {"login"},
         "invalid_response"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json fault = c.fault;
        fault["path"] = c.path;
        service.admin("/admin/fault", fault);
        auto start = std::chrono::steady_clock::now();
        Running run(c.args, env);  // standard input stays open, as for a real sign-in
        auto done = run.wait(10s);
        EXPECT_EQ(done.answer(), (Json{{"error", c.code}})) << done.out << done.err;
        // Every case, stalls included, has to end within 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        // Clearing the faults after each case keeps one case's fault from reaching the next.
        service.admin("/admin/faults/clear");
    }
}

// The poll hands over a key, but the account cannot be read with it: the sign-in fails, and the
// earlier session and the tools on it stay as they were.
TEST(SignIn, ApprovalWhoseAccountCannotBeReadKeepsNoSession) {
    Service service({"--poll-interval-ms", "100"});
    TempDir home;
    Env env = env_for(service, home);
    env.extra = {{"CORVANTALINK_HTTP_TIMEOUT_MS", "700"}};
    // An earlier session with key cvd_before, and Claude settings written from it by "agent claude
    // on", are kept as snapshots to compare after each failed sign-in.
    write_session(home.path, service.url(), "cvd_before", "dev_before");
    ASSERT_EQ(run_engine({"agent", "claude", "on"}, env).answer()["status"]["enabled"], true);
    const std::string session_before = read_text(home.path / ".corvantalink/auth.json");
    const std::string claude_before = read_text(home.path / ".claude/settings.json");
    struct Case {
        const char* name;
        std::optional<Json> me_fault;
        std::string code;
    } cases[] = {
        {"key refused", std::nullopt, "revoked"},  // the service does not know the key
        {"account read times out", Json{{"delayMs", 3000}}, "network_timeout"},
        {"account read fails", Json{{"status", 500}}, "http_500"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The poll approves at once with key cvd_x, which the service does not know. With no me
        // fault the account read answers revoked; otherwise the me fault sets the code.
        service.admin("/admin/fault", {{"path", "/api/cli/device/poll"},
                                       {"status", 200},
                                       {"body", R"({"deviceId":"dev_x","deviceKey":"cvd_x"})"}});
        if (c.me_fault) {
            Json fault = *c.me_fault;
            fault["path"] = "/api/cli/me";
            service.admin("/admin/fault", fault);
        }
        Login login(env);
        ASSERT_EQ(login.pending.value("event", ""), "pending");
        EXPECT_EQ(login.run.wait().answer(), (Json{{"error", c.code}}));
        // Byte-equal contents show that the failed sign-in left the old session and Claude's
        // settings untouched.
        EXPECT_EQ(read_text(home.path / ".corvantalink/auth.json"), session_before);
        EXPECT_EQ(read_text(home.path / ".claude/settings.json"), claude_before);
        service.admin("/admin/faults/clear");
    }
}

// A listener that answers every connection with bytes that are not HTTP.
struct NotHttpServer {
    // Binds port 0 on loopback so the system picks a free port, which getsockname then reads back.
    NotHttpServer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(fd, 8);
        thread = std::thread([this] {
            for (;;) {
                // The loop ends when accept fails, which the destructor causes by shutting down
                // the socket.
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                std::this_thread::sleep_for(50ms);
                // The banner is sent without its terminating NUL (sizeof minus 1) after a 50 ms
                // pause, and the connection is then closed.
                const char junk[] = "SSH-2.0-OpenSSH\r\n\r\n";
                (void)!::write(c, junk, sizeof junk - 1);
                ::close(c);
            }
        });
    }
    // shutdown wakes the blocked accept so the thread returns and join does not hang.
    ~NotHttpServer() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
    int fd;
    int port;
    std::thread thread;
};

// An IPv6 loopback listener that keeps the first request's head and answers it with "{}".
struct RecordingServer6 {
    RecordingServer6() {
        // Port 0 and getsockname pick and read back a free port, as in NotHttpServer, but on the
        // IPv6 loopback.
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin6_port);
        ::listen(fd, 8);
        thread = std::thread([this] {
            // Only the first connection is served; the thread ends after answering it.
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // Reads until the blank line that ends the request head, or until end of file or an
            // error.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // Content-Length 2 matches the two-byte "{}" body.
            const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            (void)!::write(c, reply, sizeof reply - 1);
            ::close(c);
        });
    }
    // Stops listening and waits for the connection's thread; `head` is complete afterwards.
    const std::string& finish() {
        ::shutdown(fd, SHUT_RDWR);
        // The joinable check lets finish run twice, once from the test and again from the
        // destructor.
        if (thread.joinable()) thread.join();
        return head;
    }
    ~RecordingServer6() {
        finish();
        ::close(fd);
    }
    int fd;
    int port;
    std::string head;
    std::thread thread;
};

TEST(SignIn, IPv6ServiceAddressIsBracketedInTheHostHeader) {
    TempDir home;
    RecordingServer6 server;
    Env env;
    env.home = home.path.string();
    env.web_url = "http://[::1]:" + std::to_string(server.port);
    write_session(home.path, env.web_url);
    // whoami turns the "{}" reply into an empty me object.
    EXPECT_EQ(run_engine({"whoami"}, env).answer(), (Json{{"me", Json::object()}}));
    // finish joins the server thread first, so the head is complete before it is searched.
    const std::string& head = server.finish();
    EXPECT_NE(head.find("\r\nHost: [::1]:" + std::to_string(server.port) + "\r\n"),
              std::string::npos)
        << head;
}

TEST(SignIn, UnreachableOrForeignServiceGivesNetworkCodes) {
    TempDir home;
    Env env;
    env.home = home.path.string();
    {
        // Nothing listens: whoami with a session, and a new sign-in.
        Service service;
        env.web_url = service.url();
        // Stopping the service after taking its URL leaves an address where nothing listens.
        service.stop();
        write_session(home.path, env.web_url);
        for (auto args :
             {std::vector<std::string>{"whoami"}, {"api-get", "/api/cli/me"}, {"login"}}) {
            Running run(args, env);  // input open: "login" must not end as cancelled
            auto done = run.wait();
            std::string code = done.answer().value("error", "");
            // Any error code beginning with "network" passes; the exact name is not checked.
            EXPECT_TRUE(code.starts_with("network")) << args[0] << ": " << done.out;
        }
    }
    NotHttpServer junk;
    env.web_url = "http://127.0.0.1:" + std::to_string(junk.port);
    write_session(home.path, env.web_url);
    // A listener that answers with bytes that are not HTTP gives invalid_response rather than a
    // network code.
    EXPECT_EQ(run_engine({"whoami"}, env).answer()["error"], "invalid_response");
    // A URL with a scheme other than http also gives a network code.
    env.web_url = "ftp://127.0.0.1";
    write_session(home.path, env.web_url);
    EXPECT_TRUE(run_engine({"whoami"}, env).answer().value("error", "").starts_with("network"));
}

}  // namespace
}  // namespace engine_test

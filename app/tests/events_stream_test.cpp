/*
 * Tests the events stream task and its pure helpers: SipHash and jitter, URL parsing and
 * control-character escaping. It then exercises the task itself against fake HTTP servers, a fake
 * engine script and a development service. The Stream fixture collects the task's log lines in a
 * mutex-guarded vector and makes a temporary home with bin and session folders. It also installs a
 * fake engine that records each run's time and arguments. Tests write session files, start the
 * task, then poll logs, emits, engine runs and server connection counts. TearDown stops and awaits
 * the task before resetting the observer and timing. ServiceStream swaps in the real engine and
 * the service for end-to-end change, revocation and sign-out checks.
 */
#include "events/stream.hpp"

#include "events/credentials.hpp"
#include "events/task.hpp"
#include "service/testkit/service_fixture.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_server.hpp"
#include "support/test_app.hpp"
#include "tray/model.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

using shell::Json;
namespace fs = std::filesystem;
using test_support::FakeServer;
using namespace std::chrono_literals;

// ---- pure parts --------------------------------------------------------------------------------

TEST(Jitter, SipHashMatchesTheReferenceVectors) {
    // SipHash-2-4 reference outputs for the key 00 01 … 0f; SipHash-1-3 runs the same code.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // The rounds are the last two arguments. The fifteen-byte input (bytes 0 through 14) fills one
    // 8-byte block and leaves a partial final one. The last check only requires that 1-3 rounds
    // differ from 2-4.
    EXPECT_EQ(events::siphash(k0, k1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(events::siphash(k0, k1, std::string_view("\x00", 1), 2, 4), 0x74f839c593dc67fdULL);
    std::string fifteen;
    for (char c = 0; c < 15; ++c) fifteen += c;
    EXPECT_EQ(events::siphash(k0, k1, fifteen, 2, 4), 0xa129ca6149be45e5ULL);
    EXPECT_NE(events::siphash(k0, k1, "", 1, 3), events::siphash(k0, k1, "", 2, 4));
}

TEST(Jitter, FactorAndRange) {
    // The cases pin the factor as 0.5 + (value mod 1000) / 2000. So 999 gives 0.9995, 1000 wraps
    // back to 0.5, and every factor lies in [0.5, 0.9995].
    EXPECT_EQ(events::jitter_factor(0), 0.5);
    EXPECT_EQ(events::jitter_factor(999), 0.9995);
    EXPECT_EQ(events::jitter_factor(1000), 0.5);
    EXPECT_EQ(events::jitter_factor(~0ULL), 0.5 + 615 / 2000.0);  // 2^64-1 mod 1000 = 615
    // jitter scales its argument by such a factor: 1s lands in [500ms, 999.5ms] and 30s in [15s,
    // 29.985s]. seen counts distinct results to show the factor changes between calls.
    std::set<rt::Clock::duration::rep> seen;
    for (int i = 0; i < 200; ++i) {
        auto d = events::jitter(1s);
        EXPECT_GE(d, 500ms);
        EXPECT_LE(d, 999500us);
        seen.insert(d.count());
        auto big = events::jitter(30s);
        EXPECT_GE(big, 15s);
        EXPECT_LE(big, 29985ms);
    }
    EXPECT_GT(seen.size(), 50u);  // the key moves on after every use
}

// Each row gives whether parsing succeeds and, if it does, TLS, host, port, Host header and path.
// The scheme is case-insensitive and the port defaults to 80 or 443. The Host header drops a
// default port but keeps others and IPv6 brackets. User info and fragments are dropped, and a bare
// query gets a "/" path.
TEST(Url, Cases) {
    struct Case {
        const char* url;
        bool ok;
        bool tls = false;
        std::string host = "", port = "", host_header = "", path = "";
    } cases[] = {
        {"http://127.0.0.1:8080/api/cli/events", true, false, "127.0.0.1", "8080", "127.0.0.1:8080", "/api/cli/events"},
        {"https://app.corvanta.example/api/cli/events", true, true, "app.corvanta.example", "443", "app.corvanta.example", "/api/cli/events"},
        {"HTTPS://h:443/p?q=1#frag", true, true, "h", "443", "h", "/p?q=1"},
        {"http://h:80", true, false, "h", "80", "h", "/"},
        {"http://user:pw@h:81/x", true, false, "h", "81", "h:81", "/x"},
        {"http://[::1]:9/api", true, false, "::1", "9", "[::1]:9", "/api"},
        {"http://h?x", true, false, "h", "80", "h", "/?x"},
        {"/api/cli/events", false},
        {"ftp://h/api", false},
        {"http:///api", false},
        {"http://h:0/a", false},
        {"http://h:65536/a", false},
        {"http://h:8x/a", false},
        {"http://[::1/a", false},
        {"http://h/a b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto t = events::parse_url(c.url);
        ASSERT_EQ(t.has_value(), c.ok) << (t ? t->host : t.error());
        if (!c.ok) {
            // rfind at position 0 tests for a prefix: every failure message must start with
            // "builder error for url (", the URL and "): ".
            EXPECT_EQ(t.error().rfind(std::string("builder error for url (") + c.url + "): ", 0), 0u) << t.error();
            continue;
        }
        EXPECT_EQ(t->tls, c.tls);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->host_header, c.host_header);
        EXPECT_EQ(t->path, c.path);
    }
}

// ---- the task against fake servers and fake engines -------------------------------------------

// Shorter durations for one test; the others keep the program's.
void timing(double backoff_scale, std::function<void(events::Timing&)> more = nullptr) {
    // Installs the timing the task reads. backoff_scale shrinks the back-off waits, and more may
    // adjust other fields. TearDown resets it to defaults.
    events::Timing t;
    t.backoff_scale = backoff_scale;
    if (more) more(t);
    events::set_timing_for_tests(t);
}

// A streaming 200 head with Connection: close and no length, so the body lasts until the server
// closes.
const std::string kReadyHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

class Stream : public ::testing::Test {
protected:
    // logs is guarded by mu because log_lines may read it while the task is still logging. The
    // default engine answer is a body with a user, so session checks see a signed-in account
    // unless a test changes it.
    void SetUp() override {
        events::set_log_observer_for_tests([this](std::string_view line) {
            std::lock_guard lk(mu);
            logs.emplace_back(line);
        });
        bin = home.path() / "bin";
        fs::create_directories(bin);
        fs::create_directories(home.path() / ".corvantalink");
        engine_answers(R"({"body":{"user":{}}})");
    }
    // The task is stopped and awaited before the observer and timing are reset, so no later log
    // line lands in this fixture.
    void TearDown() override {
        stop_and_wait();
        events::set_log_observer_for_tests(nullptr);
        events::set_timing_for_tests({});
    }
    void stop_and_wait() {
        // The handle is read before stop because afterwards the state no longer holds a task, as
        // StartingTwiceLeavesOneTask expects. With no task, stop is still called.
        auto t = task();
        events::stop(app.handle());
        if (t) {
            EXPECT_TRUE(test_support::eventually([&] { return t->finished(); }, 10s));
        }
    }

    // The session files the engine would have written.
    void session(const std::string& web, const std::string& device_id, const std::string& key) {
        // auth-session.json carries the store kind, web URL and device id. auth.json carries the
        // device key that the task sends as a Bearer token.
        test_support::write_file_atomically(home.path() / ".corvantalink/auth-session.json",
                                            Json{{"store", "file"}, {"webUrl", web}, {"deviceId", device_id}}.dump());
        test_support::write_file_atomically(home.path() / ".corvantalink/auth.json", Json{{"deviceKey", key}}.dump());
    }
    // A fake engine: each run appends "<nanoseconds> <args>" to bin/runs, then prints `line`.
    void engine_answers(const std::string& line, const std::string& before = "") {
        // fake is reset first so that only one fake engine exists at a time.
        fake.reset();
        // The script appends date +%s%N and its arguments to runs beside itself, runs before, then
        // prints line as its answer.
        fake.emplace(bin, "echo \"$(date +%s%N) $*\" >> \"$(dirname \"$0\")/runs\"\n" + before +
                              "\necho '" + line + "'");
    }
    // One entry per engine run, in order; an absent runs file gives an empty list.
    std::vector<std::string> engine_runs() {
        std::vector<std::string> out;
        std::ifstream f(bin / "runs");
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lk(mu);
        return logs;
    }
    size_t count_logs(const std::string& prefix) {
        size_t n = 0;
        for (auto& l : log_lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    bool wait_logs(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 20s) {
        return test_support::eventually([&] { return count_logs(prefix) >= n; }, limit);
    }
    // Also requires every matching emit to target main.
    size_t count_emits(const std::string& event) {
        size_t n = 0;
        for (auto& e : app.harness->emits())
            if (e.event == event) {
                EXPECT_EQ(e.target, "main");
                ++n;
            }
        return n;
    }
    // A copy of the task handle taken under the state's mutex; empty when no task is held.
    std::optional<rt::TaskHandle> task() {
        auto& st = app.handle().state<EventsState>();
        std::lock_guard lk(st.mu);
        return st.task;
    }
    // Sign-out tests expect the tray summary to be cleared.
    bool summary_held() {
        auto& st = app.handle().state<TrayState>();
        std::lock_guard lk(st.mu);
        return st.summary.has_value();
    }

    test_support::TempHome home;
    test_support::TestApp app{{"corvanta-dudo", "--autostart"}};
    fs::path bin;
    std::optional<test_support::FakeEngine> fake;
    std::mutex mu;
    std::vector<std::string> logs;
};

TEST_F(Stream, BackOffDoublesUpToThirtySecondsWithJitter) {
    // Waits are scaled by 0.001, yet the logged delays keep unscaled values, so a 30s step sleeps
    // about 30ms.
    timing(0.001);
    // A bound port that does not listen refuses every connection.
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 on loopback without listen reserves a port that refuses connections.
    // getsockname below reads back the chosen port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The web URL ends in "/", yet the error line expects url + "/api/cli/events", so the slash is
    // not doubled.
    session(url + "/", "d", "cvd_k");

    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: reconnecting in ", 8));
    stop_and_wait();
    ::close(blocker);

    // Doubling from 1s, capped at 30. Each logged delay must fall in [half, full] of its step,
    // e.g. the fourth in [4, 8].
    const double backoffs[] = {1, 2, 4, 8, 16, 30, 30, 30};
    std::vector<std::string> lines = log_lines();
    size_t k = 0;
    const std::regex delay(R"(events: reconnecting in (\d+\.\d)s)");
    for (size_t i = 0; i < lines.size() && k < 8; ++i) {
        std::smatch m;
        // Every line that is not a delay must be the connection-refused error that comes before
        // each retry.
        if (!std::regex_match(lines[i], m, delay)) {
            EXPECT_EQ(lines[i], "events: error sending request for url (" + url +
                                    "/api/cli/events): Connection refused");
            continue;
        }
        double v = std::stod(m[1]);
        EXPECT_GE(v, backoffs[k] * 0.5 - 1e-9) << lines[i];
        EXPECT_LE(v, backoffs[k] + 1e-9) << lines[i];
        ++k;
    }
    EXPECT_EQ(k, 8u);
}

// The GUI runs under the user's locale; the delay is written with a decimal point whatever it says.
TEST_F(Stream, TheDelayKeepsItsDecimalPointUnderADecimalCommaLocale) {
    // A locale whose only category of note writes numbers with a decimal comma.
    auto src = home.path() / "comma-numbers";
    // A locale source that defines only LC_NUMERIC, with a decimal comma and no grouping.
    std::ofstream(src) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
                          "END LC_NUMERIC\n";
    auto locales = home.path() / "locales";
    fs::create_directories(locales);
    // The command's result is ignored; if localedef fails, setlocale fails below and the test is
    // skipped.
    std::string make = "localedef -c -i '" + src.string() + "' '" + (locales / "comma").string() + "' >/dev/null 2>&1";
    (void)std::system(make.c_str());
    // LOCPATH lets setlocale find the locale compiled into the temp folder.
    test_support::ScopedEnv locpath("LOCPATH", locales.string());
    if (!::setlocale(LC_NUMERIC, "comma")) GTEST_SKIP() << "localedef could not make a test locale";
    // Restores the C numeric locale on every exit, including assertion failures after this point.
    struct Restore {
        ~Restore() { ::setlocale(LC_NUMERIC, "C"); }
    } restore;
    char probe[16];
    // Proves the locale is in effect before the task runs: snprintf now writes "0,5".
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");

    timing(0.001);
    // Every connection gets a 500, so the task keeps backing off and logging delays.
    FakeServer server([](int fd, int) {
        FakeServer::read_head(fd);
        FakeServer::send_text(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        return true;
    });
    session(server.url(), "d", "cvd_k");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: reconnecting in ", 2));
    stop_and_wait();
    for (auto& line : log_lines()) {
        if (line.starts_with("events: reconnecting in ")) {
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(events: reconnecting in \d+\.\ds)"))) << line;
        }
    }
}

TEST_F(Stream, OtherStatusBacksOffAndRejectedKeyStopsThenSignsOut) {
    timing(0.001);
    // The first connection gets a 500 and every later one a 403. The 403 must stop the task
    // instead of backing off. It runs the engine's session check once, emits signed-out with the
    // engine's error as payload, and clears the tray summary.
    FakeServer server([](int fd, int index) {
        FakeServer::read_head(fd);
        FakeServer::send_text(fd, index == 0 ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
                                             : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return true;
    });
    session(server.url(), "d", "cvd_k");
    engine_answers(R"({"error":"signed_out"})");
    // Seeds a summary so its removal can be observed.
    tray::update(app.handle(), TraySummary{});
    events::start(app.handle());
    ASSERT_TRUE(test_support::eventually([&] { return count_emits("signed-out") == 1; }));
    auto t = task();
    ASSERT_TRUE(t);
    EXPECT_TRUE(test_support::eventually([&] { return t->finished(); }));
    auto lines = log_lines();
    // Exactly three lines: the 500, one back-off, then the rejection, with nothing after it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "events: HTTP 500");
    EXPECT_TRUE(lines[1].starts_with("events: reconnecting in ")) << lines[1];
    EXPECT_EQ(lines[2], "events: device key rejected (HTTP 403)");
    for (auto& e : app.harness->emits())
        if (e.event == "signed-out") {
            EXPECT_EQ(e.payload, "signed_out");
        }
    EXPECT_FALSE(summary_held());
    auto runs = engine_runs();
    ASSERT_EQ(runs.size(), 1u);
    // The only engine run is the session check of /api/cli/me.
    EXPECT_TRUE(runs[0].ends_with(" api-get /api/cli/me")) << runs[0];
    // Both connections were closed by the program.
    EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(Stream, SilenceEndsTheStreamAndTheNextReadyTellsThePage) {
    // With chunk_timeout at 150ms, the silence after the server's single write ends each stream,
    // though the log line still reads no data for 60s.
    timing(0.01, [](events::Timing& t) { t.chunk_timeout = 150ms; });
    // Each connection checks the request head, then sends a comment block and one ready event and
    // stays silent.
    FakeServer server([](int fd, int) {
        auto head = FakeServer::read_head(fd);
        EXPECT_NE(head.find("GET /api/cli/events HTTP/1.1\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Authorization: Bearer cvd_key\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Accept: text/event-stream\r\n"), std::string::npos) << head;
        FakeServer::send_text(fd, kReadyHead + ": hello\n\nevent: ready\ndata: {}\n\n");
        return true;
    });
    session(server.url(), "d1", "cvd_key");
    events::start(app.handle());
    // Three readies mean two silent endings and two reconnects.
    ASSERT_TRUE(wait_logs("events: ready", 3));
    EXPECT_TRUE(test_support::eventually([&] { return count_emits("account-changed") == 2; }));
    stop_and_wait();
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "events: ready");
    EXPECT_EQ(lines[1], "events: no data for 60s");
    // A stream that had been ready starts the back-off over at one second.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(events: reconnecting in (0\.[5-9]|1\.0)s)"))) << lines[2];
    EXPECT_EQ(lines[3], "events: ready");
    EXPECT_EQ(lines[4], "events: no data for 60s");
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(events: reconnecting in (0\.[5-9]|1\.0)s)"))) << lines[5];
    EXPECT_EQ(lines[6], "events: ready");
    EXPECT_EQ(count_emits("account-changed"), 2u);  // not for the first ready of the cycle
    EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(Stream, NoResponseHeadIsRetriedWithoutALogLine) {
    // With head_timeout at 300ms, the first connection never answers. The task gives up without an
    // error line, logs only its back-off, and reconnects.
    timing(0.01, [](events::Timing& t) { t.head_timeout = 300ms; });
    FakeServer server([](int fd, int index) {
        FakeServer::read_head(fd);
        if (index > 0) FakeServer::send_text(fd, kReadyHead + "event: ready\n\n");
        return true;  // the first one never answers
    });
    session(server.url(), "d1", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: ready", 1));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(events: reconnecting in (0\.[5-9]|1\.0)s)"))) << lines[0];
    EXPECT_EQ(lines[1], "events: ready");
    // The unanswered first connection must be closed, leaving only the ready one open.
    EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 1; }));
}

// Interim answers (1xx) before the real head are not the answer's status.
TEST_F(Stream, InterimAnswersBeforeTheHeadAreSkipped) {
    // A 100 and a 103, the second carrying a header, both come before the real 200 head on one
    // connection.
    FakeServer server([](int fd, int) {
        FakeServer::read_head(fd);
        FakeServer::send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        FakeServer::send_text(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + kReadyHead +
                                      "event: ready\n\n");
        return true;
    });
    session(server.url(), "d", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: ready", 1));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"events: ready"});
    // One connection: skipping interim heads did not cost a reconnect.
    EXPECT_EQ(server.connections(), 1);
}

// A server that answers "100 Continue" without end: the connection fails after a few, long
// before the head time-out, and the task backs off instead of spinning on them.
TEST_F(Stream, EndlessInterimAnswersFailTheConnection) {
    timing(0.001);
    // server is captured by reference so the handler can stop sending once the server is stopping.
    FakeServer server([&](int fd, int) {
        FakeServer::read_head(fd);
        std::string burst;
        for (int i = 0; i < 64; ++i) burst += "HTTP/1.1 100 Continue\r\n\r\n";
        // Sends bursts of 64 interim heads until send fails after the client closes, or until the
        // server stops.
        while (!server.stopping() && ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
        }
        return false;
    });
    session(server.url(), "d", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: reconnecting in ", 2, 5s));
    auto lines = log_lines();
    EXPECT_EQ(lines[0], "events: error sending request for url (" + server.url() +
                            "/api/cli/events): too many interim responses");
    // At least two connections show the task backed off and tried again.
    EXPECT_GE(server.connections(), 2);
}

// Server text reaches standard error with its control characters escaped: no terminal escapes,
// no forged lines.
TEST_F(Stream, EventNamesAreLoggedWithControlCharactersEscaped) {
    FakeServer server([](int fd, int) {
        FakeServer::read_head(fd);
        // The explicit length 28 keeps the embedded NUL, which would otherwise end the literal.
        FakeServer::send_text(fd, kReadyHead + std::string("event: \x1b]0;x\x07red\r\x00\\n\xc2\x9b" "2J\xc3\xa9\n\n", 28) +
                                      "event: ready\n\n");
        return true;
    });
    session(server.url(), "d", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: ready", 1));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the first line holds the escaped name; the second is the ready that follows.
    EXPECT_EQ(lines[0], "events: \\x1b]0;x\\x07red\\x0d\\x00\\\\n\\u{9b}2J\xc3\xa9");
}

TEST(Log, EscapeControls) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text: é ✓", "plain text: é ✓"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\nevents: forged", "line\\x0aevents: forged"},
        {"\t\x7f\\", "\\x09\\x7f\\\\"},
        {"\xc2\x85\xc2\xa0", "\\u{85}\xc2\xa0"},
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(events::escape_controls(c.in), c.out) << c.in;
}

TEST_F(Stream, RevokedEventsAndWhatFollowsThisDevicesRevocation) {
    // All events arrive in one write. A revocation naming another device, or carrying unreadable
    // data, is logged and counted as a change. The one naming me ends the stream, so the trailing
    // membership.updated is never logged.
    FakeServer server([](int fd, int) {
        FakeServer::read_head(fd);
        // One write: the events after this device's revocation arrive in the same chunk.
        FakeServer::send_text(fd, kReadyHead +
                                      "event: ready\n\n"
                                      "event: device.revoked\ndata: {\"deviceId\":\"other\"}\n\n"
                                      "event: device.revoked\ndata: not json\n\n"
                                      "event: device.revoked\ndata: {\"deviceId\":\"me\"}\n\n"
                                      "event: membership.updated\n\n");
        return true;
    });
    session(server.url(), "me", "cvd_key");
    engine_answers(R"({"error":"revoked"})");
    events::start(app.handle());
    ASSERT_TRUE(test_support::eventually([&] { return count_emits("signed-out") == 1; }));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"events: ready", "events: device.revoked",
                                                     "events: device.revoked", "events: device.revoked"}));
    // The two changes are the revocations of other and of not json. The first ready of the run
    // emits none.
    EXPECT_EQ(count_emits("account-changed"), 2u);
    EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(Stream, RevokedWithoutADeviceIdOnlyTellsThePage) {
    // The session file below lacks deviceId, so no revocation can match this device and it only
    // counts as a change. The stream goes on to a ping, then to an unnamed event logged as
    // message.
    FakeServer server([](int fd, int) {
        FakeServer::read_head(fd);
        FakeServer::send_text(fd, kReadyHead + "event: device.revoked\ndata: {\"deviceId\":\"me\"}\n\n"
                                               "event: ping\n\ndata: x\n\n");
        return true;
    });
    std::ofstream(home.path() / ".corvantalink/auth-session.json")
        << Json{{"store", "file"}, {"webUrl", server.url()}}.dump();
    std::ofstream(home.path() / ".corvantalink/auth.json") << R"({"deviceKey":"cvd_key"})";
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: message", 1));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"events: device.revoked", "events: ping", "events: message"}));
    // One change, for the revocation; ping and message emit none.
    EXPECT_EQ(count_emits("account-changed"), 1u);
    EXPECT_EQ(count_emits("signed-out"), 0u);
}

TEST_F(Stream, ASessionCheckWithAnAnswerWaitsThirtySecondsAndStartsOver) {
    // With no session files, each cycle asks the engine and gets a signed-in answer. It then
    // pauses pause_after_check, here 60ms, and starts over.
    timing(1, [](events::Timing& t) { t.pause_after_check = 60ms; });
    // No session files: every cycle stops at once and asks the engine.
    events::start(app.handle());
    ASSERT_TRUE(test_support::eventually([&] { return engine_runs().size() >= 4; }));
    stop_and_wait();
    auto runs = engine_runs();
    for (size_t i = 1; i < runs.size(); ++i) {
        // Each runs line starts with nanoseconds from date, which stoll parses up to the space.
        // The difference is converted to milliseconds and must be at least 55.
        auto gap_ms = (std::stoll(runs[i]) - std::stoll(runs[i - 1])) / 1000000;
        EXPECT_GE(gap_ms, 55) << i;
    }
    // This cycle neither logs nor signs out.
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(count_emits("signed-out"), 0u);
}

TEST_F(Stream, AStreamPastTheParserBoundEndsLikeAFailedRead) {
    timing(0.001);
    // The first connection sends ready, then 64 writes of 64 KiB (4 MiB) inside one data line with
    // no line end, which pushes the parser past its bound. Later connections get no answer.
    FakeServer server([](int fd, int index) {
        FakeServer::read_head(fd);
        if (index > 0) return true;
        FakeServer::send_text(fd, kReadyHead + "event: ready\n\ndata: ");
        std::string junk(64 * 1024, 'j');
        for (int i = 0; i < 64; ++i) FakeServer::send_text(fd, junk);
        return true;
    });
    session(server.url(), "d", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: reconnecting in ", 1));
    EXPECT_TRUE(test_support::eventually([&] { return server.connections() >= 2; }));
    auto lines = log_lines();
    EXPECT_EQ(lines[0], "events: ready");
    // An overflow after ready is treated like a failed read, so the back-off restarts near one
    // second.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(events: reconnecting in (0\.[5-9]|1\.0)s)"))) << lines[1];
}

// A second start replaces the running task: the first finishes and its connection closes, and the
// second connects and reads ready. Two stops in a row are accepted and leave no task held.
TEST_F(Stream, StartingTwiceLeavesOneTask) {
    FakeServer server([](int fd, int) {
        FakeServer::read_head(fd);
        FakeServer::send_text(fd, kReadyHead + "event: ready\n\n");
        return true;
    });
    session(server.url(), "d", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: ready", 1));
    auto first = task();
    events::start(app.handle());
    auto second = task();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(test_support::eventually([&] { return first->finished(); }));
    ASSERT_TRUE(wait_logs("events: ready", 2));
    // Only the second task's connection stays open.
    EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 1; }));
    EXPECT_FALSE(second->finished());
    events::stop(app.handle());
    events::stop(app.handle());
    EXPECT_TRUE(test_support::eventually([&] { return second->finished(); }));
    EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
    EXPECT_FALSE(task());
}

// Fills the accept queue of a listener that never accepts, so that a further connection attempt
// hangs in the handshake.
struct Blackhole {
    FakeServer server{[](int, int) { return false; }, 0, false};
    std::vector<rt::UniqueFd> fillers;
    Blackhole() {
        // Up to eight non-blocking connects. Each one that completes within 200ms takes a queue
        // slot and is kept so the slot stays taken. The first that does not complete shows the
        // queue is full.
        for (int i = 0; i < 8; ++i) {
            rt::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(server.port()));
            ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{s.get(), POLLOUT, 0};
            bool connected = ::poll(&p, 1, 200) > 0;
            fillers.push_back(std::move(s));
            if (!connected) return;  // this one hangs: the queue is full
        }
    }
};

TEST_F(Stream, ConnectTimeOutIsARequestFailure) {
    // With connect_timeout at 50ms, the connect to the full queue hangs. It must be reported as a
    // request error ending in operation timed out.
    timing(1, [](events::Timing& t) { t.connect_timeout = 50ms; });
    Blackhole hole;
    session(hole.server.url(), "d", "cvd_key");
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: reconnecting in ", 1));
    EXPECT_EQ(log_lines()[0],
              "events: error sending request for url (" + hole.server.url() + "/api/cli/events): operation timed out");
}

// An abort during any wait ends the task at once, writes nothing and leaves nothing open.
TEST_F(Stream, AbortDuringEveryWait) {
    // Stops the running task and requires it to finish within 2s. It then waits 20ms and checks
    // that no log line was added.
    auto abort_now = [&](const char* where) {
        SCOPED_TRACE(where);
        auto t = task();
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->finished());
        size_t lines = log_lines().size();
        auto t0 = std::chrono::steady_clock::now();
        events::stop(app.handle());
        EXPECT_TRUE(test_support::eventually([&] { return t->finished(); }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(log_lines().size(), lines);
    };
    {
        Blackhole hole;
        session(hole.server.url(), "d", "cvd_key");
        events::start(app.handle());
        // The 150ms lets the task reach its hanging connect.
        std::this_thread::sleep_for(150ms);
        abort_now("connect");
    }
    {
        // The server reads the head and never answers, so the task waits for the response head.
        FakeServer server([](int fd, int) {
            FakeServer::read_head(fd);
            return true;
        });
        session(server.url(), "d", "cvd_key");
        events::start(app.handle());
        ASSERT_TRUE(test_support::eventually([&] { return server.connections() == 1; }));
        std::this_thread::sleep_for(50ms);
        abort_now("response head");
        EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
    }
    {
        FakeServer server([](int fd, int) {
            FakeServer::read_head(fd);
            FakeServer::send_text(fd, kReadyHead + "event: ready\n\n");
            return true;
        });
        session(server.url(), "d", "cvd_key");
        events::start(app.handle());
        ASSERT_TRUE(wait_logs("events: ready", 1));
        abort_now("chunk read");
        EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
    }
    {
        FakeServer server([](int fd, int) {
            FakeServer::read_head(fd);
            FakeServer::send_text(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return true;
        });
        session(server.url(), "d", "cvd_key");
        events::start(app.handle());
        ASSERT_TRUE(wait_logs("events: reconnecting in ", 1));
        abort_now("back-off");
        EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }));
    }
    // Without the session file, the next start runs the engine's session check and then waits.
    fs::remove(home.path() / ".corvantalink/auth-session.json");
    {
        size_t before = engine_runs().size();
        events::start(app.handle());
        ASSERT_TRUE(test_support::eventually([&] { return engine_runs().size() == before + 1; }));
        std::this_thread::sleep_for(100ms);
        abort_now("the wait after the session check");
    }
    {
        auto pid_file = bin / "pid";
        // The engine records its pid, then execs a long sleep, so the task is blocked on the
        // engine run. After stop, that process must be gone and the child count no higher than
        // before.
        engine_answers(R"({"body":{}})", "echo $$ > '" + pid_file.string() + "'; exec sleep 1000");
        int children = test_support::child_count();
        events::start(app.handle());
        ASSERT_TRUE(test_support::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
        abort_now("the session check's engine run");
        EXPECT_FALSE(test_support::process_exists(std::stoi(test_support::read_text(pid_file))));
        EXPECT_LE(test_support::child_count(), children);
    }
}

// ---- against the development service and the engine ------------------------------------------

class ServiceStream : public Stream {
protected:
    // Resetting fake removes the fake engine, so the real one runs. The service keeps its state
    // file in the temp home and is started with the keep-alive option set to 100.
    void SetUp() override {
        Stream::SetUp();
        fake.reset();  // the real engine from here on
        state_file = home.path() / "service-state.json";
        service.emplace(std::vector<std::string>{"--keepalive-ms", "100", "--state", state_file.string()});
    }
    void TearDown() override {
        // The task is stopped before the service is shut down.
        Stream::TearDown();
        service.reset();
    }
    struct Device {
        std::string id, key;
    };
    // Signs a device in through the service's device flow.
    Device new_device() {
        // Starts the device flow, approves its user code through the admin endpoint, then polls
        // once and returns the device id and key from that answer.
        auto start = dudo::testkit::http_request(service->url(), "POST", "/api/cli/device/start",
                                                 R"({"clientName":"test"})", {{"Content-Type", "application/json"}});
        auto s = start.json();
        service->admin("/admin/approve", {{"userCode", s["userCode"]}});
        auto poll = dudo::testkit::http_request(service->url(), "POST", "/api/cli/device/poll",
                                                Json{{"deviceCode", s["deviceCode"]}}.dump(),
                                                {{"Content-Type", "application/json"}});
        auto p = poll.json();
        return {p["deviceId"].get<std::string>(), p["deviceKey"].get<std::string>()};
    }
    // Sums the streams each device reports in the admin listing; zero means the service sees no
    // open stream.
    int open_streams() {
        int n = 0;
        for (auto& d : service->admin_get("/admin/devices")) n += d.value("streams", 0);
        return n;
    }

    fs::path state_file;
    std::optional<dudo::testkit::Service> service;
};

TEST_F(ServiceStream, AccountChangesRestartRevocation) {
    timing(0.01);
    // The first ready of the run emits no change, while device.created and membership.updated emit
    // one each.
    auto me = new_device();
    session(service->url(), me.id, me.key);
    events::start(app.handle());
    ASSERT_TRUE(wait_logs("events: ready", 1));
    EXPECT_EQ(count_emits("account-changed"), 0u);

    auto other = new_device();  // device.created
    EXPECT_TRUE(test_support::eventually([&] { return count_emits("account-changed") == 1; }));
    service->admin("/admin/usage", {{"limitUsd", 99}});  // membership.updated
    EXPECT_TRUE(test_support::eventually([&] { return count_emits("account-changed") == 2; }));
    EXPECT_EQ(count_logs("events: device.created"), 1u);
    EXPECT_EQ(count_logs("events: membership.updated"), 1u);

    // The service goes away and comes back (on another port): the second ready tells the page.
    service.reset();
    // The restarted service listens on another port, so the session is rewritten. The task's next
    // ready is its second and emits a change.
    service.emplace(std::vector<std::string>{"--keepalive-ms", "100", "--state", state_file.string()});
    session(service->url(), me.id, me.key);
    ASSERT_TRUE(wait_logs("events: ready", 2));
    EXPECT_TRUE(test_support::eventually([&] { return count_emits("account-changed") == 3; }));

    // Another device revoked: only a change.
    service->admin("/admin/revoke", {{"deviceId", other.id}});
    EXPECT_TRUE(test_support::eventually([&] { return count_emits("account-changed") == 4; }));
    // Revoking another device leaves the task running.
    EXPECT_FALSE(task()->finished());

    // This device revoked: the engine confirms and the page is signed out.
    tray::update(app.handle(), TraySummary{});
    // A summary is seeded just before, so the sign-out can be seen to clear it.
    service->admin("/admin/revoke", {{"deviceId", me.id}});
    ASSERT_TRUE(test_support::eventually([&] { return count_emits("signed-out") == 1; }));
    for (auto& e : app.harness->emits())
        if (e.event == "signed-out") {
            EXPECT_EQ(e.payload, "revoked");
        }
    EXPECT_FALSE(summary_held());
    EXPECT_TRUE(test_support::eventually([&] { return task()->finished(); }));
    EXPECT_TRUE(test_support::eventually([&] { return open_streams() == 0; }));
}

TEST_F(ServiceStream, RejectedKeyStopsAndSignsOut) {
    // An unknown device key gets a 401 from the service. Like a 403, this stops the task and signs
    // out after a single log line.
    session(service->url(), "dev_unknown", "cvd_not_a_real_key");
    events::start(app.handle());
    ASSERT_TRUE(test_support::eventually([&] { return count_emits("signed-out") == 1; }));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"events: device key rejected (HTTP 401)"});
    EXPECT_TRUE(test_support::eventually([&] { return task()->finished(); }));
}

}  // namespace

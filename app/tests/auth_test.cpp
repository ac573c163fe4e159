/*
 * Tests sign-in, session restore, sign-out, cancel and API-get at three levels: AuthState::sign_in
 * driven directly by shell-scripted fake engines, the app's commands sent through a test app with
 * a scripted engine that logs its arguments, and the real engine against a development service
 * started for each test. Fake engines print JSON lines on standard output. The tests check the
 * answer, the pending codes handed to the callback, and side effects such as the event stream
 * task, the tray summary and shows of the main window. Each fixture owns a temporary home, and the
 * app fixtures stop and wait for the event stream in TearDown.
 */
#include "auth.hpp"

#include "events/task.hpp"
#include "service/testkit/service_fixture.hpp"
#include "support/fake_engine.hpp"
#include "support/test_app.hpp"
#include "tray/model.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using shell::Json;
using test_support::FakeEngine;
using namespace std::chrono_literals;

// ---- AuthState::sign_in against fake engines -------------------------------------------------

struct SignInRun {
    shell::Result<Json> result;
    std::vector<PendingSignIn> pendings;
};

// Runs one sign_in to completion on the calling thread through rt::block_on and records every
// pending code the callback receives, in the order received.
SignInRun sign_in_once(AuthState& st) {
    // The result starts as a "not run" error, so a coroutine that never assigns it fails the test
    // visibly instead of yielding a default answer.
    SignInRun run{std::unexpected(std::string("not run")), {}};
    // Capturing run and st by reference is valid only because block_on returns after the task has
    // finished and before run is returned.
    auto body = [&]() -> rt::Task<void> {
        std::function<void(const PendingSignIn&)> cb = [&](const PendingSignIn& p) {
            run.pendings.push_back(p);
        };
        run.result = co_await st.sign_in(std::move(cb));
    };
    rt::block_on(body());
    return run;
}

// One fake engine run. script is the shell body of the engine; want holds the expected answer, or
// is empty when error is expected instead; pendings are the expected (userCode, verificationUrl)
// pairs in order.
struct SignInCase {
    const char* what;
    std::string script;
    std::optional<Json> want;
    std::string error;
    std::vector<std::pair<std::string, std::string>> pendings;
};

// The same AuthState is reused for every case in a test, so each case also shows that state left
// by earlier runs does not disturb the next one.
class SignInAlgorithm : public ::testing::Test {
protected:
    test_support::TempHome home;
    AuthState st;
};

TEST_F(SignInAlgorithm, Cases) {
    // A pending line this long spans several reads, so the case passes only if the line is joined
    // whole before it is parsed.
    const std::string long_code(20000, 'K');  // far past the 8 KiB read buffer
    // Worked outcomes: a non-string userCode (7) is passed on as an empty code; a final line with
    // neither me nor error yields "signed_out"; "me":null is a valid answer, not an error;
    // "failed" reports its message; text that starts like an object but does not parse gives
    // "engine: unreadable answer"; and only the first pending line reaches the callback.
    const SignInCase cases[] = {
        {"only the first pending code goes out; progress lines are skipped",
         R"(echo 'Starting sign-in'
            echo '{"event":"pending","userCode":"AAAA-1111","verificationUrl":"http://x/device"}'
            echo 'still waiting'
            echo '{"event":"pending","userCode":"BBBB-2222","verificationUrl":"http://y/device"}'
            echo '{"me":{"user":{"email":"a@b.c"}}}')",
         Json{{"user", {{"email", "a@b.c"}}}}, "", {{"AAAA-1111", "http://x/device"}}},
        {"a pending line without userCode",
         R"(echo '{"event":"pending","verificationUrl":"http://x/device","userCode":7}'
            echo '{"me":1}')",
         Json(1), "", {{"", "http://x/device"}}},
        {"a final answer without me or error", R"(echo '{"ok":true}')", std::nullopt, "signed_out", {}},
        {"a me of null is the answer", R"(echo '{"me":null,"x":1}')", Json(nullptr), "", {}},
        {"the engine's error", R"(echo '{"event":"pending","userCode":"C","verificationUrl":"u"}'
            echo '{"error":"expired"}')",
         std::nullopt, "expired", {{"C", "u"}}},
        {"failed with its message", R"(echo '{"error":"failed","message":"no route"}')", std::nullopt,
         "no route", {}},
        {"an object line that is not JSON", R"(echo '{oops')", std::nullopt, "engine: unreadable answer", {}},
        {"CRLF, leading blanks and a last line without a line feed",
         R"(printf '  {"event":"pending","userCode":"D","verificationUrl":"v"}\r\n'; printf ' {"me":"m"}')",
         Json("m"), "", {{"D", "v"}}},
        {"a pending line longer than the read buffer",
         "printf '{\"event\":\"pending\",\"userCode\":\"" + long_code +
             "\",\"verificationUrl\":\"w\"}\\n{\"me\":2}\\n'",
         Json(2), "", {{long_code, "w"}}},
        {"output after the final answer does not hold the engine up",
         R"(echo '{"me":3}'; head -c 2000000 /dev/zero)", Json(3), "", {}},
        {"lines after the final answer are not read", R"(echo '{"me":4}'; echo '{"error":"late"}')",
         Json(4), "", {}},
    };
    // Each case constructs a new FakeEngine, which installs this case's script before the run, and
    // SCOPED_TRACE labels any failure with the case text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngine fake(home.path(), c.script);
        auto run = sign_in_once(st);
        if (c.want) {
            // On an unexpected error the engine's error text is printed with the failure.
            ASSERT_TRUE(run.result.has_value()) << run.result.error();
            EXPECT_EQ(*run.result, *c.want);
        } else {
            // On an unexpected success the answer's JSON is printed with the failure.
            ASSERT_FALSE(run.result.has_value()) << run.result->dump();
            EXPECT_EQ(run.result.error(), c.error);
        }
        // The size is asserted before the loop so a short list stops the case instead of indexing
        // past its end.
        ASSERT_EQ(run.pendings.size(), c.pendings.size());
        for (size_t i = 0; i < c.pendings.size(); ++i) {
            EXPECT_EQ(run.pendings[i].userCode, c.pendings[i].first);
            EXPECT_EQ(run.pendings[i].verificationUrl, c.pendings[i].second);
        }
        // The handle of the latest login engine stays in place.
        std::lock_guard lk(st.mu);
        // The guard from the previous line holds st.mu until the end of the loop body, so
        // login_stdin is read under the same mutex that sign_in uses.
        EXPECT_TRUE(st.login_stdin.has_value());
    }
}

// The script closes its stdout, keeps running for 0.3 s and then writes the marker. Finding the
// marker when sign_in returns shows that "engine: no answer" is given only once the process has
// exited, not as soon as the output ends.
TEST_F(SignInAlgorithm, NoAnswerIsGivenOnlyAfterTheEngineExited) {
    auto marker = home.path() / "exited";
    FakeEngine fake(home.path(), "echo 'working'; exec >&-; sleep 0.3; touch '" + marker.string() + "'");
    auto run = sign_in_once(st);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "engine: no answer");
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// Each script writes its own pid, prints bad output, then sleeps indefinitely. The 10 s bound and
// the dead pid show that sign_in kills the engine instead of waiting for it. One case prints the
// byte \377, which is not valid UTF-8; the other prints 40 MB of 'x' with no newline.
TEST_F(SignInAlgorithm, OutputThatIsNoLinesOfTextKillsTheEngineAtOnce) {
    struct Case {
        std::string prints;
        std::string error;
    };
    std::vector<Case> cases{
        {"printf 'progress \\377\\n'", "engine: stream did not contain valid UTF-8"},
        // One line without end, longer than any answer: not kept whole in memory.
        {"head -c 40000000 /dev/zero | tr '\\0' x", "engine: unreadable answer"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prints);
        auto pid_file = home.path() / "pid";
        // exec replaces the shell with sleep, so the pid written from $$ is the very process that
        // must be gone afterwards.
        FakeEngine fake(home.path(),
                        "echo $$ > '" + pid_file.string() + "'; " + c.prints + "; exec sleep 1000");
        auto t0 = std::chrono::steady_clock::now();
        auto run = sign_in_once(st);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), c.error);
        pid_t pid = std::stoi(test_support::read_text(pid_file));
        EXPECT_FALSE(test_support::process_exists(pid));
    }
}

// The engine path points under a directory that does not exist, so the spawn itself fails. The
// override is cleared straight after the run so later tests use the normal path. The error carries
// the OS message, and login_stdin stays empty because no process was started.
TEST_F(SignInAlgorithm, AMissingEngineFailsToStart) {
    engine::set_path_for_tests((home.path() / "none" / "corvantalink-engine").string());
    auto run = sign_in_once(st);
    engine::set_path_for_tests(std::nullopt);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "engine: No such file or directory (os error 2)");
    std::lock_guard lk(st.mu);
    EXPECT_FALSE(st.login_stdin.has_value());
}

// Comparing the dump checks member order (userCode before verificationUrl) as well as the values.
TEST(PendingMessage, MembersInOrder) {
    EXPECT_EQ(auth::pending_message({"AB-12", "http://h/device?code=AB-12"}).dump(),
              R"({"userCode":"AB-12","verificationUrl":"http://h/device?code=AB-12"})");
}

// ---- the commands through the dispatcher, with fake engines ---------------------------------

// Answers every sub-command; "login" waits for the end of its input unless told otherwise.
const char* kScriptedEngine = R"SH(
D="$(dirname "$0")"
echo "$*" >> "$D/runs"
case "$1" in
login)
  echo '{"event":"pending","userCode":"WXYZ-0001","verificationUrl":"http://v/device"}'
  if [ -f "$D/approve" ]; then echo '{"me":{"user":{"email":"dev@corvanta.example"}}}'; exit 0; fi
  read line
  echo '{"error":"cancelled"}' ;;
whoami) cat "$D/whoami" ;;
logout) cat "$D/logout" ;;
api-get)
  if [ "$2" = /api/cli/me ]; then echo '{"body":{"user":{}}}'; else cat "$D/api"; fi ;;
esac
)SH";

// Installs kScriptedEngine in home/bin and writes default answers: whoami prints {}, logout
// reports signed out and api returns an empty daily list. The script reads its answers from files
// beside it, so a test changes an answer by calling answer() before the command. The script
// appends its arguments to runs on every invocation.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        dir = home.path() / "bin";
        std::filesystem::create_directories(dir);
        fake.emplace(dir, kScriptedEngine);
        answer("whoami", "{}");
        answer("logout", R"({"signedOut":true})");
        answer("api", R"({"body":{"daily":[]}})");
    }
    void TearDown() override {
        test_support::stop_events_and_wait(app.handle());
        // A stream stopped by a command may still be finishing its last engine run; the next
        // test changes the environment that run is copying, so wait for every one of them.
        for (auto& t : streams_seen) test_support::eventually([&] { return t.finished(); });
    }
    // Remembers the current stream task so TearDown can wait for it even after a later command has
    // stopped or replaced it.
    void note_stream() {
        if (auto t = stream()) streams_seen.push_back(*t);
    }
    void start_stream() {
        events::start(app.handle());
        note_stream();
    }

    // Writes the line and a newline into the file the script reads. For "approve" only the file's
    // existence matters.
    void answer(const std::string& what, const std::string& line) {
        std::ofstream(dir / what) << line << "\n";
    }
    // Reads the events task under the state's mutex. An empty optional means no stream was
    // started, or the last one was dropped by a command.
    std::optional<rt::TaskHandle> stream() {
        auto& st = app.handle().state<EventsState>();
        std::lock_guard lk(st.mu);
        return st.task;
    }
    // A task that is present but finished counts as not running.
    bool stream_running() {
        auto t = stream();
        return t && !t->finished();
    }
    // Places an empty TraySummary so a test can see whether a command clears the tray.
    void hold_summary() { tray::update(app.handle(), TraySummary{}); }
    bool summary_held() {
        auto& st = app.handle().state<TrayState>();
        std::lock_guard lk(st.mu);
        return st.summary.has_value();
    }
    // Drains the harness first so queued window operations are recorded, then counts Show
    // operations on the window labelled "main".
    size_t shows() {
        app.harness->drain();
        size_t n = 0;
        for (auto& [label, op] : app.backend->window_ops())
            if (label == "main" && op == shell::WindowOp::Show) ++n;
        return n;
    }
    // Collects the payloads of deliveries of kind "channel" for this id. Entries without an id
    // default to 0, so they never match a nonzero id.
    std::vector<Json> channel_messages(unsigned id) {
        std::vector<Json> out;
        for (auto& [label, m] : app.backend->deliveries())
            if (m.value("kind", "") == "channel" && m.value("id", 0u) == id) out.push_back(m["payload"]);
        return out;
    }
    std::string runs() { return test_support::read_text(dir / "runs"); }
    // Every command goes through here so that any stream it starts is recorded for TearDown.
    std::pair<bool, Json> call(const std::string& cmd, Json args = Json::object()) {
        auto r = app.call(cmd, std::move(args));
        note_stream();
        return r;
    }

    test_support::TempHome home;
    std::filesystem::path dir;
    std::optional<FakeEngine> fake;
    test_support::TestApp app{{"corvanta-dudo", "--autostart"}};
    std::vector<rt::TaskHandle> streams_seen;
};

// With approve present, the script answers right after its pending line. The stream check runs
// just after call returns, so it shows the stream is started before the answer is given. Exactly
// one code reaches channel 7, and the main window is shown exactly once.
TEST_F(Commands, SignInSendsTheCodeStartsTheStreamShowsTheWindowAndAnswers) {
    answer("approve", "");
    size_t shows_before = shows();
    auto r = call("sign_in", {{"onPending", "__CHANNEL__:7"}});
    // The stream is already running when the answer arrives.
    EXPECT_TRUE(stream_running());
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second, (Json{{"user", {{"email", "dev@corvanta.example"}}}}));
    auto msgs = channel_messages(7);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].dump(), R"({"userCode":"WXYZ-0001","verificationUrl":"http://v/device"})");
    EXPECT_EQ(shows(), shows_before + 1);
}

// Without approve, the login script blocks in read and prints "cancelled" once read returns.
// cancel_sign_in answers null, no stream is left and the window is not shown. A second cancel with
// nothing running still answers null.
TEST_F(Commands, CancelEndsTheRunningSignInWithCancelled) {
    size_t shows_before = shows();
    // harness->call returns a future so the sign-in runs while the test continues. Waiting for the
    // channel message makes sure the engine has reached its read before the cancel.
    auto pending = app.harness->call("sign_in", {{"onPending", "__CHANNEL__:3"}});
    ASSERT_TRUE(test_support::eventually([&] { return channel_messages(3).size() == 1; }));
    auto c = call("cancel_sign_in");
    EXPECT_TRUE(c.first);
    EXPECT_EQ(c.second, nullptr);
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "cancelled");
    EXPECT_FALSE(stream());
    EXPECT_EQ(shows(), shows_before);
    // Nothing to cancel any more.
    c = call("cancel_sign_in");
    EXPECT_TRUE(c.first);
    EXPECT_EQ(c.second, nullptr);
}

// Starting a second sign-in makes the first engine's read return, so the first answers
// "cancelled". The second keeps waiting, as the 100 ms timeout shows, until cancel_sign_in ends it
// the same way.
TEST_F(Commands, ASecondSignInClosesTheFirstEnginesInput) {
    auto first = app.harness->call("sign_in", {{"onPending", "__CHANNEL__:1"}});
    ASSERT_TRUE(test_support::eventually([&] { return channel_messages(1).size() == 1; }));
    auto second = app.harness->call("sign_in", {{"onPending", "__CHANNEL__:2"}});
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), (std::pair<bool, Json>{false, "cancelled"}));
    ASSERT_TRUE(test_support::eventually([&] { return channel_messages(2).size() == 1; }));
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    (void)call("cancel_sign_in");
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second.get(), (std::pair<bool, Json>{false, "cancelled"}));
}

// Rejected paths cover: a missing leading slash, any prefix other than exactly /api/, case
// changes, a leading space, dot segments (plain or percent-encoded), encoded slashes and
// backslashes, and any "#".
TEST_F(Commands, ApiGetChecksThePathBeforeRunningTheEngine) {
    for (const char* path : {"api/cli/me", "/api", "/ap", "/API/cli/me", "/apix/cli", "", " /api/x",
                             // Dot segments, plain or encoded, and slashes hidden in a segment.
                             "/api/../../x", "/api/..", "/api/cli/../../x", "/api/./x", "/api/.",
                             "/api/%2e%2e/x", "/api/%2E./x", "/api/.%2e", "/api/%2e/x", "/api/..%2fx",
                             "/api/x%2f..%2f..%2fy", "/api/..\\x", "/api/x%5c..", "/api/cli/..?a=b",
                             // A fragment, which would reach the server as part of the path.
                             "/api/cli/me#/../../../admin/devices", "/api/x#", "/api/x?a=b#c",
                             "/api/#"}) {
        SCOPED_TRACE(path);
        auto r = call("api_get", {{"path", path}});
        EXPECT_FALSE(r.first);
        EXPECT_EQ(r.second, "invalid_path");
    }
    // An empty runs file proves that every rejection happened before an engine was spawned.
    EXPECT_EQ(runs(), "");
    auto r = call("api_get", {{"path", "/api/cli/usage?days=30"}});
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second, (Json{{"daily", Json::array()}}));
    // The accepted path reaches the engine unchanged as its second argument.
    EXPECT_EQ(runs(), "api-get /api/cli/usage?days=30\n");
    // Dots that are not whole segments, dot segments in the query and an encoded "#" stay allowed.
    for (const char* path : {"/api/cli/me..", "/api/.well", "/api/%2e%2ex", "/api/x?p=../..", "/api/x%23y"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(call("api_get", {{"path", path}}).first);
    }
    // A reply without a body member gives a successful null answer; here "/api/" itself is
    // accepted.
    answer("api", R"({"other":1})");
    r = call("api_get", {{"path", "/api/"}});
    ASSERT_TRUE(r.first);
    EXPECT_EQ(r.second, nullptr);
}

// A signed_out error leaves both the stream and the tray as they were. Only revoked stops the
// stream, drops its handle and clears the tray summary, after which the old task finishes.
TEST_F(Commands, ApiGetRevokedStopsTheStreamAndClearsTheTray) {
    start_stream();
    auto task = stream();
    ASSERT_TRUE(task);
    hold_summary();
    answer("api", R"({"error":"signed_out"})");
    auto r = call("api_get", {{"path", "/api/cli/usage?days=30"}});
    EXPECT_EQ(r, (std::pair<bool, Json>{false, "signed_out"}));
    EXPECT_TRUE(stream_running());
    EXPECT_TRUE(summary_held());

    answer("api", R"({"error":"revoked"})");
    r = call("api_get", {{"path", "/api/cli/usage?days=30"}});
    EXPECT_EQ(r, (std::pair<bool, Json>{false, "revoked"}));
    EXPECT_FALSE(stream());
    EXPECT_FALSE(summary_held());
    EXPECT_TRUE(test_support::eventually([&] { return task->finished(); }));
}

// Each case first stops the stream, so started reflects restore_session alone. Worked outcomes: {}
// gives success null and no stream, but "me":null gives success null and does start one. The
// network and keychain errors still start the stream; "Network_error" (different case), signed_out
// and "failed" do not, and "failed" reports its message.
TEST_F(Commands, RestoreSessionCases) {
    struct Case {
        const char* answer;
        std::pair<bool, Json> want;
        bool started;       // a stream runs afterwards (none ran before)
    } cases[] = {
        {R"({"me":{"user":{"name":"A"}}})", {true, Json{{"user", {{"name", "A"}}}}}, true},
        {R"({"me":null})", {true, nullptr}, true},
        {R"({})", {true, nullptr}, false},
        {R"({"error":"network_timeout"})", {false, "network_timeout"}, true},
        {R"({"error":"network"})", {false, "network"}, true},
        {R"({"error":"Network_error"})", {false, "Network_error"}, false},
        {R"({"error":"keychain_locked"})", {false, "keychain_locked"}, true},
        {R"({"error":"keychain_timeout"})", {false, "keychain_timeout"}, true},
        {R"({"error":"signed_out"})", {false, "signed_out"}, false},
        {R"({"error":"failed","message":"boom"})", {false, "boom"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        events::stop(app.handle());
        answer("whoami", c.answer);
        EXPECT_EQ(call("restore_session"), c.want);
        EXPECT_EQ(stream_running(), c.started);
    }
}

// A revoked session at restore stops the running stream and clears the tray, the same as for
// api_get.
TEST_F(Commands, RestoreSessionRevokedStopsTheStreamAndClearsTheTray) {
    start_stream();
    hold_summary();
    answer("whoami", R"({"error":"revoked"})");
    EXPECT_EQ(call("restore_session"), (std::pair<bool, Json>{false, "revoked"}));
    EXPECT_FALSE(stream());
    EXPECT_FALSE(summary_held());
}

// The stream is stopped even when logout fails, while the tray summary is cleared only when logout
// reports signed out. A successful sign_out answers null.
TEST_F(Commands, SignOutStopsTheStreamFirstAndClearsTheTrayOnlyOnSuccess) {
    start_stream();
    hold_summary();
    answer("logout", R"({"error":"failed","message":"disk full"})");
    EXPECT_EQ(call("sign_out"), (std::pair<bool, Json>{false, "disk full"}));
    EXPECT_FALSE(stream());
    EXPECT_TRUE(summary_held());

    answer("logout", R"({"signedOut":true})");
    EXPECT_EQ(call("sign_out"), (std::pair<bool, Json>{true, nullptr}));
    EXPECT_FALSE(stream());
    EXPECT_FALSE(summary_held());
}

// ---- against the real engine and the development service ------------------------------------

class Service : public ::testing::Test {
protected:
    // Starts the development service with a short keepalive and poll interval, then points the app
    // at it through VESKO_WEB_URL. Both variables are set before make_app, so the app sees them;
    // the service must exist first because its URL is read here.
    void SetUp() override {
        service.emplace(std::vector<std::string>{"--keepalive-ms", "200", "--poll-interval-ms", "50"});
        web.emplace("VESKO_WEB_URL", service->url());
        poll.emplace("CORVANTALINK_POLL_INTERVAL_MS", "20");
        make_app();
    }
    void TearDown() override {
        if (app) test_support::stop_events_and_wait(app->handle());
    }
    // Stops the previous app's stream and waits for it before destroying the app, then builds a
    // fresh app over the same home. The tests use this to restart the program.
    void make_app() {
        if (app) test_support::stop_events_and_wait(app->handle());
        app.reset();
        app.emplace(std::vector<std::string>{"corvanta-dudo", "--autostart"});
    }
    std::future<std::pair<bool, Json>> start_sign_in(unsigned channel) {
        return app->harness->call("sign_in", {{"onPending", "__CHANNEL__:" + std::to_string(channel)}});
    }
    // The code sent on a channel, once it is there.
    std::string code_on(unsigned channel) {
        // Stays empty if no delivery arrives in time, which the callers then assert against.
        std::string code;
        EXPECT_TRUE(test_support::eventually([&] {
            for (auto& [label, m] : app->backend->deliveries())
                if (m.value("kind", "") == "channel" && m.value("id", 0u) == channel) {
                    code = m["payload"]["userCode"].get<std::string>();
                    // rfind(prefix, 0) == 0 is a prefix test: the verification address must begin
                    // with the service URL.
                    EXPECT_EQ(m["payload"]["verificationUrl"].get<std::string>().rfind(service->url(), 0), 0u)
                        << m.dump();
                    return true;
                }
            return false;
        }));
        return code;
    }
    bool stream_running() {
        auto& st = app->handle().state<EventsState>();
        std::lock_guard lk(st.mu);
        return st.task && !st.task->finished();
    }
    // Sums the "streams" count the admin endpoint reports for each device; a device without the
    // member counts as 0.
    int open_streams() {
        int n = 0;
        for (auto& d : service->admin_get("/admin/devices")) n += d.value("streams", 0);
        return n;
    }
    std::pair<bool, Json> answer_of(std::future<std::pair<bool, Json>>& f) {
        // The 30 s bound turns a hung command into a failed pair instead of blocking the test.
        if (f.wait_for(30s) != std::future_status::ready) return {false, "no answer in time"};
        return f.get();
    }

    test_support::TempHome home;
    std::optional<dudo::testkit::Service> service;
    std::optional<test_support::ScopedEnv> web, poll;
    std::optional<test_support::TestApp> app;
};

// Runs the whole lifecycle against the real engine: approve a sign-in, use the API, restart and
// restore, sign out, then restore again, which now finds no session.
TEST_F(Service, SignInRestoreAfterRestartAndSignOut) {
    auto f = start_sign_in(5);
    auto code = code_on(5);
    ASSERT_FALSE(code.empty());
    service->admin("/admin/approve", {{"userCode", code}});
    auto r = answer_of(f);
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second["user"]["email"], "dev@corvanta.example");
    EXPECT_TRUE(stream_running());
    app->harness->drain();
    auto ops = app->backend->window_ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), std::pair<std::string, shell::WindowOp>{"main", shell::WindowOp::Show}),
              ops.end());
    // The stream really reaches the service.
    EXPECT_TRUE(test_support::eventually([&] { return open_streams() == 1; }));

    auto me = app->call("api_get", {{"path", "/api/cli/me"}});
    ASSERT_TRUE(me.first) << me.second;
    EXPECT_EQ(me.second["user"]["email"], "dev@corvanta.example");

    // A new start of the program finds the session again.
    make_app();
    // Waiting for zero open streams first shows the old app's stream is gone on the service, so
    // the later count of one belongs to the restored session.
    EXPECT_TRUE(test_support::eventually([&] { return open_streams() == 0; }));
    EXPECT_FALSE(stream_running());
    r = app->call("restore_session");
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second["user"]["email"], "dev@corvanta.example");
    EXPECT_TRUE(stream_running());
    EXPECT_TRUE(test_support::eventually([&] { return open_streams() == 1; }));

    tray::update(app->handle(), TraySummary{});
    r = app->call("sign_out");
    EXPECT_EQ(r, (std::pair<bool, Json>{true, nullptr}));
    EXPECT_FALSE(stream_running());
    EXPECT_TRUE(test_support::eventually([&] { return open_streams() == 0; }));
    {
        auto& st = app->handle().state<TrayState>();
        std::lock_guard lk(st.mu);
        EXPECT_FALSE(st.summary.has_value());
    }
    // After sign_out, restore_session succeeds with a null answer and starts no stream.
    r = app->call("restore_session");
    EXPECT_EQ(r, (std::pair<bool, Json>{true, nullptr}));
    EXPECT_FALSE(stream_running());
}

// Repeats cancel and replacement with the real engine: the cancelled and the replaced sign-ins
// both answer "cancelled", and only the approved one starts a stream.
TEST_F(Service, CancelAndASecondSignInReplacingTheFirst) {
    auto f = start_sign_in(1);
    ASSERT_FALSE(code_on(1).empty());
    EXPECT_EQ(app->call("cancel_sign_in"), (std::pair<bool, Json>{true, nullptr}));
    EXPECT_EQ(answer_of(f), (std::pair<bool, Json>{false, "cancelled"}));
    EXPECT_FALSE(stream_running());

    auto first = start_sign_in(2);
    ASSERT_FALSE(code_on(2).empty());
    auto second = start_sign_in(3);
    EXPECT_EQ(answer_of(first), (std::pair<bool, Json>{false, "cancelled"}));
    auto code = code_on(3);
    service->admin("/admin/approve", {{"userCode", code}});
    auto r = answer_of(second);
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second["user"]["email"], "dev@corvanta.example");
    EXPECT_TRUE(stream_running());
}

}  // namespace

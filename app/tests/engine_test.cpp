/*
 * Tests engine::call, which runs the engine program (a shell script installed by FakeEngine) with
 * the given arguments and turns its standard output into a JSON answer or an error string. The
 * tests cover which output line is chosen and how error objects become messages, argument passing,
 * the environment the child receives, and bounded memory under huge output. They also check that
 * AnswerScanner gives the same result however its input is chunked, and that aborting a waiting
 * task kills and reaps the child. call_engine wraps the coroutine in a Task so that run_engine can
 * block on it; the EngineRunner tests each use a fresh TempHome.
 */
#include "engine.hpp"

#include "support/fake_engine.hpp"
#include "support/test_app.hpp"
#include "urls.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using shell::Json;
using test_support::FakeEngine;

rt::Task<engine::Result<Json>> call_engine(std::vector<std::string> args) {
    co_return co_await engine::call(std::move(args));
}

engine::Result<Json> run_engine(std::vector<std::string> args = {"whoami"}) {
    return rt::block_on(call_engine(std::move(args)));
}

// A case with no want expects an error whose text equals error exactly, so an empty error means
// the empty string is expected.
struct Case {
    const char* what;
    std::string script;
    std::optional<Json> want;  // none: an error
    std::string error;
};

class EngineRunner : public ::testing::Test {
protected:
    test_support::TempHome home;
};

TEST_F(EngineRunner, AnswerLineAndErrorRules) {
    // The rules these cases pin down: only lines whose first byte after spaces and tabs is '{'
    // count, and the last such line is the answer even when it fails to parse. Standard error, the
    // exit status and lines that start with '[' are ignored. {"error":"failed"} becomes its
    // message when that is text (possibly empty) and "failed" otherwise. Any other text code
    // becomes the error itself, and a non-text error field is a normal answer.
    const Case cases[] = {
        {"objects between text lines", R"(printf 'starting\n{"a":1}\ndone\n')", Json{{"a", 1}}},
        {"the last object line wins", R"(printf '{"a":1}\n{"a":2}\n')", Json{{"a", 2}}},
        {"a broken last object is not passed over", R"(printf '{"a":1}\n{"a":\n')", std::nullopt,
         "engine: unreadable answer"},
        {"leading blanks and CRLF", "printf ' \\t {\"a\":1}\\r\\n'", Json{{"a", 1}}},
        {"a last line without a line feed", R"(printf 'x\n{"a":3}')", Json{{"a", 3}}},
        {"empty output", "true", std::nullopt, "engine: no answer"},
        {"blank lines only", R"(printf '\n  \n\r\n')", std::nullopt, "engine: no answer"},
        {"text lines only", R"(printf 'a\n[1]\n')", std::nullopt, "engine: no answer"},
        {"exit status 1 with an answer", R"(printf '{"me":null}\n'; exit 1)", Json{{"me", nullptr}}},
        {"failed with a message", R"(printf '{"error":"failed","message":"disk full"}\n')",
         std::nullopt, "disk full"},
        {"failed without a message", R"(printf '{"error":"failed"}\n')", std::nullopt, "failed"},
        {"failed with a number message", R"(printf '{"error":"failed","message":3}\n')",
         std::nullopt, "failed"},
        {"failed with an empty message", R"(printf '{"error":"failed","message":""}\n')",
         std::nullopt, ""},
        {"another code", R"(printf '{"error":"revoked","message":"x"}\n')", std::nullopt, "revoked"},
        {"an empty code", R"(printf '{"error":""}\n')", std::nullopt, ""},
        {"a number error is an answer", R"(printf '{"error":5}\n')", Json{{"error", 5}}},
        {"text after the object", R"(printf '{"a":1} x\n')", std::nullopt, "engine: unreadable answer"},
        {"invalid UTF-8 inside the answer",
         R"(printf 'bad \377 line\n{"a":"x\377y"}\n')", Json{{"a", "x\xEF\xBF\xBDy"}}},
        // Unicode white space lets the line be chosen, but JSON itself does not allow it.
        {"no-break space before the object", R"(printf '\302\240{"a":1}\n')", std::nullopt,
         "engine: unreadable answer"},
        {"standard error is not read as the answer", R"(printf '{"a":1}\n' >&2; printf 'x\n')",
         std::nullopt, "engine: no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case installs its own script as the engine for the length of this loop iteration.
        FakeEngine fake(home.path(), c.script);
        auto r = run_engine();
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.has_value()) << r->dump();
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(EngineRunner, ArgumentsArePassedOneEach) {
    // "$#" prints 2, which shows that the second argument, although it holds a space, reaches the
    // engine as a single argument.
    FakeEngine fake(home.path(), R"(printf '{"n":%d,"a":"%s","b":"%s"}\n' "$#" "$1" "$2")");
    auto r = run_engine({"api-get", "/api/cli/usage?days=30 x"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (Json{{"n", 2}, {"a", "api-get"}, {"b", "/api/cli/usage?days=30 x"}}));
}

TEST_F(EngineRunner, MissingEngineFailsWithTheSystemText) {
    // The override points at a path that does not exist and is cleared right after the call,
    // before any assert can return early.
    engine::set_path_for_tests((home.path() / "nowhere" / "corvantalink-engine").string());
    auto r = run_engine();
    engine::set_path_for_tests(std::nullopt);
    ASSERT_FALSE(r.has_value());
    // The expected text is the OS message and error number, after the "engine: " prefix.
    EXPECT_EQ(r.error(), "engine: No such file or directory (os error 2)");
}

TEST_F(EngineRunner, EnvironmentListAndWhatTheEngineSees) {
    test_support::ScopedEnv web("VESKO_WEB_URL", "http://127.0.0.1:9/");
    test_support::ScopedEnv gw("VESKO_GATEWAY_URL", std::nullopt);
    test_support::ScopedEnv own("CORVANTALINK_WEB_URL", "http://elsewhere.example");
    test_support::ScopedEnv bare("CORVANTALINK_", "bare");
    test_support::ScopedEnv extra("CORVANTALINK_POLL_INTERVAL_MS", "5");
    test_support::ScopedEnv short_name("CORVANTALINK", "short");
    test_support::ScopedEnv lower("corvantalink_lower", "lower");
    test_support::ScopedEnv bad("CORVANTALINK_BAD", "\xff\xfe");

    // The test expects the list to end with the web URL (trailing slash dropped) and the gateway
    // URL (the default, because its variable is unset). The web URL replaces the value already set
    // under the same name. Other variables pass only when their name starts with the upper-case
    // prefix and underscore (even with nothing after it) and their value is valid UTF-8.
    auto env = engine::environment();
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[env.size() - 2], (std::pair<std::string, std::string>{"CORVANTALINK_WEB_URL", "http://127.0.0.1:9"}));
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"CORVANTALINK_GATEWAY_URL",
                                                               std::string(urls::kDefaultGatewayUrl)}));
    auto has = [&](const std::string& name) {
        return std::count_if(env.begin(), env.end(), [&](auto& p) { return p.first == name; });
    };
    EXPECT_EQ(has("CORVANTALINK_WEB_URL"), 1);
    EXPECT_EQ(has("CORVANTALINK_"), 1);
    EXPECT_EQ(has("CORVANTALINK_POLL_INTERVAL_MS"), 1);
    EXPECT_EQ(has("CORVANTALINK"), 0);
    EXPECT_EQ(has("corvantalink_lower"), 0);
    EXPECT_EQ(has("CORVANTALINK_BAD"), 0);

    // The child also sees the short-named and lower-case variables that the list omits, so the
    // list is applied over the environment the child inherits rather than replacing it.
    FakeEngine fake(home.path(),
                    R"(printf '{"web":"%s","short":"%s","lower":"%s","bare":"%s"}\n' )"
                    R"("$CORVANTALINK_WEB_URL" "$CORVANTALINK" "$corvantalink_lower" "$CORVANTALINK_")");
    auto r = run_engine();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (Json{{"web", "http://127.0.0.1:9"}, {"short", "short"}, {"lower", "lower"}, {"bare", "bare"}}));
}

TEST_F(EngineRunner, TenMegabyteAnswerAndAStandardErrorFlood) {
    // 8,000,000 bytes go to standard error before and after a 10,000,000-byte string answer. The
    // call must still return the whole answer, which shows that kMaxAnswerLine is above
    // 10,000,000.
    FakeEngine fake(home.path(),
                    "head -c 8000000 /dev/zero >&2\n"
                    "printf '{\"big\":\"'; head -c 10000000 /dev/zero | tr '\\0' a; printf '\"}\\n'\n"
                    "head -c 8000000 /dev/zero >&2\n");
    auto r = run_engine();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE((*r)["big"].is_string());
    EXPECT_EQ((*r)["big"].get_ref<const std::string&>().size(), 10000000u);
}

// Output read in chunks of any size gives the answer the whole output gives, wherever a line,
// its leading white space or a multi-byte character is cut.
TEST(AnswerScanner, ChunkBoundariesChangeNothing) {
    // These outputs put a cut inside leading white space, inside a multi-byte sequence, before a
    // final line with no line feed, and before a vertical tab.
    const std::string outputs[] = {
        "x\n{\"a\":1}\ny\n",
        " \t {\"a\":2}\r\n",
        "\xE2\x80\x80{\"a\":3}\n",         // U+2000 before the object: chosen, but no JSON
        "\xE2\x80{\"a\":4}\n{\"b\":1",     // a cut sequence is no white space
        "\xC2\xA0\n\n  \n",
        "{\"a\":\"x\xFFy\"}\n\xC2",
        "{\"a\":5}\n\x0B{\"a\":6}\n",
    };
    for (const auto& out : outputs) {
        SCOPED_TRACE(out);
        auto whole = engine::answer_of(out);
        // Each output is fed in chunks of 1, 2, 3 and 5 bytes, and each split must give the same
        // answer or the same error text as answer_of on the whole string.
        for (size_t size : {1, 2, 3, 5}) {
            engine::AnswerScanner scanner;
            // substr clamps at the end of the string, so the last chunk may be shorter than size.
            for (size_t i = 0; i < out.size(); i += size) scanner.push(std::string_view(out).substr(i, size));
            auto split = scanner.finish();
            ASSERT_EQ(split.has_value(), whole.has_value()) << size;
            if (whole)
                EXPECT_EQ(*split, *whole) << size;
            else
                EXPECT_EQ(split.error(), whole.error()) << size;
        }
    }
    // The unterminated last line starts with a cut sequence rather than white space, so it is a
    // text line and the earlier {"b":1} stays the answer.
    EXPECT_EQ(*engine::answer_of("{\"b\":1}\n\xE2\x80{\"a\":4}"), (Json{{"b", 1}}));
    EXPECT_EQ(engine::answer_of("\xE2\x80\x80{\"a\":3}\n").error(), "engine: unreadable answer");
}

// A memory figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
long memory(const std::string& field) {
    // Figures in /proc/self/status are given in kB, so the value is multiplied by 1024; stol skips
    // the spaces after the colon, and -1 means the field was not found.
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// What the engine prints is not kept beyond what can still be the answer: 100 MB of line feeds
// and a 50 MB line of text cost no more than a read buffer, and a 100 MB answer line no more
// than the bound of one line.
TEST_F(EngineRunner, FloodsOfOutputAreNotKept) {
    // MB is 1,048,576 bytes.
    constexpr long MB = 1 << 20;
    const struct {
        const char* what;
        std::string script;
        std::optional<Json> want;  // none: "engine: unreadable answer"
        long max_growth;
    } cases[] = {
        {"line feeds and a long text line, then the answer",
         "head -c 100000000 /dev/zero | tr '\\0' '\\n'; head -c 50000000 /dev/zero | tr '\\0' x\n"
         "printf '\\n{\"a\":1}\\n'; head -c 20000000 /dev/zero | tr '\\0' '\\n'",
         Json{{"a", 1}}, 16 * MB},
        {"an answer line past the bound",
         "printf '{\"a\":1}\\n {\"big\":\"'; head -c 100000000 /dev/zero | tr '\\0' a; printf '\"}\\n'",
         std::nullopt, 3 * static_cast<long>(engine::kMaxAnswerLine)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngine fake(home.path(), c.script);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        long before = memory("VmRSS");
        auto r = run_engine();
        // After the reset, VmHWM is the peak reached since then, so subtracting the earlier VmRSS
        // gives the rise caused by this one call.
        long grown = memory("VmHWM") - before;
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.has_value()) << r->dump();
            EXPECT_EQ(r.error(), "engine: unreadable answer");
        }
// The sanitizers' own memory (ThreadSanitizer's shadow of every byte touched, AddressSanitizer's
// quarantine of freed blocks) says nothing of what the runner keeps: the plain build checks it.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(grown, c.max_growth) << "peak memory grew by " << grown / MB << " MB";
#endif
    }
}

TEST_F(EngineRunner, AbortKillsAndReapsAnEngineThatNeverExits) {
    auto pid_file = home.path() / "pid";
    // The PID is written to a temporary file and then renamed, so the pid file appears only when
    // it is complete; exec keeps that PID for sleep, so the PID read is the process that must be
    // killed.
    FakeEngine fake(home.path(), "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                     ".tmp' '" + pid_file.string() + "'; exec sleep 1000");
    int before = test_support::child_count();
    std::atomic<bool> finished{false};
    auto task = rt::spawn([&]() -> rt::Task<void> {
        std::vector<std::string> args{"whoami"};
        (void)co_await engine::call(args);
        finished = true;  // never reached: the call never completes
    });
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(pid_file); }));
    pid_t pid = std::stoi(test_support::read_text(pid_file));
    EXPECT_TRUE(test_support::process_exists(pid));
    // Aborting the task must kill the child and wait for it, so that neither the process nor an
    // extra child entry is left.
    task.abort();
    ASSERT_TRUE(test_support::eventually([&] { return task.finished(); }));
    EXPECT_FALSE(finished);
    // Killed and reaped: not even a zombie is left.
    EXPECT_FALSE(test_support::process_exists(pid));
    EXPECT_EQ(test_support::child_count(), before);
}

TEST_F(EngineRunner, AThousandAbandonedCallsLeaveNoChildrenNorDescriptors) {
    auto started = home.path() / "started";
    std::filesystem::create_directory(started);
    // Warm the pool and the runtime up so their own descriptors are not counted as leaks.
    {
        // A quick call that succeeds runs first, so descriptors opened once by the pool and the
        // runtime are already counted in the baseline taken below.
        FakeEngine quick(home.path(), R"(printf '{}\n')");
        ASSERT_TRUE(run_engine().has_value());
    }
    // Each engine creates a file named by its PID in started, so the number of files there is the
    // number of engines that have begun.
    FakeEngine fake(home.path(), "touch '" + started.string() + "/'$$; exec sleep 1000");
    int fds_before = test_support::open_fd_count();
    int children_before = test_support::child_count();
    // 20 batches of 50 give 1000 calls.
    constexpr int kBatches = 20, kPerBatch = 50;
    for (int b = 0; b < kBatches; ++b) {
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < kPerBatch; ++i)
            tasks.push_back(rt::spawn([]() -> rt::Task<void> {
                std::vector<std::string> args{"whoami"};
                (void)co_await engine::call(args);
            }));
        // Every one is dropped while its engine runs.
        size_t want = static_cast<size_t>((b + 1) * kPerBatch);
        // The loop waits until all (b + 1) * 50 engines so far have started, so that every abort
        // hits an engine that is running.
        ASSERT_TRUE(test_support::eventually([&] {
            return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(started),
                                                     std::filesystem::directory_iterator())) >= want;
        }));
        for (auto& t : tasks) t.abort();
        ASSERT_TRUE(test_support::eventually([&] {
            return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.finished(); });
        }));
    }
    // Both counts are polled because killed children are reaped asynchronously; the descriptor
    // count may end below the baseline but not above it.
    EXPECT_TRUE(test_support::eventually([&] { return test_support::child_count() == children_before; }))
        << test_support::child_count() << " children";
    EXPECT_TRUE(test_support::eventually([&] { return test_support::open_fd_count() <= fds_before; }))
        << test_support::open_fd_count() << " descriptors, " << fds_before << " before";
}

}  // namespace

/*
 * Tests the runtime and its child processes end to end on Linux, using /proc to check what they
 * leave behind. Each abort test spawns a task whose body records in a shared Probe when it
 * started, reached its end or was cancelled. The test thread polls with wait_until, aborts the
 * handle, then checks the flags, the handle's finished state and, where a child was started, that
 * its /proc entry is gone. The process tests run coroutines through block_on and compare a child's
 * output, exit status, environment, ignored-signal mask and process group with what the Command
 * asked for.
 */
#include "rt/process.hpp"
#include "rt/rt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Written by a task on a pool thread and read by the test thread, hence atomics; pid stays -1
// until a child has been spawned.
struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> reached_end{false};
    std::atomic<bool> aborted{false};
    std::atomic<pid_t> pid{-1};
};

// Polls pred every millisecond until it holds or limit has passed. A false result means the limit
// won, so callers wrap it in ASSERT_TRUE and stop at once rather than go on to read a probe that
// never changed.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool process_gone(pid_t pid) {
    // Reaped children have no /proc entry; a zombie would still have one.
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The directory iterator holds a descriptor of its own while it lists /proc/self/fd, so only the
// difference between two calls means anything.
size_t open_fds() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

// The catch only records the cancellation and then rethrows, so the aborted task still ends by
// exception.
rt::Task<void> sleeper(Probe& p) {
    p.started = true;
    try {
        co_await rt::sleep(60s);
        p.reached_end = true;
    } catch (const boost::system::system_error&) {
        p.aborted = true;
        throw;
    }
}

// Command pipes stdout by default and sleep writes nothing, so read_to_end waits until the task is
// aborted. The Child is then destroyed as the coroutine unwinds, and the callers check that no
// process is left.
rt::Task<void> pipe_reader(Probe& p) {
    rt::Command c{.program = "/bin/sleep", .args = {"60"}};
    auto child = rt::Child::spawn(co_await rt::asio::this_coro::executor, c);
    if (!child) co_return;
    p.pid = child->pid();
    p.started = true;
    try {
        auto out = co_await rt::read_to_end(*child->stdout_pipe());
        p.reached_end = true;
    } catch (const boost::system::system_error&) {
        p.aborted = true;
        throw;
    }
}

// Stdout is turned off so the only pending wait is on the child's exit, not on a pipe.
rt::Task<void> exit_waiter(Probe& p) {
    rt::Command c{.program = "/bin/sleep", .args = {"60"}};
    c.out = rt::Stdio::Null;
    auto child = rt::Child::spawn(co_await rt::asio::this_coro::executor, c);
    if (!child) co_return;
    p.pid = child->pid();
    p.started = true;
    try {
        (void)co_await child->wait();
        p.reached_end = true;
    } catch (const boost::system::system_error&) {
        p.aborted = true;
        throw;
    }
}

}  // namespace

// Runs the same abort check for each kind of wait a task can sit in: a timer, a pipe read and a
// child's exit.
TEST(Runtime, AbortReachesEveryKindOfWait) {
    struct Case {
        const char* name;
        rt::Task<void> (*body)(Probe&);
        bool has_child;
    };
    for (auto c : {Case{"timer", sleeper, false}, Case{"pipe read", pipe_reader, true},
                   Case{"child exit", exit_waiter, true}}) {
        SCOPED_TRACE(c.name);
        Probe p;
        auto h = rt::spawn([&] { return c.body(p); });
        ASSERT_TRUE(wait_until([&] { return p.started.load(); }));
        std::this_thread::sleep_for(20ms);  // let it reach its wait
        // The body still has most of its 60 s wait ahead, so a finished task here would mean it
        // ended early and the abort below would prove nothing.
        EXPECT_FALSE(h.finished());
        h.abort();
        ASSERT_TRUE(wait_until([&] { return h.finished(); }, 2s));
        EXPECT_TRUE(p.aborted);
        EXPECT_FALSE(p.reached_end);
        if (c.has_child) {
            // A child left as a zombie would still have a /proc entry, so this checks that it was
            // both killed and reaped.
            EXPECT_TRUE(process_gone(p.pid)) << "child left behind";
        }
    }
}

TEST(Runtime, DroppingTheHandleLeavesTheTaskRunning) {
    std::atomic<bool> done{false};
    auto body = [](std::atomic<bool>& d) -> rt::Task<void> {
        co_await rt::sleep(30ms);
        d = true;
    };
    { rt::spawn([&] { return body(done); }); }
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
}

// Aborts twice right after spawning, possibly before the body reaches its sleep, and requires the
// task to end within 2 s instead of sleeping its 60 s.
TEST(Runtime, AbortBeforeTheFirstWaitStillEndsTheTask) {
    Probe p;
    auto h = rt::spawn([&] { return sleeper(p); });
    h.abort();
    h.abort();
    ASSERT_TRUE(wait_until([&] { return h.finished(); }, 2s));
    EXPECT_FALSE(p.reached_end);
}

// slow would take 10 s, so a result well within 5 s shows that the 20 ms timer won and slow was
// cancelled. fast completes at once, and its 7 comes through wrapped in an optional.
TEST(Runtime, TimeoutGivesNoneWhenTheLimitPassesFirst) {
    auto slow = []() -> rt::Task<int> {
        co_await rt::sleep(10s);
        co_return 1;
    };
    auto fast = []() -> rt::Task<int> { co_return 7; };
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt::block_on(rt::timeout(slow(), 20ms)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(rt::block_on(rt::timeout(fast(), 5s)), std::optional<int>(7));
}

// The shell writes one line to each stream and exits with 3. Both streams are piped and
// concatenated, and the raw status is described.
TEST(Process, ReadsOutputAndExitStatus) {
    auto run = []() -> rt::Task<std::pair<std::string, int>> {
        rt::Command c{.program = "/bin/sh", .args = {"-c", "printf 'hello\\n'; echo err >&2; exit 3"}};
        c.err = rt::Stdio::Pipe;
        auto child = rt::Child::spawn(co_await rt::asio::this_coro::executor, c);
        auto out = co_await rt::read_to_end(*child->stdout_pipe());
        auto err = co_await rt::read_to_end(*child->stderr_pipe());
        auto st = co_await child->wait();
        co_return std::pair{*out + *err, *st};
    };
    auto [text, status] = rt::block_on(run());
    EXPECT_EQ(text, "hello\nerr\n");
    EXPECT_EQ(rt::describe_status(status), "exit status: 3");
}

// spawn is called from the test thread, outside any task, with a pool loop's executor. A missing
// file must come back as an error that carries the system's text.
TEST(Process, MissingProgramGivesTheSystemText) {
    rt::Command c{.program = "/nonexistent/program"};
    auto child = rt::Child::spawn(rt::context().get_executor(), c);
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

// setenv changes this process's environment, which the child inherits. The Command then replaces
// one variable and adds another, so the shell must echo "kept new added".
TEST(Process, EnvironmentPairsAreSetOnTopOfTheInherited) {
    setenv("DUDO_RT_INHERITED", "kept", 1);
    setenv("DUDO_RT_REPLACED", "old", 1);
    auto run = []() -> rt::Task<std::string> {
        rt::Command c{.program = "/bin/sh",
                      .args = {"-c", "echo $DUDO_RT_INHERITED $DUDO_RT_REPLACED $DUDO_RT_NEW"}};
        c.env = {{"DUDO_RT_REPLACED", "new"}, {"DUDO_RT_NEW", "added"}};
        auto child = rt::Child::spawn(co_await rt::asio::this_coro::executor, c);
        auto out = co_await rt::read_to_end(*child->stdout_pipe());
        co_await child->wait();
        co_return *out;
    };
    EXPECT_EQ(rt::block_on(run()), "kept new added\n");
}

// What a child starts with: none of the ending signals nor a broken pipe ignored, while a signal
// this program ignores for its own reasons stays ignored, as across any exec; its own process
// group when it is ours to kill; a bare name found in PATH.
TEST(Process, ChildStartsWithDefaultSignalsAndItsOwnGroup) {
    // SIGUSR2, SIGPIPE and SIGTERM are ignored in this process for both runs, and the old actions
    // are kept so they can be put back afterwards.
    struct sigaction ignored {}, old_usr2 {}, old_pipe {}, old_term {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignored, &old_usr2);
    sigaction(SIGPIPE, &ignored, &old_pipe);
    sigaction(SIGTERM, &ignored, &old_term);
    auto run = [](bool owned) -> rt::Task<std::string> {
        // awk is given as a bare name, so it must be found through PATH. It prints the SigIgn
        // field of its own /proc status, a hex mask of the signals it ignores.
        rt::Command c{.program = "awk", .args = {"/^SigIgn/ { print $2 }", "/proc/self/status"}};
        c.kill_on_drop = owned;
        auto child = rt::Child::spawn(co_await rt::asio::this_coro::executor, c);
        if (!child) co_return child.error();
        pid_t pid = child->pid();
        // Read while the child still runs and is not yet reaped, so the pid still names it.
        pid_t group = ::getpgid(pid);
        auto out = co_await rt::read_to_end(*child->stdout_pipe());
        co_await child->wait();
        co_return (group == pid ? "own " : "shared ") + *out;
    };
    auto owned = rt::block_on(run(true)), not_owned = rt::block_on(run(false));
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    for (auto* text : {&owned, &not_owned}) {
        // Skips the "own " or "shared " prefix to reach the hex mask.
        std::istringstream in(text->substr(text->find(' ') + 1));
        std::string ign;
        ASSERT_TRUE(in >> ign) << *text;
        auto ignored_mask = std::stoull(ign, nullptr, 16);
        // Signal numbers start at 1, so signal sig is bit sig-1 of the mask.
        auto bit = [](int sig) { return 1ull << (sig - 1); };
        EXPECT_EQ(ignored_mask & (bit(SIGPIPE) | bit(SIGTERM)), 0u) << *text;
        EXPECT_NE(ignored_mask & bit(SIGUSR2), 0u) << *text;
    }
    EXPECT_TRUE(owned.starts_with("own ")) << owned;
    EXPECT_TRUE(not_owned.starts_with("shared ")) << not_owned;
}

TEST(Process, SignalDescription) {
    // A raw wait status equal to a signal number is what wait reports for a child killed by that
    // signal without a core dump.
    EXPECT_EQ(rt::describe_status(SIGKILL), "signal: 9 (SIGKILL)");
}

TEST(Process, ManyAbandonedChildrenLeaveNoProcessesOrDescriptors) {
    // Warm the pool and the runtime's own descriptors first.
    Probe warm;
    auto w = rt::spawn([&] { return pipe_reader(warm); });
    ASSERT_TRUE(wait_until([&] { return warm.started.load(); }));
    w.abort();
    ASSERT_TRUE(wait_until([&] { return w.finished(); }));

    // Counted only after the warm-up, so any descriptor that the first spawn opens for good is
    // already included.
    size_t before = open_fds();
    std::vector<pid_t> pids;
    // Each of the 200 children is abandoned mid-read by aborting its task, so leaking one
    // descriptor per child would add 200 to the count.
    for (int i = 0; i < 200; ++i) {
        Probe p;
        auto h = rt::spawn([&] { return pipe_reader(p); });
        ASSERT_TRUE(wait_until([&] { return p.started.load(); }));
        h.abort();
        ASSERT_TRUE(wait_until([&] { return h.finished(); }));
        pids.push_back(p.pid);
    }
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(open_fds(), before);
    int st;
    // With WNOHANG, -1 means this process has no children left at all. A result of 0 would mean a
    // child still runs, and a pid would mean one was waiting to be reaped.
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1) << "a child is still waiting to be reaped";
}

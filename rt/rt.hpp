// The asynchronous runtime: a small worker pool running Asio C++20 coroutines.
//
// Tasks are spawned with `rt::spawn`; each runs on a strand of its own so that its cancellation
// signal and its I/O objects are never touched by two threads at once. `TaskHandle::abort` cancels
// the task at its next wait; dropping the handle leaves the task running.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace rt {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

template <class T>
using Result = std::expected<T, std::string>;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// The event loop of the worker pool that the calling thread's tasks run on (the pool starts on
// first use, with one thread and loop a core, at least two).
asio::io_context& context();

// A fresh strand on the pool: every task gets its own.
asio::strand<asio::io_context::executor_type> make_strand();

class TaskHandle {
public:
    TaskHandle() = default;
    // Cancels the task at its next wait (or at once, if it is waiting). Safe from any thread, any
    // number of times, also after the task ended.
    void abort() const;
    // True once the task's coroutine has returned or thrown.
    bool finished() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

    struct State;
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

namespace detail {
std::shared_ptr<TaskHandle::State> new_state();
asio::cancellation_slot slot_of(TaskHandle::State&);
Executor executor_of(TaskHandle::State&);
void mark_finished(TaskHandle::State&);
}  // namespace detail

// Starts `make()` (a callable returning Task<void>) on its own strand of the pool. An exception
// escaping the task ends only that task.
template <class F>
TaskHandle spawn(F&& make) {
    auto state = detail::new_state();
    auto ex = detail::executor_of(*state);
    asio::co_spawn(ex, std::forward<F>(make)(),
                   asio::bind_cancellation_slot(detail::slot_of(*state),
                                                [state](std::exception_ptr) {
                                                    detail::mark_finished(*state);
                                                }));
    return TaskHandle(state);
}

// Waits for `d` on the current task's executor. Throws operation_aborted when the task is aborted.
Task<void> sleep(Clock::duration d);

// Runs `t` with a time limit; none when the limit passed first (the operation is then cancelled).
template <class T>
Task<std::optional<T>> timeout(Task<T> t, Clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(t) || sleep(d));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

inline Task<bool> timeout(Task<void> t, Clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(t) || sleep(d));
    co_return r.index() == 0;
}

// Runs a coroutine to its end from plain (non-pool) code and returns its value. For tests, tools
// and start-up code only: it blocks the calling thread.
template <class T>
T block_on(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(make_strand(), std::move(t), [&p](std::exception_ptr e, auto... v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v)...);
    });
    return f.get();
}

inline void block_on(Task<void> t) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(make_strand(), std::move(t), [&p](std::exception_ptr e) {
        if (e)
            p.set_exception(e);
        else
            p.set_value();
    });
    f.get();
}

// The text the system gives for an error code, as used after "engine: " and similar prefixes.
std::string system_text(int err);

}  // namespace rt

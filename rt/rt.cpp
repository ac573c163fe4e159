#include "rt/rt.hpp"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace rt {

namespace {

// One event loop per worker thread. A task lives on one loop, so its waits complete on the thread
// that is already running it, and each thread that spawns tasks keeps to one loop, whose worker
// is then warm: a hop to another (sleeping) thread costs tens of microseconds each time, more
// than the rest of a short engine run's overhead put together. The tasks are I/O-bound, so a
// loop shared by many of them is not a bottleneck.
struct Pool {
    struct Worker {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    };
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<size_t> next{0};

    Pool() {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
        for (auto& w : workers) {
            // Detached: the pool lives for the whole process and is never torn down, so no
            // static destructor can race a worker at exit.
            std::thread([io = &w->io] { io->run(); }).detach();
        }
    }
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

asio::io_context& context() {
    auto& p = pool();
    static thread_local size_t mine = p.next.fetch_add(1, std::memory_order_relaxed);
    return p.workers[mine % p.workers.size()]->io;
}

asio::strand<asio::io_context::executor_type> make_strand() {
    return asio::make_strand(context().get_executor());
}

struct TaskHandle::State {
    asio::strand<asio::io_context::executor_type> strand = make_strand();
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
};

namespace detail {
std::shared_ptr<TaskHandle::State> new_state() { return std::make_shared<TaskHandle::State>(); }
asio::cancellation_slot slot_of(TaskHandle::State& s) { return s.signal.slot(); }
Executor executor_of(TaskHandle::State& s) { return s.strand; }
void mark_finished(TaskHandle::State& s) { s.done.store(true, std::memory_order_release); }
}  // namespace detail

void TaskHandle::abort() const {
    if (!state_) return;
    auto s = state_;
    // The signal belongs to the task's strand: emit it there, never from the caller's thread.
    asio::post(s->strand, [s] {
        if (!s->done.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::all);
    });
}

bool TaskHandle::finished() const {
    return state_ && state_->done.load(std::memory_order_acquire);
}

Task<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::string system_text(int err) {
    char buf[256];
    const char* s = strerror_r(err, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

}  // namespace rt

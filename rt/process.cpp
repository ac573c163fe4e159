#include "rt/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace rt {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

struct PipePair {
    UniqueFd read, write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's environment: the inherited one with the command's pairs set on top, keeping the
// inherited order and appending new names in the order given.
std::vector<std::string> build_env(const Command& cmd) {
    std::vector<std::string> out;
    std::map<std::string, size_t, std::less<>> index;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string name(kv.substr(0, eq));
        if (index.count(name)) continue;
        index.emplace(name, out.size());
        out.emplace_back(kv);
    }
    for (auto& [k, v] : cmd.env) {
        std::string kv = k + "=" + v;
        if (auto it = index.find(k); it != index.end())
            out[it->second] = std::move(kv);
        else {
            index.emplace(k, out.size());
            out.push_back(std::move(kv));
        }
    }
    return out;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

namespace {

// Children that are ours to kill, by process group, in slots a signal handler can read without
// a lock. A child that does not find a free slot still dies with the program (parent-death
// signal); only its own children could then outlive it.
constexpr size_t kSlots = 4096;
std::atomic<pid_t> g_groups[kSlots];

void remember_group(pid_t pid) {
    for (auto& slot : g_groups) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid)) return;
    }
}

void forget_group(pid_t pid) {
    for (auto& slot : g_groups) {
        pid_t p = pid;
        if (slot.compare_exchange_strong(p, 0)) return;
    }
}

// Signals that end the program; before it goes, its children's groups are killed.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

void kill_groups() {
    for (auto& slot : g_groups) {
        pid_t p = slot.load();
        if (p > 0) {
            ::kill(-p, SIGKILL);
            ::kill(p, SIGKILL);
        }
    }
}

void on_end_signal(int sig) {
    int saved = errno;
    kill_groups();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

// What a child does between its start and its exec, all prepared beforehand.
struct StartPlan {
    char** argv = nullptr;
    char** envp = nullptr;
    bool search = false;       // look the program up in PATH
    int fds[3] = {-1, -1, -1};  // its standard streams; -1 inherits
    bool owned = false;
    pid_t parent = 0;
    uint64_t to_default = 0;  // bit N-1: signal N goes back to its default
    int exec_errno = 0;       // set by the child when the exec failed
    int error_fd = -1;        // where a child that does not share our memory writes it
};

// The signals whose disposition the child resets: every caught one, since a handler would run in
// this program's memory; and the ending signals, a broken pipe and a child's end, which the new
// program must not find ignored whatever this one does with them.
uint64_t signals_to_default() {
    uint64_t out = 0;
    for (int sig = 1; sig <= 64; ++sig) {
        // Asked of the kernel itself: the C library hides its own handlers, and a sanitizer its.
        unsigned long sa[4] = {};  // the handler comes first in every layout
        if (::syscall(SYS_rt_sigaction, sig, nullptr, sa, sizeof(uint64_t)) != 0) continue;
        auto handler = reinterpret_cast<sighandler_t>(sa[0]);
        if (handler == SIG_DFL) continue;
        bool ours = sig == SIGPIPE || sig == SIGCHLD;
        for (int end : kEndSignals) ours = ours || sig == end;
        if (handler != SIG_IGN || ours) out |= uint64_t{1} << (sig - 1);
    }
    return out;
}

// The child's side. It shares this program's memory until its exec (so it costs no copy of the
// address space, as posix_spawn does), and therefore makes bare system calls only: a sanitizer's
// wrappers of sigaction, dup2 or _exit would change the program's own records.
__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child(void* arg) {
    auto& plan = *static_cast<StartPlan*>(arg);
    // All zero is SIG_DFL with no flags and an empty mask, whatever the kernel's layout.
    unsigned long dfl[4] = {};
    for (int sig = 1; sig <= 64; ++sig)
        if (plan.to_default & (uint64_t{1} << (sig - 1)))
            ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(uint64_t));
    if (plan.owned) {
        // Its own group, so that it and whatever it starts are killed together; and killed by
        // the system should this program die without a chance to do it.
        ::syscall(SYS_setpgid, 0, 0);
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
    }
    // dup3 clears close-on-exec on the target only; the originals stay marked. A descriptor that
    // already has its target's number only needs the mark cleared.
    for (int target = 0; target < 3; ++target) {
        int fd = plan.fds[target];
        if (fd < 0) continue;
        if (fd == target)
            ::syscall(SYS_fcntl, fd, F_SETFD, 0);
        else
            ::syscall(SYS_dup3, fd, target, 0);
    }
    uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    if (plan.search)
        ::execvpe(plan.argv[0], plan.argv, plan.envp);
    else
        ::execve(plan.argv[0], plan.argv, plan.envp);
    plan.exec_errno = errno;
    if (plan.error_fd >= 0) ::syscall(SYS_write, plan.error_fd, &plan.exec_errno, sizeof(int));
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// Starts the child on a stack of its own; this thread waits until the child has called exec (or
// failed to), so the group is set up before anyone can signal it. The error is the system's text.
Result<pid_t> start_child(StartPlan& plan, size_t argc) {
    // Room for a PATH search's buffers and a script's longer argument list, as posix_spawn allows.
    // This thread is stopped while the child runs, so the usual size comes from its own stack:
    // no mapping to make and unmap (which would interrupt every thread of the program) each run.
    const char* path = ::getenv("PATH");
    size_t need = 32 * 1024 + argc * sizeof(char*) + (path ? std::strlen(path) : 0);
    alignas(64) char local[64 * 1024];
    char* stack = local;
    size_t size = sizeof local;
    struct Mapping {
        void* at = MAP_FAILED;
        size_t size = 0;
        ~Mapping() {
            if (at != MAP_FAILED) ::munmap(at, size);
        }
    } mapping;
    if (need > size) {
        size = need;
        mapping.at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping.at == MAP_FAILED) return std::unexpected(system_text(errno));
        mapping.size = size;
        stack = static_cast<char*>(mapping.at);
    }
    // The child starts with every signal blocked, and unblocks them once its handlers are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes any new process for a fork and rewrites its own records in the child,
    // which a child sharing our memory would rewrite for this program too. Its builds copy the
    // program instead and learn of a failed exec through a pipe that the exec closes.
    (void)stack;
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        int e = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return std::unexpected(system_text(e));
    }
    plan.error_fd = errors[1];
    pid_t pid = ::fork();
    if (pid == 0) run_child(&plan);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(errors[1]);
    if (pid >= 0)
        while (::read(errors[0], &plan.exec_errno, sizeof(int)) < 0 && errno == EINTR) {
        }
    ::close(errors[0]);
#else
    pid_t pid = ::clone(run_child, stack + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    if (pid < 0) return std::unexpected(system_text(clone_errno));
    if (plan.exec_errno != 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(system_text(plan.exec_errno));
    }
    return pid;
}

}  // namespace

void end_children_with_program() {
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndSignals) ::sigaction(sig, &sa, nullptr);
}

void kill_children() {
    kill_groups();
    for (auto& slot : g_groups) {
        pid_t p = slot.exchange(0);
        if (p <= 0) continue;
        int st;
        // The owner may reap it first; then there is nothing left to wait for.
        while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<Child> Child::spawn(Executor ex, const Command& cmd) {
    std::optional<PipePair> in, out, err;
    auto want = [](Stdio s, std::optional<PipePair>& p) -> Result<void> {
        if (s != Stdio::Pipe) return {};
        auto r = make_pipe();
        if (!r) return std::unexpected(r.error());
        p = std::move(*r);
        return {};
    };
    if (auto r = want(cmd.in, in); !r) return std::unexpected(r.error());
    if (auto r = want(cmd.out, out); !r) return std::unexpected(r.error());
    if (auto r = want(cmd.err, err); !r) return std::unexpected(r.error());

    // Everything the child needs is made before it starts: other threads may hold locks.
    std::vector<std::string> argv_s;
    argv_s.reserve(cmd.args.size() + 1);
    argv_s.push_back(cmd.program);
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = build_env(cmd);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int null_in = cmd.in == Stdio::Null ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    int null_out = (cmd.out == Stdio::Null || cmd.err == Stdio::Null)
                       ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                       : -1;
    UniqueFd null_in_fd(null_in), null_out_fd(null_out);
    auto source = [&](Stdio s, std::optional<PipePair>& p, bool child_reads) {
        switch (s) {
            case Stdio::Null:
                return child_reads ? null_in : null_out;
            case Stdio::Pipe:
                return child_reads ? p->read.get() : p->write.get();
            case Stdio::Inherit:
                return -1;
        }
        return -1;
    };
    if ((cmd.in == Stdio::Null && null_in < 0) ||
        ((cmd.out == Stdio::Null || cmd.err == Stdio::Null) && null_out < 0))
        return std::unexpected(system_text(errno));
    StartPlan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.search = cmd.program.find('/') == std::string::npos;
    plan.fds[0] = source(cmd.in, in, true);
    plan.fds[1] = source(cmd.out, out, false);
    plan.fds[2] = source(cmd.err, err, false);
    plan.owned = cmd.kill_on_drop;
    plan.parent = ::getpid();
    plan.to_default = signals_to_default();

    auto started = start_child(plan, argv.size());
    if (!started) return std::unexpected(started.error());
    pid_t pid = *started;
    if (plan.owned) remember_group(pid);

    Child c;
    c.pid_ = pid;
    c.kill_on_drop_ = cmd.kill_on_drop;
    if (in) c.stdin_ = std::move(in->write);
    if (out) c.stdout_.emplace(ex, out->read.release());
    if (err) c.stderr_.emplace(ex, err->read.release());
    int pfd = pidfd_open(pid);
    if (pfd >= 0) {
        ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
        c.pidfd_.emplace(ex, pfd);
    }
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      kill_on_drop_(o.kill_on_drop_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)) {
    o.stdout_.reset();
    o.stderr_.reset();
    o.pidfd_.reset();
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        if (kill_on_drop_) {
            kill();
        } else {
            // Not ours to kill: let a detached reaper collect it so it never lingers as a zombie.
            pid_t p = pid_;
            std::thread([p] {
                int st;
                while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }
}

void Child::reap_now() {
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = st;
    if (kill_on_drop_) forget_group(pid_);
}

void Child::kill() {
    if (pid_ <= 0 || reaped_) return;
    // The whole group: what the child started goes with it.
    if (kill_on_drop_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap_now();
}

Task<Result<int>> Child::wait() {
    if (reaped_) co_return status_;
    if (pidfd_) {
        auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(system_text(ec.value()));
    } else {
        // No pidfd (very old kernel): poll with a short growing interval.
        auto d = std::chrono::milliseconds(1);
        for (;;) {
            int st;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = st;
                if (kill_on_drop_) forget_group(pid_);
                co_return st;
            }
            if (r < 0 && errno != EINTR) co_return std::unexpected(system_text(errno));
            co_await sleep(d);
            d = std::min(d * 2, std::chrono::milliseconds(50));
        }
    }
    reap_now();
    co_return status_;
}

Result<int> Child::wait_blocking() {
    if (!reaped_) reap_now();
    return status_;
}

Task<Result<std::string>> read_to_end(asio::readable_pipe& pipe) {
    std::string out;
    size_t chunk = 64 * 1024;
    for (;;) {
        size_t old = out.size();
        out.resize(old + chunk);
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(out.data() + old, chunk),
                                                     asio::as_tuple(asio::use_awaitable));
        out.resize(old + n);
        if (ec == asio::error::eof) break;
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(system_text(ec.value()));
        if (n == chunk && chunk < (1u << 20)) chunk *= 2;
    }
    co_return out;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::string s = "signal: " + std::to_string(sig);
        if (abbrev) s += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) s += " (core dumped)";
        return s;
    }
    return "unknown wait status: " + std::to_string(status);
}

}  // namespace rt

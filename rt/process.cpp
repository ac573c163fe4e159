#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto wire = [&](Stdio s, std::optional<PipePair>& p, int target, bool child_reads) {
        switch (s) {
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                                 child_reads ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Pipe:
                // dup2 clears close-on-exec on the target only; both originals stay marked.
                posix_spawn_file_actions_adddup2(
                    &fa, child_reads ? p->read.get() : p->write.get(), target);
                break;
            case Stdio::Inherit:
                break;
        }
    };
    wire(cmd.in, in, 0, true);
    wire(cmd.out, out, 1, false);
    wire(cmd.err, err, 2, false);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

    pid_t pid = -1;
    bool search = cmd.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
                    : posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(system_text(rc));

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
}

void Child::kill() {
    if (pid_ <= 0 || reaped_) return;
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

// Child processes for the runtime: started the way posix_spawn starts them (no copy of the
// address space), every pipe close-on-exec, awaited through a pidfd so no thread
// ever blocks on a child. A child still running when its `Child` is dropped is killed and reaped
// at once: no zombies, no leaked descriptors. Children killed on drop run in a process group of
// their own, which is killed with them, and die with the program.
#pragma once

#include "rt/rt.hpp"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace rt {

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

struct Command {
    std::string program;            // a path, or a bare name looked up in PATH
    std::vector<std::string> args;  // after the program itself
    // Set on top of the inherited environment, in order (a later pair wins over an earlier one).
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Inherit;
    bool kill_on_drop = true;
};

class Child {
public:
    // Starts the command; pipes are bound to `ex`. The error is the system's text.
    static Result<Child> spawn(Executor ex, const Command& cmd);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool exited() const { return reaped_; }

    // The parent's ends of the pipes asked for; empty where the stream was not a pipe.
    UniqueFd take_stdin() { return std::move(stdin_); }
    std::optional<asio::readable_pipe>& stdout_pipe() { return stdout_; }
    std::optional<asio::readable_pipe>& stderr_pipe() { return stderr_; }

    // Waits for the child to exit without blocking a thread; the raw wait status.
    Task<Result<int>> wait();
    // Blocks the calling thread until the child exits (for short synchronous runs only).
    Result<int> wait_blocking();
    // Kills (SIGKILL) and reaps the child if it still runs.
    void kill();

private:
    Child() = default;
    void reap_now();

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool kill_on_drop_ = true;
    int status_ = 0;
    UniqueFd stdin_;
    std::optional<asio::readable_pipe> stdout_;
    std::optional<asio::readable_pipe> stderr_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
};

// Kills every child still owned (its whole process group) and reaps it: for the program's end.
void kill_children();
// Makes SIGTERM, SIGINT and SIGHUP kill every owned child's group before they end the program.
// Owned children also get a parent-death signal, so they end with the program however it ends.
void end_children_with_program();

// Reads a pipe until its end. The error is the system's text.
Task<Result<std::string>> read_to_end(asio::readable_pipe& pipe);

// Describes a wait status as the system's tools do: "exit status: N" or "signal: N (SIGNAME)".
std::string describe_status(int status);

}  // namespace rt

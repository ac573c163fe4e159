// Fake engines (and other fake tools) written as /bin/sh scripts into a temporary folder, and
// helpers to look at this process's children and descriptors.
#pragma once

#include "engine.hpp"
#include "events/task.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

// Writes an executable script `name` in `dir` running `body` under /bin/sh; gives its path.
inline std::string write_script(const std::filesystem::path& dir, const std::string& name,
                                const std::string& body) {
    auto p = dir / name;
    auto tmp = dir / (name + ".tmp");
    {
        std::ofstream f(tmp);
        f << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(tmp.c_str(), 0755);
    // Renamed into place so that no process can run it while it is still open for writing.
    std::filesystem::rename(tmp, p);
    return p.string();
}

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The engine path points at a script for the life of the object.
class FakeEngine {
public:
    FakeEngine(const std::filesystem::path& dir, const std::string& body)
        : path_(write_script(dir, "corvantalink-engine", body)) {
        engine::set_path_for_tests(path_);
    }
    ~FakeEngine() { engine::set_path_for_tests(std::nullopt); }
    FakeEngine(const FakeEngine&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Processes whose parent is this process (zombies included).
inline int child_count() {
    int n = 0;
    pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) ++n;
    }
    ::closedir(d);
    return n;
}

inline int open_fd_count() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Polls `pred` every 5 ms until it holds or `limit` passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while a process with this id exists (a zombie counts).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Stops the event-stream task and waits until it has ended, so that nothing of a test still runs
// on the runtime when the next one starts (or when the process exits).
inline void stop_events_and_wait(const shell::AppHandle& app) {
    std::optional<rt::TaskHandle> task;
    {
        auto& st = app.state<EventsState>();
        std::lock_guard lk(st.mu);
        task = st.task;
    }
    events::stop(app);
    if (task) eventually([&] { return task->finished(); });
}

// Replaces a file in one step, so that a reader never sees it half written.
inline void write_file_atomically(const std::filesystem::path& p, const std::string& text) {
    auto tmp = p;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << text;
    }
    std::filesystem::rename(tmp, p);
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace test_support

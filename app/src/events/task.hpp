// The account event-stream task: started after a sign-in or a restored session, stopped on
// sign-out. One task at most is stored; starting replaces and aborts the old one.
#pragma once

#include "rt/rt.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

struct EventsState {
    std::mutex mu;
    std::optional<rt::TaskHandle> task;
};

namespace events {

// Spawns a new task, then swaps it in and aborts the old one.
void start(const shell::AppHandle& app);
// Aborts the running task, if any.
void stop(const shell::AppHandle& app);

// The task body: follows the stream until the session has ended ("signed-out" emitted) or the
// task is aborted.
rt::Task<void> run(shell::AppHandle app);

// Writes one diagnostic line ("events: …") to standard error, control characters escaped.
void log(std::string_view line);
// Control characters (C0, DEL, C1) as "\x1b" or "\u{9b}", and "\" as "\\"; all else unchanged.
std::string escape_controls(std::string_view text);

// The durations of the stream. The program uses the defaults; tests shorten them so that the
// real waits are exercised in milliseconds. Log lines keep the nominal values.
struct Timing {
    rt::Clock::duration connect_timeout = std::chrono::seconds(10);
    rt::Clock::duration head_timeout = std::chrono::seconds(60);
    rt::Clock::duration chunk_timeout = std::chrono::seconds(60);
    rt::Clock::duration pause_after_check = std::chrono::seconds(30);
    rt::Clock::duration keychain_limit = std::chrono::seconds(5);
    // The jittered back-off delay is waited for this many times as long.
    double backoff_scale = 1.0;
};
Timing timing();
void set_timing_for_tests(Timing t);
// Tests see every diagnostic line here as well.
void set_log_observer_for_tests(std::function<void(std::string_view)> observer);

}  // namespace events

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

// Writes one diagnostic line ("events: …") to standard error.
void log(std::string_view line);

// Every wait of the stream (time-outs, back-off, the pause before a new cycle, the keychain
// tool's limit) is its nominal duration times this factor, 1 in the program. Tests shrink it so
// the real durations are exercised in milliseconds; log lines keep the nominal values.
void set_time_scale_for_tests(double factor);
rt::Clock::duration scaled(rt::Clock::duration nominal);
// Tests see every diagnostic line here as well.
void set_log_observer_for_tests(std::function<void(std::string_view)> observer);

}  // namespace events

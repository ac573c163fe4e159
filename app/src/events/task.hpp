// The account event-stream task: started after a sign-in or a restored session, stopped on
// sign-out.
#pragma once

#include "rt/rt.hpp"
#include "shell/shell.hpp"

#include <mutex>
#include <optional>

struct EventsState {
    std::mutex mu;
    std::optional<rt::TaskHandle> task;
};

namespace events {

// Spawns a new task, then swaps it in and aborts the old one.
void start(const shell::AppHandle& app);
// Aborts the running task, if any.
void stop(const shell::AppHandle& app);

}  // namespace events

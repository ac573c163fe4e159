#include "events/task.hpp"

namespace events {

// The stream itself is not built yet: start keeps no task.
void start(const shell::AppHandle&) {}

void stop(const shell::AppHandle& app) {
    auto& st = app.state<EventsState>();
    std::optional<rt::TaskHandle> old;
    {
        std::lock_guard lk(st.mu);
        old.swap(st.task);
    }
    if (old) old->abort();
}

}  // namespace events

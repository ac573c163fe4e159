// The tray summary: the account view of the status menu, sent by the page.
#pragma once

#include "shell/shell.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TraySwitch {
    std::string id;
    std::string name;
    bool installed = false;
    bool enabled = false;
    bool operator==(const TraySwitch&) const = default;
};

struct TrayBudget {
    std::string line;
    double fraction = 0;
    bool reached = false;
    bool warn = false;
    bool operator==(const TrayBudget&) const = default;
};

struct TraySummary {
    std::optional<TrayBudget> budget;
    std::vector<TraySwitch> switches;
    bool operator==(const TraySummary&) const = default;
};

// The last summary; none means signed out.
struct TrayState {
    std::mutex mu;
    std::optional<TraySummary> summary;
};

namespace tray {

// Readers of the three records from their JSON form: an object by member names, or an array by
// position. The error names what is wrong (a type, a missing member, a length).
shell::Result<TraySummary> read_summary(const shell::Json& value);
shell::Result<TraySwitch> read_switch(const shell::Json& value);
shell::Result<TrayBudget> read_budget(const shell::Json& value);

// Stores the summary (none clears it) for the status menu's next opening.
void update(const shell::AppHandle& app, std::optional<TraySummary> summary);
// Sets `enabled` on every held switch with this id; nothing when no summary is held.
void set_enabled(const shell::AppHandle& app, std::string_view id, bool enabled);

// The same operations on a state itself (the status menu and tests hold one directly).
void update(TrayState& state, std::optional<TraySummary> summary);
void set_enabled(TrayState& state, std::string_view id, bool enabled);

}  // namespace tray

// The body of the command update_tray.
void update_tray(const shell::AppHandle& app, TraySummary summary);

// The tray summary: the account view of the status menu, sent by the page.
#pragma once

#include "shell/shell.hpp"

#include <mutex>
#include <optional>
#include <string>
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

// Reads a summary from its JSON form; the error names what is wrong.
shell::Result<TraySummary> read_summary(const shell::Json& value);

// Stores the summary (none clears it) for the status menu's next opening.
void update(const shell::AppHandle& app, std::optional<TraySummary> summary);

}  // namespace tray

// The body of the command update_tray.
void update_tray(const shell::AppHandle& app, TraySummary summary);

// Launch links ("corvantalink://launch/" and a tool id) and the pending tool id they leave.
#pragma once

#include "shell/shell.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tool id of the last accepted launch link.
struct PendingDudo {
    std::mutex mu;
    std::optional<std::string> id;
    // "harness-link" events sent since the page last took the id.
    size_t unanswered = 0;
};

namespace links {

inline constexpr std::string_view kLaunchPrefix = "corvantalink://launch/";

// At most this many "harness-link" events wait for the page to take the id; a burst of links
// beyond them only replaces the id.
inline constexpr size_t kUnansweredLimit = 4;

// The tool id a serialised URL launches, or none: the exact prefix, then one of the eight ids,
// then nothing but "/" characters.
std::optional<std::string> launch_id(std::string_view serialized);

// Takes the pending id out, leaving none; the page has now answered every "harness-link".
std::optional<std::string> take_pending_dudo(PendingDudo& pending);

}  // namespace links

// The listener of opened URLs (raw texts, as the desktop hands them over). A delivery holding a
// text that is not a URL is dropped whole; otherwise every URL shows the main window, and a
// launch link stores its id in `PendingDudo` and emits "harness-link" to every target (unless
// kUnansweredLimit events are already waiting for the page).
void handle_open_urls(const shell::AppHandle& app, const std::vector<std::string>& urls);

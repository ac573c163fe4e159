// Launch links ("corvantalink://launch/" and a tool id) and the pending tool id they leave.
#pragma once

#include "shell/shell.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The tool id of the last accepted launch link.
struct PendingDudo {
    std::mutex mu;
    std::optional<std::string> id;
};

namespace links {

inline constexpr std::string_view kLaunchPrefix = "corvantalink://launch/";

// Takes the pending id out, leaving none.
std::optional<std::string> take_pending_dudo(PendingDudo& pending);

}  // namespace links

// The listener of opened URLs.
void handle_open_urls(const shell::AppHandle& app, const std::vector<std::string>& urls);

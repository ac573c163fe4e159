#include "links.hpp"

#include "tray/window.hpp"
#include "url.hpp"

#include <array>
#include <cstdlib>
#include <iostream>

namespace links {

namespace {
constexpr std::array<std::string_view, 8> kIds = {"pi",       "codex",    "claude",     "chatgpt",
                                                  "opencode", "deepseek", "code-puppy", "claude-desktop"};
}

std::optional<std::string> launch_id(std::string_view serialized) {
    // Byte for byte, so the host must be "launch" in lower case.
    if (!serialized.starts_with(kLaunchPrefix)) return std::nullopt;
    auto rest = serialized.substr(kLaunchPrefix.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    for (auto id : kIds)
        if (id == rest) return std::string(id);
    return std::nullopt;
}

std::optional<std::string> take_pending_dudo(PendingDudo& pending) {
    std::lock_guard lk(pending.mu);
    pending.unanswered = 0;
    return std::exchange(pending.id, std::nullopt);
}

}  // namespace links

namespace {
// For the GUI tests only: they watch, from another process, which link a running program took.
bool trace_links() {
    static const bool on = std::getenv("CORVANTA_DUDO_TRACE_LINKS") != nullptr;
    return on;
}
}  // namespace

void handle_open_urls(const shell::AppHandle& app, const std::vector<std::string>& urls) {
    // Every text is read as a URL first: one that is not makes the whole delivery unreadable,
    // and nothing of it is handled.
    std::vector<std::string> serialized;
    serialized.reserve(urls.size());
    for (auto& text : urls) {
        auto parsed = url::parse(text);
        if (!parsed) return;
        serialized.push_back(url::serialize(*parsed));
    }
    for (auto& text : serialized) {
        tray::show_main_window(app);
        auto id = links::launch_id(text);
        if (!id) continue;
        if (trace_links()) std::cerr << "links: accepted " << *id << std::endl;
        bool tell = false;
        {
            auto& pending = app.state<PendingDudo>();
            std::lock_guard lk(pending.mu);
            pending.id = std::move(*id);
            tell = pending.unanswered < links::kUnansweredLimit;
            if (tell) ++pending.unanswered;
        }
        if (tell) (void)app.emit("harness-link", nullptr);
    }
}

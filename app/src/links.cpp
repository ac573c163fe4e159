#include "links.hpp"

#include "tray/window.hpp"

#include <array>

namespace links {

std::optional<std::string> take_pending_dudo(PendingDudo& pending) {
    std::lock_guard lk(pending.mu);
    return std::exchange(pending.id, std::nullopt);
}

}  // namespace links

namespace {
constexpr std::array<std::string_view, 8> kIds = {"pi",       "codex",    "claude",     "chatgpt",
                                                  "opencode", "deepseek", "code-puppy", "claude-desktop"};
}

void handle_open_urls(const shell::AppHandle& app, const std::vector<std::string>& urls) {
    for (auto& url : urls) {
        tray::show_main_window(app);
        if (!url.starts_with(links::kLaunchPrefix)) continue;
        std::string_view rest = std::string_view(url).substr(links::kLaunchPrefix.size());
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        bool known = false;
        for (auto id : kIds) known = known || id == rest;
        if (!known) continue;
        {
            auto& p = app.state<PendingDudo>();
            std::lock_guard lk(p.mu);
            p.id = std::string(rest);
        }
        (void)app.emit("harness-link", nullptr);
    }
}

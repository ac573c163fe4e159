#include "tray/status.hpp"

#include <cstdlib>
#include <iostream>

namespace tray {

namespace {
// The slot lives on the main thread only.
struct StatusMenu {
    bool visible = true;
};
std::optional<StatusMenu>& slot() {
    static std::optional<StatusMenu> s;
    return s;
}
}  // namespace

shell::Result<void> create(const shell::AppHandle& app) {
    if (!app.on_main_thread()) {
        std::cerr << "the status item must be created on the main thread" << std::endl;
        std::abort();
    }
    return {};
}

bool status_exists() { return slot().has_value(); }

void set_status_visible(bool visible) {
    if (auto& s = slot()) s->visible = visible;
}

}  // namespace tray

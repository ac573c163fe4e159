/*
 * Brings the main window forward, running at once on the main thread and posting there otherwise;
 * a missing window is skipped.
 */
#include "tray/window.hpp"

namespace tray {

void show_main_window(const shell::AppHandle& app) {
    auto run = [app] {
        auto w = app.get_window(kMainWindow);
        if (!w) return;
        (void)w->unminimize();
        (void)w->show();
        (void)w->set_focus();
    };
    if (app.on_main_thread())
        run();
    else
        (void)app.run_on_main_thread(run);
}

}  // namespace tray

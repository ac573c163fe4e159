// One program window: a GtkApplicationWindow holding a web view, its events and operations.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::gtk {

using WindowEventFn = std::function<void(const std::string& label, WindowEvent& ev)>;

struct WindowView {
    std::string label;
    GtkWindow* window = nullptr;  // owned by the application until it quits
    WebKitWebView* view = nullptr;
    WindowEventFn on_event;
};

// Builds the window around `view` as configured (maximised, hidden, sizes, title) and wires its
// close and focus events to `on_event`. The window is shown only when configured visible.
std::unique_ptr<WindowView> create_window(GtkApplication* app, const WindowConfig& config,
                                          WebKitWebView* view, WindowEventFn on_event);

// Main thread only.
void apply_window_op(WindowView& w, WindowOp op);
Result<Json> query_window(const WindowView& w, std::string_view query);

// The raw RGBA icon as every window's default icon.
void set_default_icon(const Icon& icon);

}  // namespace shell::gtk

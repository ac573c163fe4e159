// One program window: a GtkWindow holding a web view, its events and operations.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/shell.hpp"

namespace shell::gtk {

using WindowEventFn = std::function<void(const std::string& label, WindowEvent& ev)>;
// Gets a key press before the page does; true when it was a menu shortcut.
using ShortcutFn = std::function<bool(const GdkEventKey* event)>;

struct WindowView {
    std::string label;
    GtkWindow* window = nullptr;  // lives as long as the process
    WebKitWebView* view = nullptr;
    GtkBox* box = nullptr;  // the menu bar above the view, without the overlay title bar
    GtkWidget* menu_bar = nullptr;
    // The overlay title bar: the page fills the window, with the window buttons and the menu
    // button drawn over its top band.
    bool overlay_title_bar = false;
    GtkOverlay* overlay = nullptr;
    GtkWidget* menu_button = nullptr;
    WindowEventFn on_event;
    ShortcutFn on_key;
    // Where the user last left the window and its size while shown and neither maximised nor
    // fullscreen (X11 only; on Wayland the compositor places windows). Main thread only.
    std::optional<GdkRectangle> place;
};

// Builds the window around `view` as configured (maximised, hidden, sizes, title) and wires its
// close and focus events to `on_event`. The window is shown only when configured visible; shown
// again after it was hidden, it comes back where the user left it, at the same size.
std::unique_ptr<WindowView> create_window(const WindowConfig& config, WebKitWebView* view,
                                          WindowEventFn on_event, ShortcutFn on_key);

// Replaces the window's menu (the menu button's, or the menu bar's without the overlay title
// bar); its items act on `actions` under the prefix "app".
void set_window_menu(WindowView& w, GMenuModel* model, GActionGroup* actions);

// Main thread only.
void apply_window_op(WindowView& w, WindowOp op);
Result<Json> query_window(const WindowView& w, std::string_view query);

// The raw RGBA icon as every window's default icon.
void set_default_icon(const Icon& icon);

}  // namespace shell::gtk

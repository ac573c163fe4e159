// The status item on this desktop: a StatusNotifierItem with a dbusmenu menu when the session has
// a watcher with a host, else an XEmbed tray icon with a GtkMenu; the menu comes from the program's
// menu target, a GObject of the class the program names.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

// ---- the menu target (tray_target.cpp) --------------------------------------------------------

// Registers the target class under `class_name` with `methods` (once per process; a second call
// reuses the class) and makes an instance holding a copy of `app`. A class of that name that the
// program did not register stops the program.
GObjectPtr<GObject> new_menu_target(const std::string& class_name,
                                    const status::TargetMethods& methods, const AppHandle& app);
status::Menu target_menu(GObject* target, const status::Measure& measure);
void target_activate(GObject* target, const status::Item& item);

// ---- drawing (tray_draw.cpp) --------------------------------------------------------------------

// Label sizes as Pango draws them: the font size taken as pixels, one line.
status::Size measure_label(const std::string& text, const status::Font& font);
// Draws a custom view as a menu row into `cr`, whose origin is where the row's label would start;
// colours are resolved against `fg`, the menu's text colour. The view's left inset is dropped (the
// menu item insets its child already), and a bar (a container of boxes) is widened to end at
// `width`, the row's width, its boxes scaled with it.
void draw_view(cairo_t* cr, const status::Node& view, const GdkRGBA& fg, double width);
// The panel icon at `size` pixels: the mark in a mid-luminance magenta, so it reads on light and
// dark panels alike. Null when the PNG cannot be decoded.
GObjectPtr<GdkPixbuf> panel_icon(std::span<const std::uint8_t> png, int size);
GObjectPtr<GdkPixbuf> pixbuf_from_png(std::span<const std::uint8_t> png);

// ---- the two protocols ----------------------------------------------------------------------

class SniItem;
class XembedIcon;
void destroy_sni_item(SniItem* item);
void destroy_xembed_icon(XembedIcon* icon);
struct SniDeleter {
    void operator()(SniItem* p) const { destroy_sni_item(p); }
};
struct XembedDeleter {
    void operator()(XembedIcon* p) const { destroy_xembed_icon(p); }
};
using SniPtr = std::unique_ptr<SniItem, SniDeleter>;
using XembedPtr = std::unique_ptr<XembedIcon, XembedDeleter>;

// tray_sni.cpp: the item and its menu exported on `bus` and registered with the watcher;
// withdrawn (its bus name released) when destroyed.
SniPtr make_sni_item(GDBusConnection* bus, GObject* target, const status::ItemSpec& spec);
// The watcher got a new owner: register with it again.
void reregister_sni_item(SniItem& item);
// The program's menu changed: the exported layout follows it.
void sni_menu_changed(SniItem& item);
// tray_xembed.cpp: a GtkStatusIcon, shown on creation and gone when destroyed. Whether a tray
// took it is known a moment later.
XembedPtr make_xembed_icon(GObject* target, const status::ItemSpec& spec);
bool xembed_embedded(const XembedIcon& icon);

// tray.cpp: the status item that follows the session's watcher. `bus` may be null (no session
// bus: XEmbed only).
Result<status::ItemPtr> create_tray(const AppHandle& app, status::ItemSpec spec,
                                    GDBusConnection* bus);

}  // namespace shell::gtk

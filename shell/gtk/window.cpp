/*
 * Builds and drives a program window: a GtkWindow around a web view, with an overlay title bar or
 * a plain one, a menu bar or menu button, and handlers that turn GTK signals into window events.
 * create_window fills a WindowView and connects every signal with that WindowView as its data, so
 * the WindowView has to outlive the window's signals. Closing only hides the window. On X11,
 * configure and state events record the window's last normal place, and the hide handler hands
 * that place back to GTK so the next show restores it. apply_window_op and query_window map the
 * shell's operations and queries onto GTK and GDK calls.
 */
#include "shell/gtk/window.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "shell/gtk/frame.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace shell::gtk {

namespace {

// The close request goes to on_event first; a handler may set close_prevented to keep the window
// shown.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowView*>(data);
    WindowEvent ev{WindowEventKind::CloseRequested};
    if (w->on_event) w->on_event(w->label, ev);
    // The window is never destroyed: the process lives on with it hidden.
    if (!ev.close_prevented) gtk_widget_hide(GTK_WIDGET(w->window));
    // Returning TRUE in every case stops GTK's default handler, which would destroy the window.
    return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<WindowView*>(data);
    // F10 opens the primary menu, as in GNOME programs.
    if (event->keyval == GDK_KEY_F10 &&
        (event->state & gtk_accelerator_get_default_mod_mask()) == 0 && toggle_window_menu(*w))
        return TRUE;
    // When on_key reports a shortcut, TRUE keeps the key from the page; with no on_key the press
    // goes on to the view.
    return w->on_key && w->on_key(event);
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<WindowView*>(data);
    // Fires on each change of is-active, so each gain of focus gives one Focused event and each
    // loss one Blurred event.
    WindowEvent ev{gtk_window_is_active(w->window) ? WindowEventKind::Focused
                                                   : WindowEventKind::Blurred};
    if (w->on_event) w->on_event(w->label, ev);
}

// The title is kept for the window list and task bar; the bar itself draws no text.
void hide_title_text(GtkWindow* window) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // An empty label as the custom title: the bar keeps its close button but shows no text.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(window, bar);
}

// The overlay title bar: a title bar that is never shown makes GTK draw the window itself (no
// strip from the window manager) with nothing above the page, so the page reaches the top edge.
void remove_title_strip(GtkWindow* window) {
    gtk_window_set_titlebar(window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
}

// A window not yet realized has no GdkWindow and reports zero state, so every flag reads as unset.
GdkWindowState gdk_state(const WindowView& w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

bool on_x11(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    // A build with X11 support may still run on another display, so the display is checked at run
    // time.
    return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget));
#else
    (void)widget;
    return false;
#endif
}

// Kept after every move and resize while shown: once the window is hidden GTK no longer knows
// where it was, and would let the window manager place it anew.
void remember_place(WindowView& w) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    // Unmapped windows and windows not on X11 leave the last place as it was.
    if (!gtk_widget_get_mapped(widget) || !on_x11(widget)) return;
    // Maximised, fullscreen or tiled geometry is not kept, so a hidden window comes back at its
    // own last size, not the screen's.
    auto whole = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    if (gdk_state(w) & whole) return;
    GdkRectangle r;
    gtk_window_get_position(w.window, &r.x, &r.y);
    gtk_window_get_size(w.window, &r.width, &r.height);
    w.place = r;
}

// FALSE lets GTK go on handling the event.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    remember_place(*static_cast<WindowView*>(data));
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    remember_place(*static_cast<WindowView*>(data));
    return FALSE;
}

// Every way of hiding ends here, after GTK has unmapped the window: a position and size given to
// an unmapped window are the ones it is next shown with.
void on_hide(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowView*>(data);
    // With nothing recorded (never shown, or not on X11), the window manager places the window as
    // usual.
    if (!w->place) return;
    gtk_window_move(w->window, w->place->x, w->place->y);
    gtk_window_resize(w->window, w->place->width, w->place->height);
}

// For example, 400×300 at scale 2 gives 800×600.
Json size_json(int width, int height, int scale) {
    Json j = Json::object();
    j["width"] = width * scale;
    j["height"] = height * scale;
    return j;
}

void start_drag(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // The drag starts from the pointer's current root position with the primary button, as if the
    // title bar had been pressed there.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

}  // namespace

std::unique_ptr<WindowView> create_window(const WindowConfig& c, WebKitWebView* view,
                                          WindowEventFn on_event, ShortcutFn on_key) {
    auto w = std::make_unique<WindowView>();
    w->label = c.label;
    w->view = view;
    w->on_event = std::move(on_event);
    w->on_key = std::move(on_key);
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* win = w->window;
    // The overlay title bar applies only to a decorated window; an undecorated one gets neither
    // strip nor controls.
    w->overlay_title_bar = c.title_bar_style == "Overlay" && c.decorations;
    // Before the title: setting a title bar clears the window's title.
    if (w->overlay_title_bar)
        remove_title_strip(win);
    else if (c.hidden_title)
        hide_title_text(win);
    gtk_window_set_title(win, c.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
    // Hints are set only when a minimum is configured; a missing one becomes 0.
    if (c.min_width || c.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(c.min_width.value_or(0));
        g.min_height = static_cast<int>(c.min_height.value_or(0));
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_deletable(win, c.closable);
    gtk_window_set_keep_above(win, c.always_on_top);
    if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // Maximise and fullscreen are requested before the window is shown, and GTK applies them when
    // it maps the window.
    if (c.maximized) gtk_window_maximize(win);
    if (c.fullscreen) gtk_window_fullscreen(win);
    w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // With the overlay title bar the view goes into an overlay, so add_frame_controls can lay its
    // controls over the page's top band.
    if (w->overlay_title_bar) {
        w->overlay = GTK_OVERLAY(gtk_overlay_new());
        gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(view));
        add_frame_controls(*w);
        // Packed at the end, so a menu bar packed at the start later sits above the view.
        gtk_box_pack_end(w->box, GTK_WIDGET(w->overlay), TRUE, TRUE, 0);
    } else {
        gtk_box_pack_end(w->box, GTK_WIDGET(view), TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->box));
    // Only the contents are shown here; the window itself appears only when configured visible.
    gtk_widget_show_all(GTK_WIDGET(w->box));
    // Each handler gets the WindowView as its data, and the unique_ptr keeps it at one address for
    // as long as it lives.
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "key-press-event", G_CALLBACK(on_key_press), w.get());
    g_signal_connect(win, "notify::is-active", G_CALLBACK(on_active_changed), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), w.get());
    g_signal_connect(win, "hide", G_CALLBACK(on_hide), w.get());
    if (c.visible) gtk_window_present(win);
    return w;
}

void set_window_menu(WindowView& w, GMenuModel* model, GActionGroup* actions) {
    // The action group is inserted under "app" however the menu is shown.
    gtk_widget_insert_action_group(GTK_WIDGET(w.window), "app", actions);
    if (w.menu_button) {
        gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(w.menu_button), model);
        // The button sits at the window's right edge: the menu opens leftwards from it.
        if (GtkMenu* popup = gtk_menu_button_get_popup(GTK_MENU_BUTTON(w.menu_button)))
            gtk_widget_set_halign(GTK_WIDGET(popup), GTK_ALIGN_END);
        return;
    }
    // The previous bar is destroyed first, so repeated calls leave exactly one bar at the top of
    // the box.
    if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
    w.menu_bar = gtk_menu_bar_new_from_model(model);
    gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menu_bar);
}

void apply_window_op(WindowView& w, WindowOp op) {
    GtkWindow* win = w.window;
    switch (op) {
        case WindowOp::Show:
            gtk_window_present(win);
            break;
        case WindowOp::Hide:
            gtk_widget_hide(GTK_WIDGET(win));
            break;
        case WindowOp::Unminimize:
            gtk_window_deiconify(win);
            break;
        case WindowOp::Minimize:
            gtk_window_iconify(win);
            break;
        case WindowOp::SetFocus:
            // The current event's time lets the window manager judge the focus request; the view
            // then takes focus so keys reach the page.
            gtk_window_present_with_time(win, gtk_get_current_event_time());
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
            break;
        case WindowOp::ToggleMaximize:
            if (gtk_window_is_maximized(win))
                gtk_window_unmaximize(win);
            else
                gtk_window_maximize(win);
            break;
        case WindowOp::StartDragging:
            start_drag(win);
            break;
    }
}

Result<Json> query_window(const WindowView& w, std::string_view q) {
    GtkWindow* win = w.window;
    GtkWidget* widget = GTK_WIDGET(win);
    // Sizes are reported in device pixels: each logical size below is multiplied by this factor.
    int scale = gtk_widget_get_scale_factor(widget);
    if (q == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
    if (q == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(win)));
    if (q == "is_minimized") return Json((gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (q == "is_fullscreen") return Json((gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (q == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(win)));
    if (q == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(win)));
    if (q == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(win)));
    if (q == "title") {
        const char* t = gtk_window_get_title(win);
        return Json(t ? t : "");
    }
    if (q == "scale_factor") return Json(scale);
    // The view's allocation is the page area, without any title bar or menu bar.
    if (q == "inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
        return size_json(a.width, a.height, scale);
    }
    if (q == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        // When shown, the frame extents include the window manager's frame; a hidden or unrealized
        // window falls back to GTK's own size.
        if (GdkWindow* g = gtk_widget_get_window(widget); g && gtk_widget_get_visible(widget)) {
            GdkRectangle r;
            gdk_window_get_frame_extents(g, &r);
            width = r.width;
            height = r.height;
        }
        return size_json(width, height, scale);
    }
    // Unknown query names fail with a message naming the query.
    return std::unexpected("window query " + std::string(q) + " is not supported");
}

void set_default_icon(const Icon& icon) {
    // An empty icon, or pixels shorter than width×height×4 bytes, is ignored; a 16×16 icon needs
    // at least 1024 bytes.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() < size_t{icon.width} * icon.height * 4)
        return;
    // The pixels are a compiled-in constant: the pixbuf refers to them without a copy.
    auto pixbuf = adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace shell::gtk

#include "shell/gtk/frame.hpp"

#include <vector>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/window.hpp"

namespace shell::gtk {

namespace {

// The page keeps 84 px free at the left of its top band (46 px high beside the sidebar, 52 px
// in the full-window frame): three 12 px buttons 8 px apart, 14 px in, centred on the 46 px
// band. The colours read on the page's light and dark backgrounds alike, since the page may
// choose a theme of its own.
constexpr const char* kFrameCss = R"CSS(
.dudo-window-buttons button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0;
  border: none; border-radius: 50%; background-image: none; outline: none;
  box-shadow: inset 0 0 0 1px rgba(0, 0, 0, 0.12); transition: none;
}
.dudo-window-buttons button.close { background-color: #ff5f57; }
.dudo-window-buttons button.close:active { background-color: #bf4942; }
.dudo-window-buttons button.minimize { background-color: #febc2e; }
.dudo-window-buttons button.minimize:active { background-color: #bf8e22; }
.dudo-window-buttons button.maximize { background-color: #28c840; }
.dudo-window-buttons button.maximize:active { background-color: #1d9730; }
.dudo-window-buttons button:backdrop { background-color: rgba(128, 128, 128, 0.35); }
.dudo-window-buttons button:focus { box-shadow: 0 0 0 2px rgba(128, 128, 128, 0.6); }
button.dudo-menu-button {
  min-width: 28px; min-height: 28px; padding: 0; border: none; border-radius: 6px;
  background-image: none; background-color: transparent; box-shadow: none;
  color: rgba(128, 128, 136, 1); transition: none;
}
button.dudo-menu-button:hover, button.dudo-menu-button:checked, button.dudo-menu-button:active {
  background-color: transparent; box-shadow: none;
}
button.dudo-menu-button:focus { box-shadow: 0 0 0 2px rgba(128, 128, 136, 0.6); }
)CSS";

void install_css() {
    static bool done = false;
    if (done) return;
    done = true;
    auto provider = adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), kFrameCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The glyphs are drawn rather than taken from the icon theme: at these sizes the theme offers
// only its scalable drawings, and loading the SVG renderer for them costs megabytes at start.
void redraw_over_page(GtkWidget* control);

struct Lights {
    bool in_group = false;  // over the group's own area (the gaps between the buttons)
    std::vector<GtkWidget*> buttons, glyphs;
    bool hover() const {
        if (in_group) return true;
        for (GtkWidget* b : buttons)
            if (gtk_widget_get_state_flags(b) & GTK_STATE_FLAG_PRELIGHT) return true;
        return false;
    }
    GtkWidget* group = nullptr;
    void redraw() const {
        if (group) redraw_over_page(group);
    }
};

enum class Glyph { Close, Minimize, Maximize };

gboolean draw_glyph(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* lights = static_cast<Lights*>(g_object_get_data(G_OBJECT(area), "dudo-lights"));
    GtkWidget* button = gtk_widget_get_parent(area);
    bool focused = button && gtk_widget_has_visible_focus(button);
    if (!lights || !(lights->hover() || focused)) return FALSE;
    double w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
    double cx = w / 2, cy = h / 2, r = 2.5;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_set_line_width(cr, 1.1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    switch (static_cast<Glyph>(GPOINTER_TO_INT(data))) {
        case Glyph::Close:
            cairo_move_to(cr, cx - r, cy - r);
            cairo_line_to(cr, cx + r, cy + r);
            cairo_move_to(cr, cx + r, cy - r);
            cairo_line_to(cr, cx - r, cy + r);
            break;
        case Glyph::Minimize:
            cairo_move_to(cr, cx - r - 0.5, cy);
            cairo_line_to(cr, cx + r + 0.5, cy);
            break;
        case Glyph::Maximize:
            cairo_move_to(cr, cx - r - 0.5, cy);
            cairo_line_to(cr, cx + r + 0.5, cy);
            cairo_move_to(cr, cx, cy - r - 0.5);
            cairo_line_to(cr, cx, cy + r + 0.5);
            break;
    }
    cairo_stroke(cr);
    return FALSE;
}

// Redraws a control together with the page beneath it. A control redrawn on its own is laid over
// the window's background rather than the page, and so is one whose redraw covers only part of
// the web view: the whole view is redrawn. It happens only when the pointer comes or goes and
// when the menu opens or closes.
void redraw_over_page(GtkWidget* control) {
    GtkWidget* overlay = gtk_widget_get_parent(control);
    while (overlay && !GTK_IS_OVERLAY(overlay)) overlay = gtk_widget_get_parent(overlay);
    GtkWidget* page = overlay ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
    gtk_widget_queue_draw(page ? page : control);
}

// The hover and open fill is drawn here, not by the theme, so that it follows the redraws above.
gboolean draw_menu_glyph(GtkWidget* area, cairo_t* cr, gpointer) {
    GtkWidget* button = gtk_widget_get_parent(area);
    double w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
    auto state = gtk_widget_get_state_flags(button);
    if (state & (GTK_STATE_FLAG_PRELIGHT | GTK_STATE_FLAG_CHECKED | GTK_STATE_FLAG_ACTIVE)) {
        double r = 6;
        cairo_new_sub_path(cr);
        cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
        cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
        cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
        cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 128 / 255.0, 128 / 255.0, 136 / 255.0, 0.18);
        cairo_fill(cr);
    }
    GdkRGBA colour;
    gtk_style_context_get_color(gtk_widget_get_style_context(button), state, &colour);
    gdk_cairo_set_source_rgba(cr, &colour);
    // Three bars, 12 px wide and 1.5 px thick, 4 px apart.
    for (int i = -1; i <= 1; ++i) cairo_rectangle(cr, w / 2 - 6, h / 2 + i * 4 - 0.75, 12, 1.5);
    cairo_fill(cr);
    return FALSE;
}

gboolean on_enter(GtkWidget*, GdkEventCrossing*, gpointer data) {
    auto* lights = static_cast<Lights*>(data);
    lights->in_group = true;
    lights->redraw();
    return FALSE;
}

// The buttons' windows lie beside the group's, not inside it: moving onto a button leaves the
// group's area, and the button's own hover state takes over.
gboolean on_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    auto* lights = static_cast<Lights*>(data);
    lights->in_group = false;
    lights->redraw();
    return FALSE;
}

void on_button_state(GtkWidget*, GtkStateFlags, gpointer data) {
    static_cast<Lights*>(data)->redraw();
}

GtkWidget* window_button(Lights* lights, Glyph glyph, const char* style, const char* name) {
    GtkWidget* b = gtk_button_new();
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 12, 12);
    g_object_set_data(G_OBJECT(area), "dudo-lights", lights);
    g_signal_connect(area, "draw", G_CALLBACK(draw_glyph), GINT_TO_POINTER(static_cast<int>(glyph)));
    lights->glyphs.push_back(area);
    lights->buttons.push_back(b);
    g_signal_connect(b, "state-flags-changed", G_CALLBACK(on_button_state), lights);
    gtk_container_add(GTK_CONTAINER(b), area);
    gtk_style_context_add_class(gtk_widget_get_style_context(b), style);
    gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
    // Clicking them keeps the keyboard focus in the page.
    gtk_widget_set_focus_on_click(b, FALSE);
    atk_object_set_name(gtk_widget_get_accessible(b), name);
    return b;
}

void on_close(GtkButton*, gpointer data) {
    // A close request, like any other: the program decides whether the window only hides.
    gtk_window_close(static_cast<WindowView*>(data)->window);
}

void on_minimize(GtkButton*, gpointer data) {
    gtk_window_iconify(static_cast<WindowView*>(data)->window);
}

void on_maximize(GtkButton*, gpointer data) {
    apply_window_op(*static_cast<WindowView*>(data), WindowOp::ToggleMaximize);
}

}  // namespace

void add_frame_controls(WindowView& w) {
    install_css();
    auto* lights = new Lights;  // lives as long as the window, that is the process
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "dudo-window-buttons");
    struct Spec {
        Glyph glyph;
        const char *style, *name;
        GCallback action;
    };
    const Spec specs[] = {
        {Glyph::Close, "close", "Close", G_CALLBACK(on_close)},
        {Glyph::Minimize, "minimize", "Minimize", G_CALLBACK(on_minimize)},
        {Glyph::Maximize, "maximize", "Maximize", G_CALLBACK(on_maximize)},
    };
    for (auto& s : specs) {
        GtkWidget* b = window_button(lights, s.glyph, s.style, s.name);
        g_signal_connect(b, "clicked", s.action, &w);
        gtk_container_add(GTK_CONTAINER(buttons), b);
    }
    // The glyphs show while the pointer is anywhere over the group, gaps included.
    GtkWidget* group = gtk_event_box_new();
    lights->group = group;
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(group), FALSE);
    gtk_widget_add_events(group, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(group, "enter-notify-event", G_CALLBACK(on_enter), lights);
    g_signal_connect(group, "leave-notify-event", G_CALLBACK(on_leave), lights);
    gtk_container_add(GTK_CONTAINER(group), buttons);
    gtk_widget_set_halign(group, GTK_ALIGN_START);
    gtk_widget_set_valign(group, GTK_ALIGN_START);
    gtk_widget_set_margin_start(group, 14);
    gtk_widget_set_margin_top(group, 17);
    gtk_overlay_add_overlay(w.overlay, group);

    // The application menu, where GNOME programs keep their primary menu. A menu rather than a
    // popover: it shows the shortcuts, and draws cleanly without a compositor.
    GtkWidget* menu = gtk_menu_button_new();
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menu), FALSE);
    if (GtkWidget* arrow = gtk_bin_get_child(GTK_BIN(menu))) gtk_widget_destroy(arrow);
    GtkWidget* glyph = gtk_drawing_area_new();
    gtk_widget_set_size_request(glyph, 28, 28);
    g_signal_connect(glyph, "draw", G_CALLBACK(draw_menu_glyph), nullptr);
    gtk_container_add(GTK_CONTAINER(menu), glyph);
    gtk_button_set_relief(GTK_BUTTON(menu), GTK_RELIEF_NONE);
    gtk_widget_set_focus_on_click(menu, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(menu), "dudo-menu-button");
    atk_object_set_name(gtk_widget_get_accessible(menu), "Main Menu");
    gtk_widget_set_halign(menu, GTK_ALIGN_END);
    gtk_widget_set_valign(menu, GTK_ALIGN_START);
    gtk_widget_set_margin_end(menu, 9);
    gtk_widget_set_margin_top(menu, 9);
    gtk_overlay_add_overlay(w.overlay, menu);
    w.menu_button = menu;
    g_signal_connect(menu, "state-flags-changed",
                     G_CALLBACK(+[](GtkWidget* button, GtkStateFlags, gpointer) {
                         redraw_over_page(button);
                     }),
                     nullptr);
}

bool toggle_window_menu(WindowView& w) {
    if (!w.menu_button) return false;
    auto* toggle = GTK_TOGGLE_BUTTON(w.menu_button);
    gtk_toggle_button_set_active(toggle, !gtk_toggle_button_get_active(toggle));
    return true;
}

}  // namespace shell::gtk

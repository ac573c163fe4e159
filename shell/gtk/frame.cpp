#include "shell/gtk/frame.hpp"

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
  box-shadow: inset 0 0 0 1px rgba(0, 0, 0, 0.12); color: rgba(0, 0, 0, 0.6);
}
.dudo-window-buttons button.close { background-color: #ff5f57; }
.dudo-window-buttons button.close:active { background-color: #bf4942; }
.dudo-window-buttons button.minimize { background-color: #febc2e; }
.dudo-window-buttons button.minimize:active { background-color: #bf8e22; }
.dudo-window-buttons button.maximize { background-color: #28c840; }
.dudo-window-buttons button.maximize:active { background-color: #1d9730; }
.dudo-window-buttons button:backdrop { background-color: rgba(128, 128, 128, 0.35); }
.dudo-window-buttons button image { opacity: 0; }
.dudo-window-buttons:hover button image,
.dudo-window-buttons button:focus image { opacity: 1; }
.dudo-window-buttons button:focus { box-shadow: 0 0 0 2px rgba(128, 128, 128, 0.6); }
button.dudo-menu-button {
  min-width: 28px; min-height: 28px; padding: 0; border: none; border-radius: 6px;
  background-image: none; background-color: transparent; box-shadow: none;
  color: rgba(128, 128, 136, 1);
}
button.dudo-menu-button:hover, button.dudo-menu-button:checked {
  background-color: rgba(128, 128, 136, 0.18);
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

GtkWidget* window_button(const char* style, const char* icon, const char* name) {
    GtkWidget* b = gtk_button_new();
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_image_set_pixel_size(GTK_IMAGE(image), 8);
    gtk_container_add(GTK_CONTAINER(b), image);
    gtk_style_context_add_class(gtk_widget_get_style_context(b), style);
    gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
    // Clicking them keeps the keyboard focus in the page.
    gtk_widget_set_focus_on_click(b, FALSE);
    gtk_widget_set_tooltip_text(b, name);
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
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "dudo-window-buttons");
    struct Spec {
        const char *style, *icon, *name;
        GCallback action;
    };
    const Spec specs[] = {
        {"close", "window-close-symbolic", "Close", G_CALLBACK(on_close)},
        {"minimize", "window-minimize-symbolic", "Minimize", G_CALLBACK(on_minimize)},
        {"maximize", "window-maximize-symbolic", "Maximize", G_CALLBACK(on_maximize)},
    };
    for (auto& s : specs) {
        GtkWidget* b = window_button(s.style, s.icon, s.name);
        g_signal_connect(b, "clicked", s.action, &w);
        gtk_container_add(GTK_CONTAINER(buttons), b);
    }
    gtk_widget_set_halign(buttons, GTK_ALIGN_START);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    gtk_widget_set_margin_start(buttons, 14);
    gtk_widget_set_margin_top(buttons, 17);
    gtk_overlay_add_overlay(w.overlay, buttons);

    // The application menu, where GNOME programs keep their primary menu.
    GtkWidget* menu = gtk_menu_button_new();
    // A menu rather than a popover: it shows the shortcuts, and draws cleanly without a compositor.
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menu), FALSE);
    GtkWidget* icon = gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_MENU);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 16);
    gtk_button_set_image(GTK_BUTTON(menu), icon);
    gtk_button_set_relief(GTK_BUTTON(menu), GTK_RELIEF_NONE);
    gtk_widget_set_focus_on_click(menu, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(menu), "dudo-menu-button");
    gtk_widget_set_tooltip_text(menu, "Main Menu");
    atk_object_set_name(gtk_widget_get_accessible(menu), "Main Menu");
    gtk_widget_set_halign(menu, GTK_ALIGN_END);
    gtk_widget_set_valign(menu, GTK_ALIGN_START);
    gtk_widget_set_margin_end(menu, 9);
    gtk_widget_set_margin_top(menu, 9);
    gtk_overlay_add_overlay(w.overlay, menu);
    w.menu_button = menu;
}

bool toggle_window_menu(WindowView& w) {
    if (!w.menu_button) return false;
    auto* toggle = GTK_TOGGLE_BUTTON(w.menu_button);
    gtk_toggle_button_set_active(toggle, !gtk_toggle_button_get_active(toggle));
    return true;
}

}  // namespace shell::gtk

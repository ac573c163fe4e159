// The status item as an XEmbed tray icon (GtkStatusIcon, X11 only) for desktops without a
// StatusNotifierItem watcher. Its menu is a GtkMenu rebuilt from the menu target at every opening;
// custom views are drawn from the model at its sizes.
#include <memory>

#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/tray.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::gtk {

namespace {

struct ViewData {
    status::Node view;
    GdkRGBA fg;
};

gboolean draw_custom(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* d = static_cast<ViewData*>(data);
    // The area sits where the plain rows' labels start and is as wide as their rows.
    draw_view(cr, d->view, d->fg, gtk_widget_get_allocated_width(area));
    return FALSE;
}

void free_view(gpointer data, GClosure*) {
    delete static_cast<ViewData*>(data);
}

struct Activation {
    GObject* target;
    status::Item item;
};

void free_activation(gpointer data, GClosure*) {
    auto* a = static_cast<Activation*>(data);
    g_object_unref(a->target);
    delete a;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    GObject* target = G_OBJECT(g_object_ref(a->target));
    // After the menu has closed, like a click on the Mac.
    post([target, item = a->item] {
        target_activate(target, item);
        g_object_unref(target);
    });
}

// The menu's text colour, taken from a menu item's style so that custom views match the theme.
GdkRGBA menu_foreground(GtkWidget* menu) {
    GtkWidget* probe = gtk_menu_item_new_with_label("x");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), probe);
    GdkRGBA fg{0, 0, 0, 1};
    gtk_style_context_get_color(gtk_widget_get_style_context(gtk_bin_get_child(GTK_BIN(probe))),
                                GTK_STATE_FLAG_NORMAL, &fg);
    gtk_widget_destroy(probe);
    return fg;
}

}  // namespace

class XembedIcon {
  public:
    XembedIcon(GObject* target, const status::ItemSpec& spec)
        : target_(G_OBJECT(g_object_ref(target))) {
        auto pix = panel_icon(spec.icon_png, 44);
        icon_ = pix ? gtk_status_icon_new_from_pixbuf(pix.get()) : gtk_status_icon_new();
        gtk_status_icon_set_tooltip_text(icon_, spec.tooltip.c_str());
        gtk_status_icon_set_title(icon_, spec.tooltip.c_str());
        g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
        gtk_status_icon_set_visible(icon_, TRUE);
    }
    ~XembedIcon() {
        if (menu_) gtk_widget_destroy(menu_);
        accels_.reset();
        gtk_status_icon_set_visible(icon_, FALSE);
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(icon_);
        g_object_unref(target_);
    }
    bool embedded() const { return gtk_status_icon_is_embedded(icon_); }

  private:
    static void on_activate(GtkStatusIcon*, gpointer self) {
        static_cast<XembedIcon*>(self)->open(0, gtk_get_current_event_time());
    }
    static void on_popup(GtkStatusIcon*, guint button, guint time, gpointer self) {
        static_cast<XembedIcon*>(self)->open(button, time);
    }

    // The keys the menu shows beside Open and Quit work while it is open. A popup menu's window
    // has no accelerator group of its own (the menu's group only draws the hints), so the keys
    // are matched here and the item is activated as a click would: the menu closes first.
    static gboolean on_key(GtkWidget* menu, GdkEventKey* event, gpointer self) {
        auto* icon = static_cast<XembedIcon*>(self);
        const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
        if (mods != GDK_CONTROL_MASK) return FALSE;
        const guint key = gdk_keyval_to_lower(event->keyval);
        for (auto& [keyval, item] : icon->keys_)
            if (keyval == key && gtk_widget_is_sensitive(item)) {
                gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), item, TRUE);
                return TRUE;
            }
        return FALSE;
    }

    void add_action(GtkWidget* item, const status::Item& model) {
        auto* a = new Activation{G_OBJECT(g_object_ref(target_)), model};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), a, free_activation,
                              GConnectFlags(0));
    }

    GtkWidget* build() {
        GtkWidget* menu = gtk_menu_new();
        GdkRGBA fg = menu_foreground(menu);
        status::Menu model = target_menu(target_, measure_label);
        gtk_widget_set_size_request(menu, int(model.minimum_width), -1);
        // Kept until the menu is gone: its items disconnect from the group while they are
        // destroyed.
        accels_ = adopt(gtk_accel_group_new());
        GtkAccelGroup* accels = accels_.get();
        gtk_menu_set_accel_group(GTK_MENU(menu), accels);
        keys_.clear();
        g_signal_connect(menu, "key-press-event", G_CALLBACK(on_key), this);
        for (auto& item : model.items) {
            GtkWidget* w = nullptr;
            switch (item.kind) {
                case status::Item::Kind::Separator:
                    w = gtk_separator_menu_item_new();
                    break;
                case status::Item::Kind::View: {
                    w = gtk_menu_item_new();
                    GtkWidget* area = gtk_drawing_area_new();
                    gtk_widget_set_size_request(area, int(item.view->frame.width),
                                                int(item.view->frame.height));
                    g_signal_connect_data(area, "draw", G_CALLBACK(draw_custom),
                                          new ViewData{*item.view, fg}, free_view,
                                          GConnectFlags(0));
                    gtk_container_add(GTK_CONTAINER(w), area);
                    // Not a choice; drawn in the menu's own colours, not greyed.
                    gtk_widget_set_sensitive(w, FALSE);
                    gtk_widget_set_margin_start(w, 0);
                    break;
                }
                case status::Item::Kind::SectionTitle:
                    w = gtk_menu_item_new_with_label(item.title.c_str());
                    gtk_widget_set_sensitive(w, FALSE);
                    break;
                case status::Item::Kind::Action:
                    if (item.action == status::Action::Toggle) {
                        w = gtk_check_menu_item_new_with_label(item.title.c_str());
                        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.state);
                    } else {
                        w = gtk_menu_item_new_with_label(item.title.c_str());
                    }
                    gtk_widget_set_sensitive(w, item.enabled);
                    if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(w, item.tooltip.c_str());
                    if (!item.key_equivalent.empty()) {
                        const guint key = gdk_unicode_to_keyval(item.key_equivalent[0]);
                        gtk_widget_add_accelerator(w, "activate", accels, key, GDK_CONTROL_MASK,
                                                   GTK_ACCEL_VISIBLE);
                        keys_.emplace_back(gdk_keyval_to_lower(key), w);
                    }
                    add_action(w, item);
                    break;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);
        return menu;
    }

    void open(guint button, guint32 time) {
        if (menu_) gtk_widget_destroy(menu_);
        accels_.reset();
        menu_ = build();
        gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_,
                       button, time);
    }

    GObject* target_;
    GtkStatusIcon* icon_;
    GtkWidget* menu_ = nullptr;
    GObjectPtr<GtkAccelGroup> accels_;
    std::vector<std::pair<guint, GtkWidget*>> keys_;  // of the current menu, which owns the items
};

XembedPtr make_xembed_icon(GObject* target, const status::ItemSpec& spec) {
    return XembedPtr(new XembedIcon(target, spec));
}

bool xembed_embedded(const XembedIcon& icon) {
    return icon.embedded();
}

void destroy_xembed_icon(XembedIcon* icon) {
    delete icon;
}

}  // namespace shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS

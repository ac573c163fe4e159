#include "shell/gtk/menu.hpp"

#include "shell/gtk/glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <cctype>

namespace shell::gtk {

namespace {

using P = Predefined;

// Program items share one action whose parameter is the item's id; disabled items point at a
// second action that is never enabled.
constexpr const char* kItemAction = "menu-item";
constexpr const char* kDisabledAction = "menu-item-disabled";

struct PredefinedAction {
    Predefined item;
    const char* action;
    const char* accel;
};

constexpr PredefinedAction kPredefined[] = {
    {P::About, "about", nullptr},
    {P::Hide, "hide", nullptr},
    {P::ShowAll, "show-all", nullptr},
    {P::Quit, "quit", "<Primary>q"},
    {P::CloseWindow, "close-window", "<Primary>w"},
    {P::Minimize, "minimize", nullptr},
    {P::Maximize, "zoom", nullptr},
    {P::Fullscreen, "fullscreen", "F11"},
    // Editing keys stay with the page, which handles them natively.
    {P::Undo, "undo", nullptr},
    {P::Redo, "redo", nullptr},
    {P::Cut, "cut", nullptr},
    {P::Copy, "copy", nullptr},
    {P::Paste, "paste", nullptr},
    {P::SelectAll, "select-all", nullptr},
};

const PredefinedAction* predefined_action(Predefined p) {
    for (auto& a : kPredefined)
        if (a.item == p) return &a;
    return nullptr;  // Services and Hide Others mean nothing on this desktop
}

GtkWindow* active_window(GtkApplication* app) {
    if (GtkWindow* w = gtk_application_get_active_window(app)) return w;
    GList* all = gtk_application_get_windows(app);
    return all ? GTK_WINDOW(all->data) : nullptr;
}

WebKitWebView* active_view(GtkApplication* app) {
    GtkWindow* w = active_window(app);
    GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

const char* editing_command(const std::string& action) {
    if (action == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
    if (action == "redo") return WEBKIT_EDITING_COMMAND_REDO;
    if (action == "cut") return WEBKIT_EDITING_COMMAND_CUT;
    if (action == "copy") return WEBKIT_EDITING_COMMAND_COPY;
    if (action == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
    if (action == "select-all") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    return nullptr;
}

struct ActionState {
    GtkApplication* app;
    MenuTarget target;
};

// The target of the latest menu; the actions are registered once and read it.
ActionState* g_state = nullptr;

void run_predefined(const std::string& name) {
    GtkApplication* app = g_state->app;
    if (name == "quit") return g_state->target.quit();
    if (name == "about") return g_state->target.about();
    if (name == "show-all") {
        for (GList* l = gtk_application_get_windows(app); l; l = l->next)
            gtk_window_present(GTK_WINDOW(l->data));
        return;
    }
    if (const char* cmd = editing_command(name)) {
        if (WebKitWebView* v = active_view(app)) webkit_web_view_execute_editing_command(v, cmd);
        return;
    }
    GtkWindow* w = active_window(app);
    if (!w) return;
    if (name == "hide") gtk_widget_hide(GTK_WIDGET(w));
    if (name == "close-window") gtk_window_close(w);  // a close request, like the title bar's
    if (name == "minimize") gtk_window_iconify(w);
    if (name == "zoom") {
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
    }
    if (name == "fullscreen") {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(w);
        else
            gtk_window_fullscreen(w);
    }
}

void on_predefined(GSimpleAction* action, GVariant*, gpointer) {
    if (g_state) run_predefined(g_action_get_name(G_ACTION(action)));
}

void on_item(GSimpleAction*, GVariant* parameter, gpointer) {
    if (g_state && g_state->target.on_item)
        g_state->target.on_item(g_variant_get_string(parameter, nullptr));
}

void register_actions(GtkApplication* app) {
    auto* map = G_ACTION_MAP(app);
    auto item = adopt(g_simple_action_new(kItemAction, G_VARIANT_TYPE_STRING));
    g_signal_connect(item.get(), "activate", G_CALLBACK(on_item), nullptr);
    g_action_map_add_action(map, G_ACTION(item.get()));
    auto disabled = adopt(g_simple_action_new(kDisabledAction, G_VARIANT_TYPE_STRING));
    g_simple_action_set_enabled(disabled.get(), FALSE);
    g_action_map_add_action(map, G_ACTION(disabled.get()));
    for (auto& p : kPredefined) {
        auto a = adopt(g_simple_action_new(p.action, nullptr));
        g_signal_connect(a.get(), "activate", G_CALLBACK(on_predefined), nullptr);
        g_action_map_add_action(map, G_ACTION(a.get()));
        if (p.accel) {
            std::string detailed = std::string("app.") + p.action;
            const char* accels[] = {p.accel, nullptr};
            gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
        }
    }
}

// Mnemonics are not part of our labels: an underscore is text.
std::string label_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

GObjectPtr<GMenuItem> program_item(const MenuItem& m) {
    auto item = adopt(g_menu_item_new(label_text(m.text).c_str(), nullptr));
    g_menu_item_set_action_and_target_value(item.get(),
                                            m.enabled ? "app.menu-item" : "app.menu-item-disabled",
                                            g_variant_new_string(m.id.c_str()));
    if (m.accelerator) {
        std::string accel = gtk_accelerator(*m.accelerator);
        if (!accel.empty()) g_menu_item_set_attribute(item.get(), "accel", "s", accel.c_str());
    }
    return item;
}

// Separators become section breaks, the way GMenu draws them.
GObjectPtr<GMenu> build_submenu(const std::vector<MenuItem>& items) {
    auto menu = adopt(g_menu_new());
    auto section = adopt(g_menu_new());
    auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
            g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
        section = adopt(g_menu_new());
    };
    for (auto& m : items) {
        if (m.predefined == P::Separator) {
            close_section();
        } else if (m.is_submenu()) {
            auto sub = build_submenu(*m.submenu);
            g_menu_append_submenu(section.get(), label_text(m.text).c_str(), G_MENU_MODEL(sub.get()));
        } else if (m.predefined == P::None) {
            g_menu_append_item(section.get(), program_item(m).get());
        } else if (const PredefinedAction* a = predefined_action(m.predefined)) {
            std::string detailed = std::string("app.") + a->action;
            g_menu_append(section.get(), label_text(m.text).c_str(), detailed.c_str());
        }
    }
    close_section();
    return menu;
}

}  // namespace

std::string gtk_accelerator(std::string_view accelerator) {
    std::string key;
    // "Ctrl++" names the plus key itself.
    if (accelerator.ends_with("++")) {
        key = "plus";
        accelerator.remove_suffix(2);
    } else {
        auto last = accelerator.rfind('+');
        key = std::string(accelerator.substr(last == std::string_view::npos ? 0 : last + 1));
        accelerator = last == std::string_view::npos ? std::string_view() : accelerator.substr(0, last);
        if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    }
    std::string mods;
    while (!accelerator.empty()) {
        auto plus = accelerator.find('+');
        std::string m(accelerator.substr(0, plus));
        accelerator = plus == std::string_view::npos ? std::string_view() : accelerator.substr(plus + 1);
        for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmd" || m == "command" ||
            m == "ctrl" || m == "control")
            mods += "<Primary>";
        else if (m == "shift")
            mods += "<Shift>";
        else if (m == "alt" || m == "option")
            mods += "<Alt>";
        else if (m == "super")
            mods += "<Super>";
        else
            return {};
    }
    std::string accel = mods + key;
    guint k = 0;
    GdkModifierType parsed{};
    gtk_accelerator_parse(accel.c_str(), &k, &parsed);
    return k ? accel : std::string();
}

void install_menu(GtkApplication* app, const Menu& menu, const MenuTarget& target) {
    if (!g_state) {
        g_state = new ActionState{app, target};
        register_actions(app);
    } else {
        g_state->target = target;
    }
    auto bar = adopt(g_menu_new());
    for (auto& top : menu.items) {
        if (!top.is_submenu()) continue;  // a menu bar holds submenus only
        auto sub = build_submenu(*top.submenu);
        g_menu_append_submenu(bar.get(), label_text(top.text).c_str(), G_MENU_MODEL(sub.get()));
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar.get()));
}

}  // namespace shell::gtk

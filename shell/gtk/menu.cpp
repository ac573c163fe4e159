/*
 * Turns the program's Menu description into GMenu models for a menu bar and a primary menu, plus a
 * table of keyboard shortcuts. Program items share one string-parameter action that carries the
 * item's id, while each predefined item has its own action, dispatched by name to the current
 * MenuTarget or to the active window. The actions are added once by register_menu_actions and read
 * the global target at activation time. The shortcuts are collected while the model is built, and
 * activate_shortcut later matches key events against them.
 */
#include "shell/gtk/menu.hpp"

#include <webkit2/webkit2.h>

#include <cctype>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/window.hpp"

namespace shell::gtk {

namespace {

using P = Predefined;

// Program items share one action whose parameter is the item's id; disabled items point at a
// second action that is never enabled.
constexpr const char* kItemAction = "menu-item";
// Added to the map but never enabled, so items that point at it show greyed out and never fire.
constexpr const char* kDisabledAction = "menu-item-disabled";

// One row per predefined item: its action name (without the "app." prefix) and a fixed
// accelerator, or null for none.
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

// Linear search of kPredefined; null drops the item from the built menu.
const PredefinedAction* predefined_action(Predefined p) {
    for (auto& a : kPredefined)
        if (a.item == p) return &a;
    return nullptr;  // Services and Hide Others mean nothing on this desktop
}

// Maps the editing action names to WebKit editing commands; null means the action is not an
// editing one.
const char* editing_command(const std::string& action) {
    if (action == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
    if (action == "redo") return WEBKIT_EDITING_COMMAND_REDO;
    if (action == "cut") return WEBKIT_EDITING_COMMAND_CUT;
    if (action == "copy") return WEBKIT_EDITING_COMMAND_COPY;
    if (action == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
    if (action == "select-all") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    return nullptr;
}

// The actions are registered once and read the latest target.
MenuTarget* g_target = nullptr;

// The GDK window is null before the widget is realised, and then the window is sent to fullscreen.
void toggle_fullscreen(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(w);
    else
        gtk_window_fullscreen(w);
}

// quit, about and show-all go straight to the target and need no window; every other name acts on
// the active window and does nothing when there is none.
void run_predefined(const std::string& name) {
    if (name == "quit") return g_target->quit();
    if (name == "about") return g_target->about();
    if (name == "show-all") return g_target->show_all();
    WindowView* view = g_target->active_window ? g_target->active_window() : nullptr;
    if (!view) return;
    GtkWindow* w = view->window;
    if (const char* cmd = editing_command(name))
        webkit_web_view_execute_editing_command(view->view, cmd);
    else if (name == "hide")
        gtk_widget_hide(GTK_WIDGET(w));
    else if (name == "close-window")
        gtk_window_close(w);  // a close request, like the title bar's button
    else if (name == "minimize")
        gtk_window_iconify(w);
    else if (name == "zoom")
        apply_window_op(*view, WindowOp::ToggleMaximize);
    else if (name == "fullscreen")
        toggle_fullscreen(w);
}

// The action's own name, as listed in kPredefined, selects what runs.
void on_predefined(GSimpleAction* action, GVariant*, gpointer) {
    if (g_target) run_predefined(g_action_get_name(G_ACTION(action)));
}

// The parameter is the item's id string, set as the target value in program_item.
void on_item(GSimpleAction*, GVariant* parameter, gpointer) {
    if (g_target && g_target->on_item) g_target->on_item(g_variant_get_string(parameter, nullptr));
}

// g_action_map_add_action takes its own reference, so each adopted handle drops only the local
// one.
void add_actions(GActionMap* map) {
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
    }
}

// Mnemonics are not part of our labels: an underscore is text.
std::string label_text(const std::string& text) {
    // Doubles every underscore so GTK shows it literally, e.g. "Save_As" becomes "Save__As".
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

void add_shortcut(std::vector<Shortcut>& out, const std::string& accel, std::string action,
                  std::string target) {
    Shortcut sc;
    gtk_accelerator_parse(accel.c_str(), &sc.key, &sc.mods);
    // An accelerator GTK cannot parse leaves key at 0 and adds no shortcut.
    if (sc.key == 0) return;
    sc.action = std::move(action);
    sc.target = std::move(target);
    out.push_back(std::move(sc));
}

// The "accel" attribute is shown on disabled items too, but only enabled items add a shortcut, so
// a disabled item's keys reach the page.
GObjectPtr<GMenuItem> program_item(const MenuItem& m, std::vector<Shortcut>& shortcuts) {
    auto item = adopt(g_menu_item_new(label_text(m.text).c_str(), nullptr));
    std::string action = m.enabled ? kItemAction : kDisabledAction;
    g_menu_item_set_action_and_target_value(item.get(), ("app." + action).c_str(),
                                            g_variant_new_string(m.id.c_str()));
    std::string accel = m.accelerator ? gtk_accelerator(*m.accelerator) : std::string();
    if (!accel.empty()) {
        g_menu_item_set_attribute(item.get(), "accel", "s", accel.c_str());
        if (m.enabled) add_shortcut(shortcuts, accel, action, m.id);
    }
    return item;
}

// Uses the table's fixed accelerator and ignores the item's own one; the shortcut has no target
// because these actions take no parameter.
GObjectPtr<GMenuItem> predefined_item(const MenuItem& m, const PredefinedAction& a,
                                      std::vector<Shortcut>& shortcuts) {
    auto item = adopt(
        g_menu_item_new(label_text(m.text).c_str(), (std::string("app.") + a.action).c_str()));
    if (a.accel) {
        g_menu_item_set_attribute(item.get(), "accel", "s", a.accel);
        add_shortcut(shortcuts, a.accel, a.action, {});
    }
    return item;
}

// Separators become section breaks, the way GMenu draws them.
GObjectPtr<GMenu> build_submenu(const std::vector<MenuItem>& items,
                                std::vector<Shortcut>& shortcuts) {
    // Items gather in the current section, and each separator closes it. Empty sections are never
    // appended, so leading, trailing or repeated separators leave no blank section. Predefined
    // items with no table entry are dropped.
    auto menu = adopt(g_menu_new());
    auto section = adopt(g_menu_new());
    auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
            g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
        // The appended section stays referenced by the menu, so a fresh GMenu is started rather
        // than the old one emptied.
        section = adopt(g_menu_new());
    };
    for (auto& m : items) {
        if (m.predefined == P::Separator) {
            close_section();
        } else if (m.is_submenu()) {
            auto sub = build_submenu(*m.submenu, shortcuts);
            g_menu_append_submenu(section.get(), label_text(m.text).c_str(),
                                  G_MENU_MODEL(sub.get()));
        } else if (m.predefined == P::None) {
            g_menu_append_item(section.get(), program_item(m, shortcuts).get());
        } else if (const PredefinedAction* a = predefined_action(m.predefined)) {
            g_menu_append_item(section.get(), predefined_item(m, *a, shortcuts).get());
        }
    }
    close_section();
    return menu;
}

}  // namespace

// Converts "Mod+Mod+Key" text to GTK syntax. For example, "CmdOrCtrl+Shift+S" becomes key "s" and
// mods "<Primary><Shift>", giving "<Primary><Shift>s". Any unknown modifier, or a result GTK
// cannot parse, gives an empty string.
std::string gtk_accelerator(std::string_view accelerator) {
    std::string key;
    // "Ctrl++" names the plus key itself.
    if (accelerator.ends_with("++")) {
        key = "plus";
        accelerator.remove_suffix(2);
    } else {
        auto last = accelerator.rfind('+');
        key = std::string(accelerator.substr(last == std::string_view::npos ? 0 : last + 1));
        accelerator =
            last == std::string_view::npos ? std::string_view() : accelerator.substr(0, last);
        // A one-letter key is lowercased to agree with the lowercased keyval that
        // activate_shortcut compares.
        if (key.size() == 1)
            key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    }
    std::string mods;
    while (!accelerator.empty()) {
        auto plus = accelerator.find('+');
        std::string m(accelerator.substr(0, plus));
        accelerator =
            plus == std::string_view::npos ? std::string_view() : accelerator.substr(plus + 1);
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

// Only the first call adds the actions, so the map given on later calls is ignored. Each call
// replaces the target that the actions read.
void register_menu_actions(GActionMap* actions, MenuTarget target) {
    if (!g_target) add_actions(actions);
    delete g_target;
    g_target = new MenuTarget(std::move(target));
}

// Every top-level submenu goes on the bar. The first one's sections are spliced directly into the
// primary menu, and the rest are nested as submenus in one section placed before its last section.
// For example, a first submenu with sections A, B and C, followed by Edit and View, gives the
// primary menu A, B, [Edit, View], C. Top-level items that are not submenus are skipped.
MenuModel build_menu_model(const Menu& menu) {
    MenuModel model;
    model.bar = adopt(g_menu_new());
    model.primary = adopt(g_menu_new());
    std::vector<GObjectPtr<GMenuModel>> first_sections;
    auto others = adopt(g_menu_new());
    for (auto& top : menu.items) {
        if (!top.is_submenu()) continue;  // a menu bar holds submenus only
        auto sub = build_submenu(*top.submenu, model.shortcuts);
        g_menu_append_submenu(model.bar.get(), label_text(top.text).c_str(),
                              G_MENU_MODEL(sub.get()));
        if (g_menu_model_get_n_items(G_MENU_MODEL(model.bar.get())) == 1) {
            GMenuModel* m = G_MENU_MODEL(sub.get());
            // get_item_link returns a new reference, or null for an item with no section link;
            // null entries are kept here and skipped below.
            for (int i = 0; i < g_menu_model_get_n_items(m); ++i)
                first_sections.push_back(
                    adopt(g_menu_model_get_item_link(m, i, G_MENU_LINK_SECTION)));
        } else {
            g_menu_append_submenu(others.get(), label_text(top.text).c_str(),
                                  G_MENU_MODEL(sub.get()));
        }
    }
    bool has_others = g_menu_model_get_n_items(G_MENU_MODEL(others.get())) > 0;
    for (size_t i = 0; i < first_sections.size(); ++i) {
        if (has_others && i + 1 == first_sections.size())
            g_menu_append_section(model.primary.get(), nullptr, G_MENU_MODEL(others.get()));
        if (first_sections[i])
            g_menu_append_section(model.primary.get(), nullptr, first_sections[i].get());
    }
    // When the first submenu has no sections, the other submenus still reach the primary menu on
    // their own.
    if (has_others && first_sections.empty())
        g_menu_append_section(model.primary.get(), nullptr, G_MENU_MODEL(others.get()));
    return model;
}

bool activate_shortcut(GActionGroup* actions, const std::vector<Shortcut>& shortcuts,
                       const GdkEventKey* event) {
    guint key = gdk_keyval_to_lower(event->keyval);
    // Masking to the default modifiers keeps lock keys such as Caps Lock from preventing a match,
    // and the comparison is exact otherwise.
    auto mods = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    for (auto& sc : shortcuts) {
        if (sc.key != key || sc.mods != mods) continue;
        // The first matching shortcut decides: if its action is disabled, false lets the key go on
        // to the page.
        if (!g_action_group_get_action_enabled(actions, sc.action.c_str())) return false;
        GVariant* target = sc.target.empty() ? nullptr : g_variant_new_string(sc.target.c_str());
        g_action_group_activate_action(actions, sc.action.c_str(), target);
        return true;
    }
    return false;
}

}  // namespace shell::gtk

/*
 * Turns a static table of plugin commands into permission manifests and expands the main window's
 * capability into single permissions. These are compiled into allow and deny tables that
 * RuntimeAuthority consults for each command, keyed "plugin:<plugin>|<command>" with "core:"
 * stripped from core manifest names. Scopes are numbered as they are met, and a grant refers to
 * its scope by number. Scopes of permissions that name no command collect per plugin as global
 * scopes. authority() runs the steps in the order they depend on: manifests, resolve, the
 * window-pattern checks in create, and then check on each call.
 */
#include "capability.hpp"

#include <set>
#include <string_view>

#include "shell/url_pattern.hpp"

namespace capability {
namespace {

// What the manifests are made from: each command gets an "allow-" and a "deny-" permission.
struct ManifestSource {
    // The manifest's name, which is the prefix before the last colon of a qualified permission
    // such as "core:window:allow-title".
    std::string_view key;
    // Command names with underscores; each yields an allow- and a deny- permission spelled with
    // hyphens.
    std::vector<std::string_view> commands;
    // Names in the default set. An unqualified name resolves inside this manifest, and a name with
    // a colon names another manifest's permission or set.
    std::vector<std::string_view> default_set;
};

// The shell core's and the plugins' commands, and their default sets.
const std::vector<ManifestSource>& sources() {
    // The "core" manifest has no commands: its default set only gathers the default sets of the
    // core manifests, so "core:default" expands through each of them. Opener's default names
    // "allow-default-urls", which build_manifests adds because it is not made from a command.
    static const std::vector<ManifestSource> kSources = {
        {"autostart",
         {"disable", "enable", "is_enabled"},
         {"allow-disable", "allow-enable", "allow-is-enabled"}},
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "shell_version", "supports_multiple_windows", "version"},
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
          "allow-bundle-type", "allow-supports-multiple-windows", "allow-register-listener",
          "allow-remove-listener"}},
        {"core:event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"allow-new",
          "allow-append",
          "allow-prepend",
          "allow-insert",
          "allow-remove",
          "allow-remove-at",
          "allow-items",
          "allow-get",
          "allow-popup",
          "allow-create-default",
          "allow-set-as-app-menu",
          "allow-set-as-window-menu",
          "allow-text",
          "allow-set-text",
          "allow-is-enabled",
          "allow-set-enabled",
          "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp",
          "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked",
          "allow-set-checked",
          "allow-set-icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
          "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template",
          "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
          "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"}},
        // clang-format off
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
          "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
          "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
          "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
          "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
          "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
          "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
          "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
          "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
          "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
          "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
          "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
          "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
          "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
          "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
          "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
          "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
          "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
          "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
          "allow-available-monitors", "allow-cursor-position", "allow-theme",
          "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
          "allow-internal-toggle-maximize"}},
        // clang-format on
        {"deep-dudo",
         {"get_current", "is_registered", "register", "unregister"},
         {"allow-get-current"}},
        {"opener",
         {"open_path", "open_url", "reveal_item_in_dir"},
         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    return kSources;
}

// One scope entry, the object {"url": pattern}.
Json url(std::string_view pattern) {
    return Json{{"url", pattern}};
}

// "is_enabled" becomes "is-enabled"; only underscores change.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (auto& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// Each manifest gets only its default set and no other named sets, so expand can find a set only
// under the name "default".
Manifests build_manifests() {
    Manifests out;
    for (const auto& src : sources()) {
        Manifest m;
        m.key = src.key;
        for (auto command : src.commands) {
            // The allow permission lists the command as allowed and the deny permission lists it
            // as denied; neither carries a scope.
            m.permissions.push_back(
                {"allow-" + hyphenated(command), {std::string(command)}, {}, std::nullopt});
            m.permissions.push_back(
                {"deny-" + hyphenated(command), {}, {std::string(command)}, std::nullopt});
        }
        // A permission with a scope and no commands; resolve turns it into a global scope for
        // "opener".
        if (src.key == "opener") {
            m.permissions.push_back(
                {"allow-default-urls",
                 {},
                 {},
                 Scope{{url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")}, {}}});
        }
        m.default_set = PermissionSet{"default", {src.default_set.begin(), src.default_set.end()}};
        out.emplace(m.key, std::move(m));
    }
    return out;
}

// "core:window" -> "window"; a plugin's manifest is named after the plugin.
std::string plugin_of(std::string_view manifest_key) {
    constexpr std::string_view core = "core:";
    if (manifest_key.starts_with(core)) return std::string(manifest_key.substr(core.size()));
    return std::string(manifest_key);
}

// "core:window" with "start_dragging" gives "plugin:window|start_dragging"; "opener" with
// "open_url" gives "plugin:opener|open_url".
std::string command_key(std::string_view manifest_key, std::string_view command) {
    return "plugin:" + plugin_of(manifest_key) + "|" + std::string(command);
}

// Pointers into the manifests passed to resolve, used only while resolve runs.
struct Leaf {
    const Manifest* manifest;
    const Permission* permission;
};

// Expands a permission or set name into the single permissions it stands for.
Result<void> expand(const Manifests& manifests, std::string_view identifier, std::vector<Leaf>& out,
                    std::set<std::string>& visiting) {
    // Splits at the last colon. So "core:window:allow-start-dragging" names manifest
    // "core:window", and "core:default" names manifest "core" with name "default". An identifier
    // without a colon is refused.
    auto colon = identifier.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected("unknown permission " + std::string(identifier));
    auto manifest_it = manifests.find(identifier.substr(0, colon));
    if (manifest_it == manifests.end()) {
        return std::unexpected("unknown permission " + std::string(identifier));
    }
    const Manifest& m = manifest_it->second;
    std::string_view name = identifier.substr(colon + 1);
    // visiting holds the identifiers on the current expansion path, so meeting one again means a
    // cycle. It is erased on the way back, so a permission reached through two different sets is
    // expanded twice and simply repeated in out.
    if (!visiting.insert(std::string(identifier)).second) {
        return std::unexpected("permission set " + std::string(identifier) + " includes itself");
    }

    const PermissionSet* set = nullptr;
    // A named set with the same name overrides the default set, and among named sets the last
    // match wins.
    if (name == "default" && m.default_set) set = &*m.default_set;
    for (const auto& s : m.sets) {
        if (s.identifier == name) set = &s;
    }
    if (set) {
        for (const auto& member : set->permissions) {
            // An unqualified member belongs to the set's own manifest: "allow-version" inside
            // "core:app" becomes "core:app:allow-version".
            std::string qualified =
                member.find(':') == std::string::npos ? m.key + ":" + member : member;
            // The first failure anywhere below stops the whole expansion and is passed up
            // unchanged.
            if (auto r = expand(manifests, qualified, out, visiting); !r) return r;
        }
    } else {
        const Permission* found = nullptr;
        for (const auto& p : m.permissions) {
            // If names repeat, the last permission with that name is used.
            if (p.identifier == name) found = &p;
        }
        if (!found) return std::unexpected("unknown permission " + std::string(identifier));
        out.push_back({&m, found});
    }
    visiting.erase(std::string(identifier));
    return {};
}

// Concatenates both lists without removing duplicates.
void append(Scope& into, const Scope& from) {
    into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
    into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

// Both arrays are present even when they are empty.
Json to_json(const Scope& s) {
    Json j = Json::object();
    j["allow"] = Json::array();
    j["deny"] = Json::array();
    for (const auto& a : s.allow) j["allow"].push_back(a);
    for (const auto& d : s.deny) j["deny"].push_back(d);
    return j;
}

// A grant applies only when its context admits the origin and one of its window patterns matches
// the label. A grant with no window patterns never applies.
bool entry_applies(const GrantEntry& e, std::string_view label, bool local_origin) {
    if (e.context == ExecutionContext::Local && !local_origin) return false;
    // Remote grants would also need the page's URL checked; this program has none.
    if (e.context == ExecutionContext::Remote) return false;
    for (const auto& w : e.windows) {
        if (window_pattern_matches(w, label)) return true;
    }
    return false;
}

}  // namespace

// Built once on the first call and kept, so pointers into it stay valid.
const Manifests& manifests() {
    static const Manifests kManifests = build_manifests();
    return kManifests;
}

// The only capability this program compiles: window "main", embedded page only.
Capability main_window_access() {
    Capability c;
    c.identifier = "main-window-access";
    c.windows = {"main"};
    c.local = true;
    // Only the allow-open-url entry carries a scope of its own. It adds URL patterns that open_url
    // may open, beside the global patterns that opener:default contributes through
    // allow-default-urls.
    c.permissions = {
        {"core:default", std::nullopt},
        {"core:window:allow-start-dragging", std::nullopt},
        {"opener:default", std::nullopt},
        {"opener:allow-open-url",
         Scope{{url("claude://*"), url("chatgpt://*"), url("x-apple.systempreferences:*")}, {}}},
        {"updater:default", std::nullopt},
        {"process:allow-restart", std::nullopt},
        {"autostart:default", std::nullopt},
    };
    return c;
}

Result<ResolvedRules> resolve(const Manifests& manifests,
                              const std::vector<Capability>& capabilities) {
    ResolvedRules rules;
    // Scope numbers start at 1 and are unique within one resolve call; a grant stores the number,
    // not the scope.
    int next_scope = 1;
    for (const auto& cap : capabilities) {
        // One capability with remote URLs fails the whole resolution, not just itself.
        if (!cap.remote_urls.empty()) {
            return std::unexpected("capability " + cap.identifier +
                                   ": remote pages are not supported");
        }
        // Capabilities not marked local add nothing.
        if (!cap.local) continue;
        for (const auto& entry : cap.permissions) {
            std::vector<Leaf> leaves;
            std::set<std::string> visiting;
            if (auto r = expand(manifests, entry.identifier, leaves, visiting); !r) {
                return std::unexpected("capability " + cap.identifier + ": " + r.error());
            }
            std::optional<int> entry_scope;
            // One number per entry, shared by every command its permissions expand to.
            if (entry.scope) {
                entry_scope = next_scope++;
                rules.command_scopes[*entry_scope] = *entry.scope;
            }
            for (const auto& leaf : leaves) {
                const Permission& p = *leaf.permission;
                if (p.commands_allow.empty() && p.commands_deny.empty()) {
                    // A scope without commands widens what its plugin's commands may touch.
                    if (p.scope)
                        append(rules.global_scopes[plugin_of(leaf.manifest->key)], *p.scope);
                    continue;
                }
                std::optional<int> scope = entry_scope;
                if (p.scope) {
                    // The permission's own scope goes with its commands, beside the entry's.
                    Scope merged = *p.scope;
                    // The permission's own allow and deny lists come first, then the entry's.
                    if (entry_scope) append(merged, rules.command_scopes[*entry_scope]);
                    // A fresh number for each such leaf, even when the entry's scope is shared.
                    scope = next_scope++;
                    rules.command_scopes[*scope] = std::move(merged);
                }
                // Every grant is recorded as Local, matching the local-only capabilities that
                // reach this point.
                GrantEntry grant{cap.windows, cap.webviews, scope, ExecutionContext::Local};
                // Grants accumulate. With the main window's entries, "plugin:opener|open_url" gets
                // one unscoped grant from opener:default and one grant with scope 1 from
                // opener:allow-open-url, the first entry that carries a scope.
                for (const auto& c : p.commands_allow)
                    rules.allowed[command_key(leaf.manifest->key, c)].push_back(grant);
                for (const auto& c : p.commands_deny)
                    rules.denied[command_key(leaf.manifest->key, c)].push_back(grant);
            }
        }
    }
    return rules;
}

Result<std::shared_ptr<const RuntimeAuthority>> RuntimeAuthority::create(ResolvedRules rules) {
    // Every window pattern in both tables is checked before the authority exists, so check never
    // meets an unsupported pattern. The first bad pattern fails creation, with its command key in
    // front of the error.
    for (const auto* table : {&rules.allowed, &rules.denied}) {
        for (const auto& [key, entries] : *table) {
            for (const auto& e : entries) {
                for (const auto& w : e.windows) {
                    if (auto r = check_window_pattern(w); !r)
                        return std::unexpected(key + ": " + r.error());
                }
            }
        }
    }
    return std::shared_ptr<const RuntimeAuthority>(new RuntimeAuthority(std::move(rules)));
}

std::optional<shell::Grant> RuntimeAuthority::check(std::string_view key,
                                                    std::string_view window_label,
                                                    bool local_origin) const {
    constexpr std::string_view prefix = "plugin:";
    // The program's own commands carry no prefix and need no rule, but only the embedded page
    // may call them.
    if (!key.starts_with(prefix)) {
        if (!local_origin) return std::nullopt;
        // Granted with no scopes at all.
        return shell::Grant{{}, nullptr};
    }
    // Denial wins: one applicable deny entry refuses the command, whatever the allow entries say.
    if (auto d = rules_.denied.find(key); d != rules_.denied.end()) {
        for (const auto& e : d->second) {
            if (entry_applies(e, window_label, local_origin)) return std::nullopt;
        }
    }
    auto a = rules_.allowed.find(key);
    // A plugin command with no allow entry is refused.
    if (a == rules_.allowed.end()) return std::nullopt;

    shell::Grant grant{{}, nullptr};
    bool kept = false;
    // Collects the scopes of every applicable entry. An entry without a scope number still grants,
    // and a number not found in command_scopes is skipped. For open_url the result is one command
    // scope, scope 1, plus opener's global scope below.
    for (const auto& e : a->second) {
        if (!entry_applies(e, window_label, local_origin)) continue;
        kept = true;
        if (e.scope_id) {
            auto s = rules_.command_scopes.find(*e.scope_id);
            if (s != rules_.command_scopes.end())
                grant.command_scopes.push_back(to_json(s->second));
        }
    }
    if (!kept) return std::nullopt;

    // The plugin is the text between "plugin:" and "|". So "plugin:window|start_dragging" gives
    // "window", the same name plugin_of used as the key in global_scopes.
    std::string_view rest = key.substr(prefix.size());
    std::string_view plugin = rest.substr(0, rest.find('|'));
    if (auto g = rules_.global_scopes.find(plugin); g != rules_.global_scopes.end()) {
        grant.global_scope = to_json(g->second);
    }
    return grant;
}

// Compiles the rules for the main window's capability alone; any failure comes back as its text.
Result<std::shared_ptr<const shell::Authority>> authority() {
    auto rules = resolve(manifests(), {main_window_access()});
    if (!rules) return std::unexpected(rules.error());
    auto runtime = RuntimeAuthority::create(std::move(*rules));
    if (!runtime) return std::unexpected(runtime.error());
    return std::shared_ptr<const shell::Authority>(std::move(*runtime));
}

Result<void> check_window_pattern(std::string_view pattern) {
    if (pattern.empty()) return std::unexpected("empty window pattern");
    // Any bracket, brace or backslash refuses the pattern outright.
    if (pattern.find_first_of("[]{}\\") != std::string_view::npos) {
        return std::unexpected("unsupported window pattern \"" + std::string(pattern) + "\"");
    }
    return {};
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    // A pattern that the check refuses never matches any label.
    return check_window_pattern(pattern) && shell::glob_match(pattern, label, true);
}

}  // namespace capability

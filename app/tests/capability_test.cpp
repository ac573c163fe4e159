/*
 * Checks the app's permission model: the bundled manifests, the rules resolved from them for the
 * main window's capability, the runtime authority built from those rules, and the URL pattern
 * matching used by the opener's scopes. The resolved rules and the authority are each built once
 * in function-local statics and shared by the tests. Exact counts pin the shape of the grant, so
 * adding or removing any permission changes a count and fails a test.
 */
#include "capability.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shell/url_pattern.hpp"

namespace {

// Resolves the manifests against the single main-window capability on first call. The static keeps
// the result alive, so the returned reference stays valid.
const capability::ResolvedRules& rules() {
    static const auto resolved =
        capability::resolve(capability::manifests(), {capability::main_window_access()});
    return *resolved;
}

// Builds the authority once; each call returns a new shared_ptr to that same authority.
std::shared_ptr<const shell::Authority> main_authority() {
    static const auto a = capability::authority();
    return *a;
}

// There are 15 manifests with 363 permissions in total; each has a default set, and core has no
// permissions.
TEST(Capability, ManifestsHoldEveryPermission) {
    const auto& m = capability::manifests();
    EXPECT_EQ(m.size(), 15u);
    size_t permissions = 0;
    for (const auto& [key, manifest] : m) {
        permissions += manifest.permissions.size();
        EXPECT_TRUE(manifest.default_set) << key;
    }
    EXPECT_EQ(permissions, 363u);
    EXPECT_TRUE(m.at("core").permissions.empty());
}

// Keys have the form "plugin:<name>|<command>". substr(7, find('|') - 7) takes the name between
// "plugin:" (7 characters) and the bar, so "plugin:opener|open_url" counts toward "opener".
TEST(Capability, ResolvedRulesHaveTheGrantedShape) {
    const auto& r = rules();
    size_t entries = 0;
    std::map<std::string, size_t> per_plugin;
    for (const auto& [key, list] : r.allowed) {
        entries += list.size();
        ++per_plugin[key.substr(7, key.find('|') - 7)];
        for (const auto& e : list) {
            EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
            EXPECT_TRUE(e.webviews.empty()) << key;
            EXPECT_EQ(e.context, capability::ExecutionContext::Local) << key;
            // Any other command must have no scope id; an open_url entry either has none or has id
            // 1.
            EXPECT_EQ(e.scope_id.has_value(), key == "plugin:opener|open_url" && e.scope_id == 1)
                << key;
        }
    }
    // There are 103 keys but 104 entries because open_url alone has two entries. The per-plugin
    // counts below also add up to 103.
    EXPECT_EQ(r.allowed.size(), 103u);
    EXPECT_EQ(entries, 104u);
    EXPECT_EQ(r.allowed.at("plugin:opener|open_url").size(), 2u);
    EXPECT_EQ(per_plugin, (std::map<std::string, size_t>{{"app", 8},
                                                         {"autostart", 3},
                                                         {"event", 4},
                                                         {"image", 5},
                                                         {"menu", 22},
                                                         {"opener", 2},
                                                         {"path", 8},
                                                         {"process", 1},
                                                         {"resources", 1},
                                                         {"tray", 12},
                                                         {"updater", 4},
                                                         {"webview", 4},
                                                         {"window", 29}}));
    EXPECT_TRUE(r.denied.empty());

    // Only one command scope exists: id 1, which allows three app schemes. The opener's global
    // scope allows mailto, tel, http and https.
    ASSERT_EQ(r.command_scopes.size(), 1u);
    const auto& scope1 = r.command_scopes.at(1);
    EXPECT_EQ(
        shell::Json(scope1.allow).dump(),
        R"([{"url":"claude://*"},{"url":"chatgpt://*"},{"url":"x-apple.systempreferences:*"}])");
    EXPECT_TRUE(scope1.deny.empty());
    ASSERT_EQ(r.global_scopes.size(), 1u);
    EXPECT_EQ(shell::Json(r.global_scopes.at("opener").allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

// Checks are for window "main" with the third argument true. Keys that differ only in case or
// trailing space, or that are incomplete, are refused, so keys match exactly. The program's own
// commands, without the "plugin:" prefix, are granted too.
TEST(Capability, MainWindowMayRunOnlyWhatTheGrantNames) {
    auto a = main_authority();
    const std::pair<std::string_view, bool> cases[] = {
        {"plugin:process|restart", true},
        {"plugin:process|exit", false},
        {"plugin:window|is_maximized", true},
        {"plugin:window|title", true},
        {"plugin:window|start_dragging", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:window|close", false},
        {"plugin:window|hide", false},
        {"plugin:window|set_title", false},
        {"plugin:window|toggle_maximize", false},
        {"plugin:window|start_resize_dragging", false},
        {"plugin:deep-dudo|get_current", false},
        {"plugin:deep-link|get_current", false},
        {"plugin:opener|open_url", true},
        {"plugin:opener|reveal_item_in_dir", true},
        {"plugin:opener|open_path", false},
        {"plugin:updater|check", true},
        {"plugin:updater|download_and_install", true},
        {"plugin:autostart|enable", true},
        {"plugin:autostart|disable", true},
        {"plugin:autostart|is_enabled", true},
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:app|version", true},
        {"plugin:app|shell_version", true},
        {"plugin:app|exit", false},
        {"plugin:app|set_app_theme", false},
        {"plugin:webview|print", false},
        {"plugin:webview|get_all_webviews", true},
        {"plugin:Window|title", false},
        {"plugin:window|title ", false},
        {"plugin:window", false},
        {"plugin:", false},
        {"app_config", true},
        {"take_pending_dudo", true},
    };
    for (const auto& [key, granted] : cases) {
        EXPECT_EQ(a->check(key, "main", true).has_value(), granted) << key;
    }
}

// Every allowed key is refused for the empty label, case and prefix variants of "main", and other
// labels. It is also refused for "main" when the third argument is false.
TEST(Capability, NoOtherWindowOrPageGetsAnything) {
    auto a = main_authority();
    for (const auto& [key, _] : rules().allowed) {
        for (std::string_view label : {"", "Main", "main2", "mai", "settings"}) {
            EXPECT_FALSE(a->check(key, label, true)) << key << " " << label;
        }
        EXPECT_FALSE(a->check(key, "main", false)) << key;
    }
    // The program's own commands are for the embedded page only.
    EXPECT_FALSE(a->check("app_config", "main", false));
}

// Only open_url carries scopes: one command scope with three allow entries plus the opener's
// global scope with four. Another command gets no command scopes and a null global scope.
TEST(Capability, OpenUrlGetsItsCommandScopeAndTheOpenersGlobalScope) {
    auto grant = main_authority()->check("plugin:opener|open_url", "main", true);
    ASSERT_TRUE(grant);
    ASSERT_EQ(grant->command_scopes.size(), 1u);
    EXPECT_EQ(grant->command_scopes[0]["allow"].size(), 3u);
    EXPECT_EQ(grant->global_scope["allow"].size(), 4u);

    auto other = main_authority()->check("plugin:window|title", "main", true);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->command_scopes.empty());
    EXPECT_TRUE(other->global_scope.is_null());
}

TEST(Capability, OpenerOpensOnlyTheSevenKindsOfAddress) {
    auto grant = *main_authority()->check("plugin:opener|open_url", "main", true);
    const std::pair<std::string_view, bool> cases[] = {
        {"https://app.corvanta.example/dashboard?tab=usage#top", true},
        {"http://example.com", true},
        {"http://127.0.0.1:8787/device?code=ABCD-EFGH", true},
        {"https://user@example.com:8443/x", true},
        {"mailto:support@corvanta.example?subject=Hi", true},
        {"tel:+15551234567", true},
        {"claude://claude.ai/new", true},
        {"chatgpt://open", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation", true},
        // Schemes are case-insensitive, as in any browser.
        {"HTTPS://EXAMPLE.COM/", true},
        {"Mailto:a@b.c", true},
        // An address of the scheme, without an authority.
        {"chatgpt:open", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/file", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"vbscript:msgbox", false},
        {"claude:", true},
        {"https:", false},
        {"https://", false},
        {"https://exa mple.com", false},
        {"https://example.com:99999/", false},
        {" https://example.com", false},
        {"https://example.com ", false},
        {"https://exa\tmple.com", false},
        {"https://example.com/\n", false},
        {"mailto://evil.example", false},
        {"x-apple.systempreferences://host/pane", false},
        {"httpsx://example.com", false},
        {"https-x://example.com", false},
        {"/relative/path", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(shell::url_allowed(grant, url), allowed) << url;
    }
    // Without the command scope only the four default kinds remain.
    shell::Grant defaults{{}, grant.global_scope};
    EXPECT_TRUE(shell::url_allowed(defaults, "https://example.com"));
    EXPECT_FALSE(shell::url_allowed(defaults, "claude://new"));
}

// A deny entry overrides a matching allow entry, and an empty grant allows nothing.
// "*.example.com" does not match a host that merely contains it; a port in the pattern must be
// present in the address; and a pattern with a malformed host matches nothing.
TEST(UrlPattern, DenyWinsAndComponentsMatch) {
    shell::Grant g{
        {shell::Json::parse(
            R"({"allow":[{"url":"https://*"}],"deny":[{"url":"https://*.evil.example"}]})")},
        nullptr};
    EXPECT_TRUE(shell::url_allowed(g, "https://good.example/"));
    EXPECT_FALSE(shell::url_allowed(g, "https://www.evil.example/"));
    EXPECT_FALSE(shell::url_allowed(shell::Grant{{}, nullptr}, "https://good.example/"));

    EXPECT_TRUE(shell::url_pattern_matches("https://*.example.com/docs/*",
                                           "https://api.example.com/docs/x"));
    EXPECT_FALSE(
        shell::url_pattern_matches("https://*.example.com/docs/*", "https://api.example.com/blog"));
    EXPECT_FALSE(
        shell::url_pattern_matches("https://*.example.com", "https://example.com.evil.net"));
    EXPECT_TRUE(
        shell::url_pattern_matches("https://example.com:8443", "https://example.com:8443/a"));
    EXPECT_FALSE(shell::url_pattern_matches("https://example.com:8443", "https://example.com/a"));
    EXPECT_FALSE(shell::url_pattern_matches("https://:host", "https://example.com"));
}

// Resolution fails for an unknown permission in a known plugin and for an unknown plugin. A
// malformed window pattern still resolves, but building the authority from it fails. In window
// patterns, * matches any text and ? matches exactly one character.
TEST(Capability, ResolutionFailsOnWhatItCannotGrant) {
    auto cap = capability::main_window_access();
    cap.permissions.push_back({"opener:allow-everything", std::nullopt});
    EXPECT_FALSE(capability::resolve(capability::manifests(), {cap}));

    auto unknown = capability::main_window_access();
    unknown.permissions = {{"nosuch:default", std::nullopt}};
    EXPECT_FALSE(capability::resolve(capability::manifests(), {unknown}));

    auto pattern = capability::main_window_access();
    pattern.windows = {"ma[in"};
    auto resolved = capability::resolve(capability::manifests(), {pattern});
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(capability::RuntimeAuthority::create(*resolved));

    EXPECT_TRUE(capability::window_pattern_matches("*", "anything"));
    EXPECT_TRUE(capability::window_pattern_matches("win-?", "win-2"));
    EXPECT_FALSE(capability::window_pattern_matches("win-?", "win-22"));
}

}  // namespace

/*
 * Builds the shared WebKit context and the views made from it, and serves the page's own URI
 * scheme from the asset provider. make_web_context keeps storage under the user's data and cache
 * folders and registers the page scheme as secure and CORS-enabled. It hands serve_request a heap
 * SchemeData that the context reads on every request. With automation on, each WebDriver session
 * is told the program's name and version and is given the main view when it asks. make_web_view
 * makes each view refuse navigation away from local pages and trims its right-click menu to
 * editing items, while page_url and is_local_page translate between configured addresses and the
 * scheme.
 */
#include "shell/gtk/web.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <vector>

#include "shell/gtk/glib_ptr.hpp"

namespace shell::gtk {

namespace {

// What serve_request reads for every request: the asset source, which may be empty so that every
// request is a 404, and the Content-Security-Policy value attached to every response.
struct SchemeData {
    std::shared_ptr<const AssetProvider> assets;
    std::string csp;
};

// Name and version reported to a WebDriver session, and the callback that yields the view the
// session drives; an empty callback gives the session no view.
struct AutomationData {
    std::string name, version;
    std::function<WebKitWebView*()> main_view;
};

// Every response carries its media type and the page's policy; a missing file is a 404.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* d = static_cast<SchemeData*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path from WebKit is served as the root, "/".
    std::optional<Asset> asset;
    if (d->assets) asset = d->assets->serve(path ? path : "/");
    // On a miss the body is the text "Not Found", sent below with status 404 and media type
    // text/plain.
    std::string body = asset ? std::move(asset->bytes) : std::string("Not Found");
    // The length is taken before the string moves to the heap, because the response needs it up
    // front.
    auto size = static_cast<gssize>(body.size());
    // The body moves to the heap so the GBytes can refer to it without a copy; the free function
    // deletes the string once the stream lets go of the bytes.
    auto* copy = new std::string(std::move(body));
    auto bytes = GBytesPtr(g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404,
                                          asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                asset ? asset->mime.c_str() : "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy header goes on every response, 404s included.
    soup_message_headers_append(headers, "Content-Security-Policy", d->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* d = static_cast<AutomationData*>(data);
    return d->main_view ? d->main_view() : nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* d = static_cast<AutomationData*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, d->name.c_str());
    // For example "2.5" matches two numbers and sets 2.5.0, while a version with no leading
    // number, such as "beta", matches none and leaves the session without a version.
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(d->version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
        webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The view is looked up only when the session asks for one, so a window made after the session
    // started can still be driven.
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), d);
}

// For example, base "/home/u/.local/share" and identifier "org.example.app" give
// "/home/u/.local/share/org.example.app/webview".
std::string user_dir(const char* base, const std::string& identifier) {
    GCharPtr p(g_build_filename(base, identifier.c_str(), "webview", nullptr));
    return p.get();
}

}  // namespace

WebKitWebContext* make_web_context(const Context& ctx, bool automation,
                                   std::function<WebKitWebView*()> main_view) {
    std::string data = user_dir(g_get_user_data_dir(), ctx.identifier);
    std::string cache = user_dir(g_get_user_cache_dir(), ctx.identifier);
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager.get());

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Pages from the scheme are treated as a secure context, and cross-origin requests to it
    // follow CORS rules rather than being refused outright.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    // The context lives as long as the process, and so does what its callbacks read.
    auto* scheme = new SchemeData{ctx.assets, served_csp(ctx)};
    webkit_web_context_register_uri_scheme(web, kPageScheme, serve_request, scheme, nullptr);

    if (automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        // main_view moves into the data the signal handler reads; without automation it is simply
        // dropped.
        auto* a = new AutomationData{ctx.product_name, ctx.version, std::move(main_view)};
        g_signal_connect(web, "automation-started", G_CALLBACK(automation_started), a);
    }
    return web;
}

namespace {

// The window only ever shows the embedded page: a navigation or a new window to anywhere else is
// refused (outside addresses go through the URL opener instead), so no outside page ever runs
// next to the bridge.
gboolean keep_to_local_page(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // New-window requests are refused even for local pages, and a navigation passes only to the
    // page scheme or about:blank; FALSE lets WebKit's default go ahead.
    bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (is_local_page(uri) || (uri && g_str_equal(uri, "about:blank")));
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

bool is_editing_item(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return true;
        default:
            return false;
    }
}

// The window is a program, not a browser: of WebKit's right-click menu only the editing items
// stay, and only over selected or editable text. Back, Forward, Stop and Reload would treat the
// page as a web site (and a reload starts it afresh). With nothing left no menu opens.
gboolean keep_editing_items(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                            WebKitHitTestResult* hit, gpointer) {
    bool text = webkit_hit_test_result_context_is_editable(hit) ||
                webkit_hit_test_result_context_is_selection(hit);
    // Items are collected first and removed afterwards, because removing items changes the list
    // being walked.
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (!text || !is_editing_item(item)) drop.push_back(item);
    }
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    // TRUE stops the menu from opening; with one or more items left, WebKit shows it.
    return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

WebKitWebView* make_web_view(WebKitWebContext* web, WebKitUserContentManager* content,
                             bool automation) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                              "user-content-manager", content,
                                              "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(keep_to_local_page), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(keep_editing_items), nullptr);
    return view;
}

std::string page_url(std::string_view configured) {
    if (configured.find("://") != std::string_view::npos) return std::string(configured);
    while (!configured.empty() && configured.front() == '/') configured.remove_prefix(1);
    return std::string(kPageScheme) + "://localhost/" + std::string(configured);
}

bool is_local_page(const char* uri) {
    if (!uri) return false;
    // The comparison ignores case, as URI schemes do; an address without a scheme parses to null
    // and gives false.
    GCharPtr scheme(g_uri_parse_scheme(uri));
    return scheme && g_ascii_strcasecmp(scheme.get(), kPageScheme) == 0;
}

}  // namespace shell::gtk

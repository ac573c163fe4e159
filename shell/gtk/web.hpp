// The web side of the windows: one web context with persistent storage and the page's own URI
// scheme, and the views made from it.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace shell::gtk {

inline constexpr const char* kPageScheme = "corvanta";

// The context every view shares. Storage lives under the user's data and cache folders for the
// program's identifier, so it survives restarts. `automation` lets WebDriver drive `main_view`
// (looked up when a session starts).
WebKitWebContext* make_web_context(const Context& ctx, bool automation,
                                   std::function<WebKitWebView*()> main_view);

WebKitWebView* make_web_view(WebKitWebContext* web, WebKitUserContentManager* content,
                             bool automation);

// The address a window's configured URL loads: relative URLs are served from our scheme.
std::string page_url(std::string_view configured);

// True for an address served from our scheme.
bool is_local_page(const char* uri);

}  // namespace shell::gtk

// The page's bridge: the script that defines window.__CORVANTA_SHELL__, the message handler that
// turns its calls into page calls, and the way native messages reach it.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace shell::gtk {

using PageCallFn = std::function<void(PageCall)>;
// Queues a message for the page, in order with the window's other messages (any thread); false
// when it was refused.
using PageSendFn = std::function<bool(const Json&)>;
// Told when the view commits a new document (a reload included), before that document runs.
using PageLoadFn = std::function<void()>;
// True when nothing waits for the page or is on its way to it (main thread): then a call's answer
// may overtake nothing by going back through its message's reply.
using PageIdleFn = std::function<bool()>;

// Injects the bridge into every page `view` loads and hands each call to `on_call` (main thread).
// The call's responder may settle from any thread; its answer goes through `send` when given.
void install_bridge(WebKitWebView* view, std::string label, PageCallFn on_call,
                    PageSendFn send = {}, PageLoadFn on_load = {}, PageIdleFn idle = {});

// Hands a batch of messages (each one serialised JSON) to the page's bridge, in order; main
// thread only. `done` (when given) runs once the page has taken the batch.
void deliver_to_page(WebKitWebView* view, const std::vector<std::string>& messages,
                     GAsyncReadyCallback done = nullptr, gpointer data = nullptr);

// The bridge's script text.
extern const char* const kBridgeScript;

}  // namespace shell::gtk

// A window's bridge messages on their way to its page: queued in an Outbox from any thread and
// delivered from the main thread in batches, one script call per batch and at most one batch a
// frame, so a flood of events neither fills memory nor keeps the window from its own work.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "shell/outbox.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

class PageQueue {
  public:
    // `view` finds the page's view on the main thread (null while there is none).
    explicit PageQueue(std::function<WebKitWebView*()> view) : view_(std::move(view)) {}
    PageQueue(const PageQueue&) = delete;
    // Any thread. False when the message was refused (past the bounds, or the loop has ended).
    bool send(const Json& message);

  private:
    void drain();  // main thread

    Outbox outbox_;
    std::function<WebKitWebView*()> view_;
    gint64 last_drain_us_ = 0;  // main thread
};

}  // namespace shell::gtk

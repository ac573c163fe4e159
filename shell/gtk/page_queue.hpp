// A window's bridge messages on their way to its page: queued in an Outbox from any thread and
// delivered from the main thread, one script call per batch. A message that finds nothing
// waiting goes at once (from another thread, at the main loop's next turn); what arrives while
// the main thread is busy, or while a few batches are still on their way to the page, waits and
// goes as the next batch. So a flood of events neither fills
// memory nor drowns the page in script calls, and a lone call's answer never waits.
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
    bool send(const Json& message, Delivery delivery = Delivery::Each);
    // Main thread: nothing waits and no batch is on its way to the page.
    bool idle() { return in_flight_ == 0 && outbox_.empty(); }

  private:
    void drain();  // main thread
    static void delivered(GObject* view, GAsyncResult* result, gpointer self);

    Outbox outbox_;
    std::function<WebKitWebView*()> view_;
    int in_flight_ = 0;  // main thread: batches that have not reached the page yet
};

}  // namespace shell::gtk

#include "shell/gtk/page_queue.hpp"

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

// Batches on their way to the page at once: a few keep calls made together flowing (the next
// batch need not wait for the page to take the last), and what arrives beyond them waits, so a
// flood never queues more than this many script calls in the page's process.
constexpr int kMaxInFlight = 4;

}  // namespace

bool PageQueue::send(const Json& message, Delivery delivery) {
    switch (outbox_.send(message.dump(-1, ' ', false, Json::error_handler_t::replace),
                         delivery == Delivery::Latest)) {
        case Outbox::Sent::Refused:
            return false;
        case Outbox::Sent::Queued:
            return true;
        case Outbox::Sent::ScheduleDrain:
            // Nothing was waiting. On the main thread (a call answered at once) it goes now,
            // without a turn of the loop; from elsewhere, at the loop's next turn.
            if (on_main_thread()) {
                drain();
                return true;
            }
            return post([this] { drain(); });
    }
    return false;
}

void PageQueue::drain() {
    // With the most batches on their way, what waits stays in the outbox (its drain stays
    // scheduled, so senders post nothing more) and goes when one of them has arrived.
    if (in_flight_ >= kMaxInFlight) return;
    auto messages = outbox_.take();
    WebKitWebView* view = view_();
    if (!view || messages.empty()) return;
    ++in_flight_;
    deliver_to_page(view, messages, &PageQueue::delivered, this);
}

void PageQueue::delivered(GObject* view, GAsyncResult* result, gpointer self) {
    // WebKit settles every call, also when the page went away or its process ended.
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    auto* queue = static_cast<PageQueue*>(self);
    --queue->in_flight_;
    queue->drain();
}

}  // namespace shell::gtk

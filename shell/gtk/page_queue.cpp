#include "shell/gtk/page_queue.hpp"

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

bool PageQueue::send(const Json& message, Delivery delivery) {
    switch (outbox_.send(message.dump(-1, ' ', false, Json::error_handler_t::replace),
                         delivery == Delivery::Latest)) {
        case Outbox::Sent::Refused:
            return false;
        case Outbox::Sent::Queued:
            return true;
        case Outbox::Sent::ScheduleDrain:
            return post([this] { drain(); });
    }
    return false;
}

void PageQueue::drain() {
    // While a batch is on its way, what waits stays in the outbox (its drain stays scheduled, so
    // senders post nothing more) and goes when that batch has arrived.
    if (in_flight_) return;
    auto messages = outbox_.take();
    WebKitWebView* view = view_();
    if (!view || messages.empty()) return;
    in_flight_ = true;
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
    queue->in_flight_ = false;
    queue->drain();
}

}  // namespace shell::gtk

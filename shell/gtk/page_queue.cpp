#include "shell/gtk/page_queue.hpp"

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

// One frame at 60 Hz: a single message still goes at once, a flood at most this often.
constexpr gint64 kDrainInterval_us = 16000;

}  // namespace

bool PageQueue::send(const Json& message) {
    switch (outbox_.send(message.dump(-1, ' ', false, Json::error_handler_t::replace))) {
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
    gint64 now = g_get_monotonic_time();
    gint64 wait = last_drain_us_ + kDrainInterval_us - now;
    if (last_drain_us_ != 0 && wait > 0) {
        // Too soon after the last batch: what arrives meanwhile joins this one.
        g_timeout_add(
            static_cast<guint>((wait + 999) / 1000),
            [](gpointer self) {
                static_cast<PageQueue*>(self)->drain();
                return G_SOURCE_REMOVE;
            },
            this);
        return;
    }
    last_drain_us_ = now;
    auto messages = outbox_.take();
    if (WebKitWebView* view = view_(); view && !messages.empty()) deliver_to_page(view, messages);
}

}  // namespace shell::gtk

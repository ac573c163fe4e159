#include "shell/gtk/bridge.hpp"

#include <atomic>
#include <utility>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/web.hpp"

namespace shell::gtk {

namespace {

// The bridge script posts to window.webkit.messageHandlers.corvanta.
constexpr const char* kHandlerName = "corvanta";

// Native messages travel as an argument of a fixed function body, never inside script text;
// one call carries a batch.
constexpr const char* kDeliverBody =
    "const shell = window.__CORVANTA_SHELL__;"
    "if (shell) for (const m of JSON.parse(messages)) shell.__deliver(m);";

struct BridgeData {
    std::string label;
    WebKitWebView* view;
    PageCallFn on_call;
    PageSendFn send;
    PageLoadFn on_load;
    PageIdleFn idle;
};

// WebKit serialises a reply value in its current script-message context whatever context the
// value was made in, and it replaces that context (a JavaScriptCore VM of its own) after ten idle
// seconds: a late reply made in the message's context mixes two VMs' heaps, and the process later
// dies in the allocator. So nothing of the message (its value, its context, its reply) outlives
// the handler. A call answered while its message is still being handled (on the main thread, with
// nothing else waiting for the page or on its way to it) is answered through the reply at once,
// which costs the page one message less; every other answer goes by the call's id, through the
// same queue as every other native message.
class PendingCall;
struct HandledMessage {
    const PendingCall* call;
    JSCValue* message;
    WebKitScriptMessageReply* reply;
    const PageIdleFn& idle;
};
// The message the main thread is handling right now, if any.
thread_local HandledMessage* t_handling = nullptr;

class PendingCall {
  public:
    PendingCall(WebKitWebView* view, PageSendFn send, Json id)
        : view_(view), send_(std::move(send)), id_(std::move(id)) {}
    // A call dropped without an answer is still settled, so the page never waits for ever.
    ~PendingCall() { answer(false, "no answer"); }
    PendingCall(const PendingCall&) = delete;

    // Any thread; the first answer counts.
    void answer(bool ok, Json value) {
        if (answered_.exchange(true)) return;
        Json message = Json::object();
        message["kind"] = "answer";
        message["id"] = id_;
        message["ok"] = ok;
        message["value"] = std::move(value);
        if (auto* h = t_handling; h && h->call == this && h->idle && h->idle()) {
            auto text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
            GObjectPtr<JSCValue> reply(
                jsc_value_new_string(jsc_value_get_context(h->message), text.c_str()));
            webkit_script_message_reply_return_value(h->reply, reply.get());
            return;
        }
        // In the window's queue an answer keeps its place after the channel messages sent before
        // it. Should the queue refuse it, it goes on its own: a call is never left unanswered.
        if (send_ && send_(message)) return;
        // Views live as long as the process; once the loop has ended nobody is left to answer.
        (void)on_main([view = view_, text = message.dump(-1, ' ', false,
                                                         Json::error_handler_t::replace)] {
            deliver_to_page(view, {text});
        });
    }

  private:
    WebKitWebView* view_;
    PageSendFn send_;
    Json id_;
    std::atomic<bool> answered_{false};
};


gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* b = static_cast<BridgeData*>(data);
    GCharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
    Json parsed = text ? Json::parse(text.get(), nullptr, false) : Json();
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string() ||
        !parsed.contains("id") || !parsed["id"].is_string()) {
        // An error message is plain text: no script value is made for it.
        webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
        return TRUE;
    }
    // Unless the call is answered while it is handled, WebKit settles the reply with `undefined`
    // as soon as this handler returns.
    PageCall call;
    call.window_label = b->label;
    call.local_origin = is_local_page(webkit_web_view_get_uri(b->view));
    call.command = parsed["cmd"].get<std::string>();
    call.args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
    // A call's id is the page load's token, a colon and the call's number.
    const auto& id = parsed["id"].get_ref<const std::string&>();
    call.load = id.substr(0, id.find(':'));
    auto pending = std::make_shared<PendingCall>(b->view, b->send, std::move(parsed["id"]));
    HandledMessage handling{pending.get(), message, reply, b->idle};
    call.responder = Responder([pending = std::move(pending)](bool ok, Json value) {
        pending->answer(ok, std::move(value));
    });
    // A nested loop run by a call may handle another message meanwhile: each restores the one
    // before it.
    HandledMessage* outer = std::exchange(t_handling, &handling);
    b->on_call(std::move(call));
    t_handling = outer;
    return TRUE;
}

// Commit, not the start of a load: until then the old document still runs and may still call,
// and a load that never commits leaves it in place.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* b = static_cast<BridgeData*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && b->on_load) b->on_load();
}

}  // namespace

void install_bridge(WebKitWebView* view, std::string label, PageCallFn on_call, PageSendFn send,
                    PageLoadFn on_load, PageIdleFn idle) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Lives as long as the view, which lives as long as the process.
    auto* b = new BridgeData{std::move(label), view, std::move(on_call), std::move(send),
                             std::move(on_load), std::move(idle)};
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), b);
    std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), b);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
}

void deliver_to_page(WebKitWebView* view, const std::vector<std::string>& messages,
                     GAsyncReadyCallback done, gpointer data) {
    std::string text = "[";
    for (auto& m : messages) {
        if (text.size() > 1) text += ',';
        text += m;
    }
    text += ']';
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "messages", g_variant_new_string(text.c_str()));
    // WebKit only reads the arguments and never sinks a floating reference: handed over floating,
    // every delivery (the messages' whole text) would stay in memory for good.
    Handle<GVariant, g_variant_unref> arguments(g_variant_ref_sink(g_variant_builder_end(&args)));
    webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1, arguments.get(),
                                                   nullptr, nullptr, nullptr, done, data);
}

}  // namespace shell::gtk

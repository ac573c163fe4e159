#include "shell/gtk/bridge.hpp"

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
};

// The pending reply of one call. It may be settled or dropped on any thread, but WebKit objects
// are touched on the main thread only.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
    ~PendingReply() {
        auto release = [reply = reply_, js = js_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        // Once the loop has ended the process is on its way out; nothing is left to release.
        (void)on_main(release);
    }
    PendingReply(const PendingReply&) = delete;

    // Main thread only.
    void send(bool ok, const Json& value) {
        Json envelope = Json::object();
        envelope["ok"] = ok;
        envelope["value"] = value;
        std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
        auto answer = adopt(jsc_value_new_string(js_, text.c_str()));
        webkit_script_message_reply_return_value(reply_, answer.get());
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
};

Responder responder_for(std::shared_ptr<PendingReply> pending) {
    return Responder([pending = std::move(pending)](bool ok, Json value) {
        (void)on_main([pending, ok, value = std::move(value)] { pending->send(ok, value); });
    });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* b = static_cast<BridgeData*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    GCharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
    Json parsed = text ? Json::parse(text.get(), nullptr, false) : Json();
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        pending->send(false, "invalid bridge message");
        return TRUE;
    }
    PageCall call;
    call.window_label = b->label;
    call.local_origin = is_local_page(webkit_web_view_get_uri(b->view));
    call.command = parsed["cmd"].get<std::string>();
    call.args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
    call.responder = responder_for(std::move(pending));
    b->on_call(std::move(call));
    return TRUE;
}

}  // namespace

void install_bridge(WebKitWebView* view, std::string label, PageCallFn on_call) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Lives as long as the view, which lives as long as the process.
    auto* b = new BridgeData{std::move(label), view, std::move(on_call)};
    std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), b);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
}

void deliver_to_page(WebKitWebView* view, const std::vector<std::string>& messages) {
    std::string text = "[";
    for (auto& m : messages) {
        if (text.size() > 1) text += ',';
        text += m;
    }
    text += ']';
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "messages", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk

/*
 * Routes the page's command calls and the platform's events into the handlers the app registered.
 * page_call is the command entry point: commands without the "plugin:" prefix reach the command
 * handler only from a local origin, while "plugin:name|command" calls need a grant from the
 * authority and are served here for event, window and app, or else by a registered plugin. The
 * event plugin keeps a listener list under mu_, which emit_filtered matches by event name and
 * target window and hands to the backend as channel messages. page_loaded bumps a per-window load
 * counter and drops that window's listeners. URLs that arrive before any listener are queued for
 * the first listener added.
 */
#include "shell/core.hpp"

#include <cstdlib>
#include <iostream>

namespace shell {

void AppCore::ready() {
    // With no setup function nothing runs and the process goes on.
    if (!setup) return;
    Result<void> r;
    // An exception from setup becomes an error result, so both kinds of failure end in the same
    // message and exit(1).
    try {
        r = setup(handle());
    } catch (const std::exception& e) {
        r = std::unexpected(std::string(e.what()));
    }
    if (!r) {
        std::cerr << "Failed to setup app: " << r.error() << std::endl;
        std::exit(1);
    }
}

void AppCore::menu_event(const std::string& id) {
    if (menu_handler) menu_handler(handle(), id);
}

void AppCore::window_event(const std::string& label, WindowEvent& ev) {
    // The handler gets ev by reference and runs first; ev.kind is read after it returns, and focus
    // or blur is passed to the listeners of that window with a null payload, ignoring delivery
    // errors.
    if (window_handler) window_handler(Window(shared_from_this(), label), ev);
    if (ev.kind == WindowEventKind::Focused || ev.kind == WindowEventKind::Blurred) {
        (void)emit_filtered(label, ev.kind == WindowEventKind::Focused ? "shell://focus" : "shell://blur",
                            nullptr);
    }
}

void AppCore::run_event(const RunEvent& ev) {
    if (run_handler) run_handler(handle(), ev);
}

void AppCore::add_open_urls_listener(OpenUrlsListener l) {
    // Queued URL batches are taken under the lock but handed over after it is released, so the
    // listener may call back into this object; the swap empties the queue, so only the first
    // listener added sees them.
    std::vector<std::vector<std::string>> early;
    {
        std::lock_guard lk(mu_);
        url_listeners_.push_back(l);
        early.swap(early_urls_);
    }
    // Links that started the program arrive before the setup step adds its listener.
    for (auto& urls : early) l(handle(), urls);
}

void AppCore::open_urls(std::vector<std::string> urls) {
    std::vector<OpenUrlsListener> ls;
    {
        std::lock_guard lk(mu_);
        // With no listener yet, the batch is queued as one entry; otherwise the listeners are
        // copied under the lock and called outside it.
        if (url_listeners_.empty()) {
            early_urls_.push_back(std::move(urls));
            return;
        }
        ls = url_listeners_;
    }
    for (auto& l : ls) l(handle(), urls);
}

Result<void> AppCore::emit_filtered(const std::optional<std::string>& label, std::string_view event,
                                    const Json& payload, Delivery delivery) {
    // The observer sees each emit before any filtering, with "*" when no window is named.
    if (emit_observer) emit_observer(label.value_or("*"), std::string(event), payload);
    std::vector<Listener> targets;
    {
        std::lock_guard lk(mu_);
        for (auto& l : listeners_) {
            // Matches are copied out so the backend's delivery runs outside mu_.
            if (l.event != event) continue;
            // An emit to one window reaches listeners registered for any target or for that window.
            if (label && l.target && *l.target != *label) continue;
            targets.push_back(l);
        }
    }
    bool ok = true;
    for (auto& l : targets) {
        // The message carries the listener's load token and channel id, and inside it the event
        // name, the listener id and the payload.
        Json m = Json::object();
        m["kind"] = "channel";
        m["load"] = l.load;
        m["id"] = l.channel;
        Json ev = Json::object();
        ev["event"] = std::string(event);
        ev["id"] = l.id;
        ev["payload"] = payload;
        m["payload"] = std::move(ev);
        // The call comes before "&& ok", so every listener is still tried after one delivery
        // fails.
        ok = backend->deliver(l.window_label, m, delivery) && ok;
    }
    if (!ok) return std::unexpected("the event could not be delivered to every listener");
    return {};
}

// An unseen label starts at 0, so its first committed document makes the count 1; the window's old
// listeners are then dropped.
void AppCore::page_loaded(std::string_view label) {
    std::lock_guard lk(mu_);
    auto it = loads_.find(label);
    // find accepts the string_view through the std::less<> comparator, but the new key must be
    // built as a std::string.
    if (it == loads_.end()) it = loads_.emplace(std::string(label), 0).first;
    ++it->second;
    std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == label; });
}

std::uint64_t AppCore::load_serial(std::string_view label) {
    std::lock_guard lk(mu_);
    auto it = loads_.find(label);
    // 0 means the window has not committed a document yet.
    return it == loads_.end() ? 0 : it->second;
}

namespace {

// The returned pointer points into args and is null for non-object args or a missing key.
const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    if (it == args.end()) return nullptr;
    return &*it;
}

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
    auto* v = member(args, key);
    // A member that is present but not a string is treated as missing.
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

void AppCore::page_call(PageCall call) {
    AppHandle h = handle();
    auto& r = call.responder;
    // The page's load token is paired with the window's load count as it stands when the call
    // arrives.
    PageLoad load{std::move(call.load), load_serial(call.window_label)};
    try {
        constexpr std::string_view prefix = "plugin:";
        // Commands without the prefix skip the authority check but need a local origin; an absent
        // handler, or one that returns false, gives not found.
        if (!call.command.starts_with(prefix)) {
            if (!call.local_origin) {
                r.reject(not_allowed_error(call.command));
                return;
            }
            Invoke inv{h, call.window_label, call.command, std::move(call.args), r, load};
            if (!command_handler || !command_handler(inv)) r.reject(not_found_error(call.command));
            return;
        }
        std::optional<Grant> grant;
        // Without an authority the grant stays empty, so every plugin command is refused.
        if (ctx.authority) grant = ctx.authority->check(call.command, call.window_label, call.local_origin);
        if (!grant) {
            r.reject(not_allowed_error(call.command));
            return;
        }
        // "plugin:event|listen" splits into plugin "event" and command "listen"; without a bar the
        // command is not found.
        auto rest = std::string_view(call.command).substr(prefix.size());
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) {
            r.reject(not_found_error(call.command));
            return;
        }
        std::string plugin(rest.substr(0, bar));
        PluginCall pc{h, call.window_label, std::string(rest.substr(bar + 1)), std::move(call.args),
                      *grant, r, load};

        if (plugin == "event") {
            const auto& cmd = pc.command;
            if (cmd == "listen") {
                auto event = string_arg(pc.args, "event");
                auto* handler = member(pc.args, "handler");
                std::optional<Channel> ch;
                // The channel is built before the checks, but an event error is reported before a
                // handler error.
                if (handler) ch = Channel::from_arg(Invoke{h, call.window_label, cmd, {}, r, load}, *handler);
                if (!event) return r.reject(arg_error(call.command, "event", "expected a string"));
                if (!ch) return r.reject(arg_error(call.command, "handler", "expected a channel"));
                std::optional<std::string> target;
                // A target of kind "Any", or one without a label, leaves the listener open to any
                // target; a kind other than "Any" with label "main" limits it to emits for "main".
                if (auto* t = member(pc.args, "target"); t && t->is_object()) {
                    auto kind = string_arg(*t, "kind");
                    auto label = string_arg(*t, "label");
                    if (kind && *kind != "Any" && label) target = *label;
                }
                std::uint32_t id;
                {
                    std::lock_guard lk(mu_);
                    // Listener ids start at 1 and increase; the page later gives the id back to
                    // unlisten.
                    id = next_listener_++;
                    listeners_.push_back(
                        {id, *event, call.window_label, target, ch->id(), load.token});
                }
                return r.resolve(id);
            }
            if (cmd == "unlisten") {
                auto* id = member(pc.args, "eventId");
                // eventId must be an unsigned JSON number; an id that matches nothing still
                // resolves with null.
                if (!id || !id->is_number_unsigned())
                    return r.reject(arg_error(call.command, "eventId", "expected a number"));
                auto want = id->get<std::uint32_t>();
                std::lock_guard lk(mu_);
                std::erase_if(listeners_, [&](const Listener& l) { return l.id == want; });
                r.resolve(nullptr);
                return;
            }
            if (cmd == "emit" || cmd == "emit_to") {
                auto event = string_arg(pc.args, "event");
                if (!event) return r.reject(arg_error(call.command, "event", "expected a string"));
                Json payload = nullptr;
                if (auto* p = member(pc.args, "payload")) payload = *p;
                std::optional<std::string> label;
                // emit never names a window; emit_to takes the label from a target object or a
                // target string, and if neither gives a string the label stays empty and the emit
                // is not narrowed.
                if (cmd == "emit_to") {
                    if (auto* t = member(pc.args, "target"); t && t->is_object())
                        label = string_arg(*t, "label");
                    else
                        label = string_arg(pc.args, "target");
                }
                auto e = emit_filtered(label, *event, payload);
                if (!e) return r.reject(e.error());
                return r.resolve(nullptr);
            }
            return r.reject(not_found_error(call.command));
        }
        if (plugin == "window") {
            // Without a label the command acts on the calling window.
            std::string label = string_arg(pc.args, "label").value_or(call.window_label);
            const auto& cmd = pc.command;
            Result<void> op;
            if (cmd == "start_dragging") {
                op = backend->window_op(label, WindowOp::StartDragging);
            } else if (cmd == "internal_toggle_maximize") {
                op = backend->window_op(label, WindowOp::ToggleMaximize);
            } else {
                // Any other window command is treated as a query and answered by the backend.
                auto q = backend->window_query(label, cmd);
                if (!q) return r.reject(q.error());
                return r.resolve(std::move(*q));
            }
            if (!op) return r.reject(op.error());
            return r.resolve(nullptr);
        }
        if (plugin == "app") {
            const auto& cmd = pc.command;
            if (cmd == "version") return r.resolve(ctx.package.version);
            if (cmd == "name") return r.resolve(ctx.package.name);
            if (cmd == "identifier") return r.resolve(ctx.identifier);
            if (cmd == "shell_version") return r.resolve("1.0.0");
            return r.reject("command " + call.command + " is not supported here");
        }
        // Only the first plugin with that name and a handler is tried; if it returns false the
        // search stops and the command is reported not found.
        for (auto& p : plugins) {
            if (p.name != plugin || !p.handle) continue;
            if (p.handle(pc)) return;
            break;
        }
        r.reject(not_found_error(call.command));
    } catch (const std::exception& e) {
        r.reject(std::string(e.what()));
    }
}

}  // namespace shell

/*
 * Turns each page call into one of the program's commands. match_command maps the name, then
 * dispatch_command checks that the arguments form an object and reads each key through Args.
 * Commands backed by the engine or by sign-in run as spawned tasks that settle the call's
 * responder when they finish or throw. The remaining commands answer before dispatch_command
 * returns. A bad argument rejects the call, and the command does not run.
 */
#include "dispatch.hpp"

#include "auth.hpp"
#include "connect.hpp"
#include "links.hpp"
#include "mac_settings.hpp"
#include "rt/rt.hpp"
#include "tray/model.hpp"
#include "urls.hpp"

namespace cdl = corvanta_dudo_lib;
using shell::Json;
template <class T>
using Result = shell::Result<T>;

// Switching on the length means each name is compared with at most two candidates. For example,
// "launch_tool" has 11 bytes, fails the "update_tray" test and matches the next one. A length with
// no case, such as 13, gives nullopt with no byte compare at all.
std::optional<CommandName> match_command(std::string_view n) {
    using C = CommandName;
    switch (n.size()) {
        case 7:
            if (n == "sign_in") return C::sign_in;
            if (n == "api_get") return C::api_get;
            break;
        case 8:
            if (n == "sign_out") return C::sign_out;
            break;
        case 9:
            if (n == "set_agent") return C::set_agent;
            break;
        case 10:
            if (n == "app_config") return C::app_config;
            break;
        case 11:
            if (n == "update_tray") return C::update_tray;
            if (n == "launch_tool") return C::launch_tool;
            break;
        case 12:
            if (n == "detect_tools") return C::detect_tools;
            break;
        case 14:
            if (n == "cancel_sign_in") return C::cancel_sign_in;
            break;
        case 15:
            if (n == "restore_session") return C::restore_session;
            if (n == "set_desktop_app") return C::set_desktop_app;
            break;
        case 16:
            if (n == "menu_bar_visible") return C::menu_bar_visible;
            break;
        case 17:
            if (n == "take_pending_dudo") return C::take_pending_dudo;
            break;
        case 20:
            if (n == "set_menu_bar_visible") return C::set_menu_bar_visible;
            break;
        default:
            break;
    }
    return std::nullopt;
}

namespace {

// Reads the JSON arguments of one call; every failure is the shell's argument error naming the
// command and the key.
struct Args {
    // Borrows the call, so an Args must not outlive the Invoke it reads.
    const shell::Invoke& call;

    // A non-object args value finds no key, so every reader would report the key as missing rather
    // than fail here.
    const Json* find(std::string_view key) const {
        if (!call.args.is_object()) return nullptr;
        auto it = call.args.find(std::string(key));
        return it == call.args.end() ? nullptr : &*it;
    }
    std::string missing(std::string_view key) const {
        return shell::arg_error(call.name, key, "missing required key " + std::string(key));
    }
    std::string wrong(std::string_view key, std::string_view expected) const {
        return shell::arg_error(call.name, key, "invalid type, expected " + std::string(expected));
    }
    // Null counts as missing, so {"path": null} and {} give the same missing-key error. A number
    // gives the invalid-type error instead.
    Result<std::string> text(std::string_view key) const {
        auto* v = find(key);
        if (!v || v->is_null()) return std::unexpected(missing(key));
        if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
        return v->get<std::string>();
    }
    Result<bool> boolean(std::string_view key) const {
        auto* v = find(key);
        if (!v || v->is_null()) return std::unexpected(missing(key));
        if (!v->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
        return v->get<bool>();
    }
    // Absent or null: not given.
    Result<std::optional<bool>> optional_boolean(std::string_view key) const {
        // Only a present value that is not a boolean fails; for example, "restart": "yes" gives an
        // invalid-type error.
        auto* v = find(key);
        if (!v || v->is_null()) return std::optional<bool>{};
        if (!v->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
        return std::optional<bool>(v->get<bool>());
    }
    // shell::Channel::from_arg interprets the value together with the call, and any value it
    // refuses is reported as the wrong type.
    Result<shell::Channel> channel(std::string_view key) const {
        auto* v = find(key);
        if (!v || v->is_null()) return std::unexpected(missing(key));
        auto ch = shell::Channel::from_arg(call, *v);
        if (!ch) return std::unexpected(wrong(key, "a channel"));
        return *ch;
    }
    // Only an absent summary is missing: a null one is the reader's to refuse, as any other
    // value that is not a summary.
    Result<TraySummary> summary(std::string_view key) const {
        auto* v = find(key);
        if (!v) return std::unexpected(missing(key));
        auto s = tray::read_summary(*v);
        // The reader's own error text becomes the detail of the argument error for this key.
        if (!s) return std::unexpected(shell::arg_error(call.name, key, s.error()));
        return *s;
    }
};

// A value resolves the responder and an error text rejects it.
void settle(const shell::Responder& r, const Result<Json>& res) {
    if (res)
        r.resolve(*res);
    else
        r.reject(res.error());
}

// Takes the responder by value so it outlives the dispatcher's frame. An exception escaping the
// body, such as the system_error that engine reads throw on an aborted operation, rejects the call
// with its what() text instead of leaving it unanswered.
rt::Task<void> settle_when_done(shell::Responder r, rt::Task<Result<Json>> body) {
    try {
        settle(r, co_await std::move(body));
    } catch (const std::exception& e) {
        r.reject(std::string(e.what()));
    }
}

// Engine-backed bodies run as tasks on the runtime; the dispatcher keeps no handle of them.
void run_async(const shell::Invoke& call, rt::Task<Result<Json>> body) {
    // The lambda is mutable so it can move the body it owns into settle_when_done. The responder
    // is captured as a copy of the call's.
    rt::spawn([r = call.responder, b = std::move(body)]() mutable {
        return settle_when_done(r, std::move(b));
    });
}

// Returns true after rejecting with the result's error, so each case can stop at its first bad
// argument with `if (reject_if_error(...)) break;`.
template <class T>
bool reject_if_error(const shell::Invoke& call, const Result<T>& r) {
    if (r) return false;
    call.responder.reject(r.error());
    return true;
}

}  // namespace

// An unknown name returns false without touching the responder.
bool dispatch_command(shell::Invoke& call) {
    auto name = match_command(call.name);
    if (!name) return false;
    const auto& r = call.responder;
    // Checked once for every matched command, so even commands that read no keys, such as
    // detect_tools, refuse an array or a string here.
    if (!call.args.is_object()) {
        r.reject("invalid args for command `" + call.name + "`: expected an object");
        return true;
    }
    Args a{call};
    const auto& app = call.app;
    using C = CommandName;
    switch (*name) {
        case C::sign_in: {
            auto ch = a.channel("onPending");
            if (reject_if_error(call, ch)) break;
            run_async(call, auth::sign_in(app, *ch));
            break;
        }
        case C::restore_session:
            run_async(call, auth::restore_session(app));
            break;
        case C::sign_out:
            run_async(call, auth::sign_out(app));
            break;
        case C::api_get: {
            auto path = a.text("path");
            if (reject_if_error(call, path)) break;
            run_async(call, auth::api_get(app, *path));
            break;
        }
        case C::set_agent: {
            // Keys are read in order, so when both id and on are bad the rejection names id.
            auto id = a.text("id");
            if (reject_if_error(call, id)) break;
            auto on = a.boolean("on");
            if (reject_if_error(call, on)) break;
            run_async(call, cdl::connect::set_agent(*id, *on));
            break;
        }
        case C::set_desktop_app: {
            auto id = a.text("id");
            if (reject_if_error(call, id)) break;
            auto on = a.boolean("on");
            if (reject_if_error(call, on)) break;
            // An absent or null restart passes an empty optional on, and set_desktop_app then adds
            // no --restart.
            auto restart = a.optional_boolean("restart");
            if (reject_if_error(call, restart)) break;
            run_async(call, cdl::connect::set_desktop_app(*id, *on, *restart));
            break;
        }
        case C::detect_tools:
            run_async(call, cdl::connect::detect_tools());
            break;
        case C::launch_tool: {
            auto tool = a.text("tool");
            if (reject_if_error(call, tool)) break;
            // launch_tool yields no value, so this coroutine turns its success into a JSON null
            // and passes its error text through. The id is a parameter, so it lives in the
            // coroutine frame after this case ends.
            run_async(call, [](std::string id) -> rt::Task<Result<Json>> {
                auto res = co_await cdl::connect::launch_tool(std::move(id));
                if (!res) co_return std::unexpected(res.error());
                co_return Json(nullptr);
            }(*tool));
            break;
        }
        case C::cancel_sign_in:
            // Answered at once with null, whatever the auth state held.
            app.state<AuthState>().cancel_sign_in();
            r.resolve(nullptr);
            break;
        case C::app_config: {
            // The page receives an object with one key, webUrl, holding the program's base web
            // URL.
            Json c = Json::object();
            c["webUrl"] = web_url();
            r.resolve(std::move(c));
            break;
        }
        case C::update_tray: {
            auto s = a.summary("summary");
            if (reject_if_error(call, s)) break;
            // The summary is moved into update_tray, and the call resolves null right after it
            // returns.
            update_tray(app, std::move(*s));
            r.resolve(nullptr);
            break;
        }
        case C::menu_bar_visible:
            r.resolve(mac_settings::menu_bar_visible(app));
            break;
        case C::set_menu_bar_visible: {
            auto visible = a.boolean("visible");
            if (reject_if_error(call, visible)) break;
            // The setter's error text reaches the page unchanged.
            auto res = mac_settings::set_menu_bar_visible(app, *visible);
            if (res)
                r.resolve(nullptr);
            else
                r.reject(res.error());
            break;
        }
        case C::take_pending_dudo: {
            auto id = links::take_pending_dudo(app.state<PendingDudo>());
            // Having no pending id resolves null rather than rejecting.
            if (id)
                r.resolve(*id);
            else
                r.resolve(nullptr);
            break;
        }
    }
    // True for every matched name, including calls rejected for bad arguments.
    return true;
}

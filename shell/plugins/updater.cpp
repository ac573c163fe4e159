// The self-update plugin: "check" fetches the manifest and answers a newer update (or null), or
// fails with why when this copy does not update itself;
// "download_and_install" downloads it with progress on a channel, verifies its signature and
// swaps the program's folder. The work runs off the main thread; one install at a time.
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/own_file.hpp"
#include "shell/shell.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/update.hpp"

namespace shell {

namespace {

namespace fs = std::filesystem;

struct UpdaterState {
    std::mutex mu;
    updater::Source source;
    std::string version;
    fs::path program_dir;
    std::map<std::uint32_t, updater::Update> found;
    std::uint32_t next_rid = 1;
    bool installing = false;
    bool said_not_updatable = false;
};

fs::path running_program_dir() {
    // Resolved at start: an installed update replaces the folder behind this path.
    const auto& own = own_file();
    return own ? fs::path(*own).parent_path() : fs::path();
}

Json describe(std::uint32_t rid, const updater::Update& u) {
    Json j = Json::object();
    j["rid"] = rid;
    j["currentVersion"] = u.current_version;
    j["version"] = u.version;
    j["date"] = u.date.empty() ? Json(nullptr) : Json(u.date);
    j["body"] = u.notes.empty() ? Json(nullptr) : Json(u.notes);
    j["rawJson"] = u.raw;
    return j;
}

// A coroutine's parameters live in its frame (a lambda's captures would not).
rt::Task<void> check_task(std::shared_ptr<UpdaterState> st, fs::path dir, std::string endpoint,
                          std::string version, std::chrono::milliseconds timeout,
                          Responder responder) {
    // A copy this user cannot replace (a system package) is its package manager's, and a folder
    // holding more than the program is never swapped: the check fails with why, so the settings
    // page never says "Up to date" for a copy that does not update.
    if (auto ok = updater::updatable(dir); !ok) {
        bool say = false;
        {
            std::lock_guard lk(st->mu);
            say = !std::exchange(st->said_not_updatable, true);
        }
        if (say) std::cerr << "updates: " << ok.error().detail << std::endl;
        responder.reject(ok.error().text);
        co_return;
    }
    // Whatever happens, the page's call is answered.
    std::optional<rt::Result<std::optional<updater::Update>>> r;
    std::string thrown;
    try {
        r = co_await rt::timeout(updater::check(endpoint, version), timeout);
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    if (!thrown.empty()) {
        responder.reject("the update check failed: " + thrown);
        co_return;
    }
    if (!r) {
        responder.reject("the update check timed out");
        co_return;
    }
    if (!*r) {
        responder.reject((*r).error());
        co_return;
    }
    if (!**r) {
        responder.resolve(nullptr);
        co_return;
    }
    std::uint32_t rid;
    Json answer;
    {
        std::lock_guard lk(st->mu);
        rid = st->next_rid++;
        answer = describe(rid, ***r);
        st->found[rid] = std::move(***r);
    }
    responder.resolve(std::move(answer));
}

void check(const std::shared_ptr<UpdaterState>& st, PluginCall& c) {
    auto timeout = std::chrono::milliseconds(30000);
    if (auto it = c.args.find("timeout"); it != c.args.end() && it->is_number_unsigned())
        timeout = std::chrono::milliseconds(it->get<std::uint64_t>());
    std::string endpoint, version;
    fs::path dir;
    {
        std::lock_guard lk(st->mu);
        endpoint = st->source.endpoint;
        version = st->version;
        dir = st->program_dir;
    }
    auto responder = c.responder;
    rt::spawn([=] { return check_task(st, dir, endpoint, version, timeout, responder); });
}

void download_and_install(const std::shared_ptr<UpdaterState>& st, PluginCall& c) {
    std::optional<Channel> channel;
    if (auto it = c.args.find("onEvent"); it != c.args.end())
        channel = Channel::from_arg(Invoke{c.app, c.window_label, c.command, {}, c.responder, c.load}, *it);
    auto rid = c.args.find("rid");
    if (rid == c.args.end() || !rid->is_number_unsigned())
        return c.responder.reject(
            arg_error("plugin:updater|download_and_install", "rid", "expected a number"));
    updater::Update update;
    std::string pubkey;
    fs::path dir;
    {
        std::lock_guard lk(st->mu);
        auto it = st->found.find(rid->get<std::uint32_t>());
        if (it == st->found.end()) return c.responder.reject("no such update");
        if (st->installing) return c.responder.reject("an update is already being installed");
        st->installing = true;
        update = it->second;
        pubkey = st->source.pubkey;
        dir = st->program_dir;
    }
    auto responder = c.responder;
    std::thread([st, update, pubkey, dir, channel, responder] {
        auto send = [&](Json m) {
            if (channel) (void)channel->send(m);
        };
        updater::Progress progress;
        progress.started = [&](std::optional<std::uint64_t> length) {
            Json data = Json::object();
            if (length) data["contentLength"] = *length;
            send(Json{{"event", "Started"}, {"data", data}});
        };
        progress.chunk = [&](std::size_t n) {
            send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
        };
        rt::Result<void> r;
        try {
            r = updater::download_and_install(update, pubkey, dir, progress);
        } catch (const std::exception& e) {
            r = std::unexpected(std::string("the update failed: ") + e.what());
        }
        {
            std::lock_guard lk(st->mu);
            st->installing = false;
        }
        if (!r) {
            std::cerr << "updates: " << r.error() << std::endl;
            responder.reject(r.error());
            return;
        }
        send(Json{{"event", "Finished"}});
        responder.resolve(nullptr);
    }).detach();
}

}  // namespace

Plugin updater_plugin() {
    auto st = std::make_shared<UpdaterState>();
    Plugin p;
    p.name = "updater";
    p.init = [st](const AppHandle& app, const Json& config) -> Result<void> {
        std::lock_guard lk(st->mu);
        st->source = updater::source_from(config);
        st->version = app.context().package.version;
        st->program_dir = running_program_dir();
        // What an interrupted install left (up to the whole program) goes now, off the main
        // thread.
        if (!st->program_dir.empty())
            std::thread([dir = st->program_dir] { updater::clear_leftovers(dir); }).detach();
        return {};
    };
    p.handle = [st](PluginCall& c) {
        if (c.command == "check") {
            check(st, c);
            return true;
        }
        if (c.command == "download_and_install") {
            download_and_install(st, c);
            return true;
        }
        if (c.command == "download" || c.command == "install") {
            // The page installs in one step; a download kept for later is not offered.
            c.responder.reject("use download_and_install");
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace shell

#include "events/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace events::keyring {

namespace {

namespace asio = rt::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Lookup)>;

// GLib would start a bus of its own through dbus-launch when it finds none, which can take long
// or hang; without an address there is simply no keyring.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A private main context made the thread's default for the calls below: their answers are
// dispatched here, never to the window's loop, so neither can wait on the other.
class Loop {
  public:
    Loop() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~Loop() {
        // GDBus frees what a proxy's signal subscriptions hold from an idle in this context.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    Loop(const Loop&) = delete;

    // Starts an operation (given the callback and its data) and runs the loop until it completes.
    template <class Start>
    GAsyncResult* wait(Start start) {
        GAsyncResult* result = nullptr;
        start(&Loop::on_ready, &result);
        while (!result) g_main_context_iteration(ctx_, TRUE);
        return result;
    }

  private:
    static void on_ready(GObject*, GAsyncResult* result, gpointer slot) {
        *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
    }
    GMainContext* ctx_;
};

Lookup failure(GError* error) {
    if (!error) return {Lookup::Failed, "unknown failure"};
    g_dbus_error_strip_remote_error(error);
    Lookup out{Lookup::Failed, error->message};
    g_error_free(error);
    return out;
}

// The search never asks to unlock: a locked item is reported as such, and no prompt appears.
Lookup lookup_blocking(const std::string& service, GCancellable* cancel) {
    if (!session_bus_known()) return {Lookup::Failed, "no session bus"};
    Loop loop;
    GError* error = nullptr;
    GAsyncResult* r = loop.wait([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, cb,
                            data);
    });
    SecretService* secrets = secret_service_open_finish(r, &error);
    g_object_unref(r);
    if (!secrets) return failure(error);

    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>("device-key"));
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    r = loop.wait([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(secrets, nullptr, attrs, flags, cancel, cb, data);
    });
    g_hash_table_unref(attrs);
    GList* items = secret_service_search_finish(secrets, r, &error);
    g_object_unref(r);
    g_object_unref(secrets);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return failure(error);
    }

    Lookup out{Lookup::NoItem, {}};
    for (GList* l = items; l && out.kind != Lookup::Found; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) {
            out.kind = Lookup::Locked;
            continue;
        }
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize size = 0;
            const gchar* bytes = secret_value_get(value, &size);
            out = {Lookup::Found, std::string(bytes, size)};
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

rt::Task<Lookup> receive(std::shared_ptr<Channel> channel) {
    co_return co_await channel->async_receive(asio::use_awaitable);
}

struct CancelOnExit {
    GCancellable* cancel;
    ~CancelOnExit() {
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
    }
};

}  // namespace

rt::Task<std::optional<Lookup>> lookup(std::string service, rt::Clock::duration limit) {
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    GCancellable* cancel = g_cancellable_new();
    // Whichever way this coroutine ends (answer, time-out, abort), the call is cancelled.
    CancelOnExit guard{G_CANCELLABLE(g_object_ref(cancel))};
    try {
        std::thread([channel, service = std::move(service), cancel] {
            Lookup out = lookup_blocking(service, cancel);
            g_object_unref(cancel);
            channel->try_send(boost::system::error_code(), std::move(out));
        }).detach();
    } catch (const std::system_error& e) {
        g_object_unref(cancel);
        co_return Lookup{Lookup::Failed, e.what()};
    }
    co_return co_await rt::timeout(receive(channel), limit);
}

}  // namespace events::keyring

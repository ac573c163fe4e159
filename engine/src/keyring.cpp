/*
 * Keeps the device key in the Secret Service through libsecret's asynchronous calls. Each call is
 * made blocking by a Call, which owns a private main context, a cancellable and a deadline timer.
 * Items are found by two string attributes, the service name and a fixed account, and not by
 * schema name. store writes through the password API; lookup and remove first call open and
 * search, then check each item's locked state before reading or deleting it. Failures become the
 * header's three codes, and the library's message goes to standard error; store alone returns the
 * message itself.
 */
#include "engine/src/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace engine::keyring {

namespace {

using std::chrono::milliseconds;

// The service attribute used when the environment gives no usable name.
constexpr std::string_view default_service = "corvantalink";
// A fixed account attribute; together with the service name it identifies the item.
constexpr const char* account = "device-key";
// The label shown for the item in keyring tools.
constexpr const char* label = "Corvanta Dudo device key";
// Reads give up quickly; a store may wait for the user to answer an unlock prompt.
constexpr milliseconds read_limit{5000};
// One minute, long enough for the user to answer an unlock or create prompt.
constexpr milliseconds store_limit{60000};

// No "xdg:schema" attribute: the item is matched, and replaced, by its service and account only.
const SecretSchema* schema() {
    // The final entry, with a null name, ends the attribute list as libsecret requires.
    static const SecretSchema s = {"ai.corvanta.dudo.DeviceKey",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &s;
}

// Tests shorten every deadline with CORVANTALINK_KEYCHAIN_TIMEOUT_MS.
milliseconds limit(milliseconds fallback) {
    if (const char* v = std::getenv("CORVANTALINK_KEYCHAIN_TIMEOUT_MS")) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        // The value replaces both the read and the store deadline, capped at ten minutes. "250"
        // gives 250 ms, "9999999" gives 600000 ms, and "0" or "abc" keep the fallback.
        if (end != v && *end == '\0' && ms > 0) return milliseconds(std::min(ms, 600000L));
    }
    return fallback;
}

// GLib would otherwise start a bus of its own through dbus-launch when it finds none, which can
// take long or hang; without an address there is simply no keyring.
bool session_bus_known() {
    // A set bus address is accepted without further checks.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    // Otherwise, the per-user bus socket, $XDG_RUNTIME_DIR/bus, must exist and be a socket.
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool white_space(gunichar c) {
    // These are exactly the code points of the Unicode White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Valid UTF-8 without Unicode white space at either end.
std::string trim(std::string_view s) {
    // Expects valid UTF-8, because g_utf8_get_char does not check its input; callers validate
    // first.
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end && white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // `last` ends just after the last character that is not white space. Input that is all white
    // space gives an empty string, and "  ab" followed by U+00A0 gives "ab".
    const char* last = begin;
    for (const char* p = begin; p < end; p = g_utf8_next_char(p))
        if (!white_space(g_utf8_get_char(p))) last = g_utf8_next_char(p);
    return std::string(begin, last);
}

// A secret as the key it holds: white space at its ends removed when it is text.
std::string key_text(SecretValue* value) {
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // The secret is copied by its size, so it needs no terminating null and any embedded nulls are
    // kept.
    std::string text(bytes, size);
    // Bytes that are not valid UTF-8 are returned untouched, without trimming.
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? trim(text)
                                                                                   : text;
}

// `code` is one of the header's codes; `message` is the text for standard error.
struct Failure {
    std::string_view code;
    std::string message;
};

using ErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

// One keyring operation: a private main context (so nothing here depends on another loop), a
// cancellable and a deadline timer that cancels it.
class Call {
  public:
    explicit Call(milliseconds deadline)
        : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
        // As the thread default, this context receives the callbacks of every asynchronous call
        // started while the Call lives, and only this Call's loop runs them.
        g_main_context_push_thread_default(ctx_);
        timer_ = g_timeout_source_new(static_cast<guint>(deadline.count()));
        g_source_set_callback(timer_, &Call::on_deadline, this, nullptr);
        g_source_attach(timer_, ctx_);
    }
    ~Call() {
        // The timer is destroyed first, so on_deadline can never run with a dangling `this`.
        g_source_destroy(timer_);
        g_source_unref(timer_);
        // GDBus frees what a proxy's signal subscriptions hold from an idle in this context.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        // The context is popped in reverse order of the push, before it is released.
        g_main_context_pop_thread_default(ctx_);
        g_object_unref(cancel_);
        g_main_context_unref(ctx_);
    }
    // A copy would free the same context, cancellable and timer a second time.
    Call(const Call&) = delete;

    GCancellable* cancellable() const { return cancel_; }

    // Starts an operation (given the callback and its data) and runs the loop until it completes.
    template <class Start>
    GAsyncResult* wait(Start start) {
        GAsyncResult* result = nullptr;
        // The callback writes into `result`, which lives in this frame until the loop below sees
        // it.
        start(&Call::on_ready, &result);
        while (!result) g_main_context_iteration(ctx_, TRUE);
        // The caller owns one reference and must unref it. A deadline cancellation makes the
        // operation finish with an error, so the loop still ends.
        return result;
    }

    Failure failure(GError* error) const {
        // A timeout outranks the error that its own cancellation produced.
        if (timed_out_) return {timeout_code, "no answer in time"};
        if (!error) return {unavailable_code, "unknown failure"};
        // Drops the D-Bus error name prefix from the message.
        g_dbus_error_strip_remote_error(error);
        return {unavailable_code, error->message};
    }

  private:
    // Takes a reference so the result outlives the library's callback.
    static void on_ready(GObject*, GAsyncResult* result, gpointer slot) {
        *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
    }
    static gboolean on_deadline(gpointer self) {
        auto* call = static_cast<Call*>(self);
        call->timed_out_ = true;
        g_cancellable_cancel(call->cancel_);
        // Removing the source makes the deadline fire at most once.
        return G_SOURCE_REMOVE;
    }

    GMainContext* ctx_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    bool timed_out_ = false;
};

// The table borrows `service`.
GHashTable* attributes(const std::string& service) {
    // No free functions are given, so keys and values are borrowed. `service` must therefore
    // outlive the table, as the callers' local names do until after the unref.
    GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(account));
    return a;
}

struct Items {
    GList* list = nullptr;
    // Frees the list and drops each item's reference when the scope ends, on every return path.
    ~Items() { g_list_free_full(list, g_object_unref); }
};

// Every item under our service and account, locked ones included; secrets of unlocked ones loaded.
std::expected<SecretService*, Failure> open(Call& call) {
    // Checked before anything touches D-Bus, so a missing bus fails at once.
    if (!session_bus_known()) return std::unexpected(Failure{unavailable_code, "no session bus"});
    GAsyncResult* r = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                            call.cancellable(), cb, data);
    });
    GError* error = nullptr;
    // On success the caller owns the returned service and must unref it, as lookup and remove do
    // on each path.
    SecretService* service = secret_service_open_finish(r, &error);
    g_object_unref(r);
    ErrorPtr owned(error, g_error_free);
    if (!service) return std::unexpected(call.failure(error));
    return service;
}

std::expected<void, Failure> search(Call& call, SecretService* service, bool secrets, Items& out) {
    std::string name = service_name();
    GHashTable* attrs = attributes(name);
    // SECRET_SEARCH_ALL returns every matching item rather than only the first. Loading secrets
    // never unlocks, so locked items come back without one.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GAsyncResult* r = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(service, nullptr, attrs, flags, call.cancellable(), cb, data);
    });
    g_hash_table_unref(attrs);
    GError* error = nullptr;
    out.list = secret_service_search_finish(service, r, &error);
    g_object_unref(r);
    ErrorPtr owned(error, g_error_free);
    // The error alone decides failure, because an empty list is a valid result meaning no items.
    if (error) return std::unexpected(call.failure(error));
    return {};
}

void report(const Failure& f) {
    std::cerr << "corvantalink-engine: keyring: " << f.message << '\n';
}

}  // namespace

std::string service_name() {
    const char* v = std::getenv("CORVANTALINK_KEYCHAIN_SERVICE");
    // A value that is not UTF-8 is ignored rather than trimmed.
    if (v && g_utf8_validate(v, -1, nullptr)) {
        std::string name = trim(v);
        if (!name.empty()) return name;
    }
    return std::string(default_service);
}

Result<void> store(std::string_view key) {
    // Repeats open's check, because store does not go through open.
    if (!session_bus_known()) return std::unexpected("no session bus");
    Call call(limit(store_limit));
    std::string name = service_name();
    GHashTable* attrs = attributes(name);
    std::string password(key);
    GAsyncResult* r = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
        // Storing with the same attributes replaces an existing item, so signing in again
        // overwrites the old key instead of adding a second one.
        secret_password_storev(schema(), attrs, SECRET_COLLECTION_DEFAULT, label, password.c_str(),
                               call.cancellable(), cb, data);
    });
    g_hash_table_unref(attrs);
    GError* error = nullptr;
    bool stored = secret_password_store_finish(r, &error);
    g_object_unref(r);
    ErrorPtr owned(error, g_error_free);
    // Returns the readable message, not a code, unlike lookup and remove.
    if (!stored) return std::unexpected(call.failure(error).message);
    return {};
}

// Takes the key of the first unlocked item that has a secret and skips locked items. With no key
// but some locked item, the result is "keychain_locked"; with no items at all, it is an empty
// optional, which is not an error.
Result<std::optional<std::string>> lookup() {
    Call call(limit(read_limit));
    auto service = open(call);
    if (!service) {
        report(service.error());
        return std::unexpected(std::string(service.error().code));
    }
    Items items;
    auto found = search(call, *service, true, items);
    if (!found) {
        // The service is released on this path too, since open handed its reference over.
        g_object_unref(*service);
        report(found.error());
        return std::unexpected(std::string(found.error().code));
    }
    bool locked = false;
    std::optional<std::string> key;
    for (GList* l = items.list; l && !key; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        // An unlocked item whose secret did not load is skipped.
        if (!value) continue;
        key = key_text(value);
        secret_value_unref(value);
    }
    g_object_unref(*service);
    if (key) return key;
    if (locked) return std::unexpected(std::string(locked_code));
    return std::optional<std::string>();
}

// Secrets are loaded only when `only_key` has to be compared.
Result<void> remove(std::optional<std::string_view> only_key) {
    Call call(limit(read_limit));
    auto service = open(call);
    if (!service) {
        report(service.error());
        return std::unexpected(std::string(service.error().code));
    }
    Items items;
    auto found = search(call, *service, only_key.has_value(), items);
    std::optional<Failure> failure;
    if (!found) failure = found.error();
    // The loop stops at the first failure: a failed search, a locked item or a failed delete.
    // Items deleted before that stay deleted.
    for (GList* l = items.list; l && !failure; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        // Deleting a locked item would ask for the keyring's password; it stays.
        if (secret_item_get_locked(item)) {
            failure = Failure{locked_code, "the keyring is locked; the old key stays in it"};
            continue;
        }
        if (only_key) {
            SecretValue* value = secret_item_get_secret(item);
            // An item whose secret did not load never counts as the same key, so it stays.
            bool same = value && key_text(value) == *only_key;
            if (value) secret_value_unref(value);
            if (!same) continue;
        }
        GAsyncResult* r = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
            secret_item_delete(item, call.cancellable(), cb, data);
        });
        GError* error = nullptr;
        bool deleted = secret_item_delete_finish(item, r, &error);
        g_object_unref(r);
        ErrorPtr owned(error, g_error_free);
        if (!deleted) failure = call.failure(error);
    }
    g_object_unref(*service);
    // Finding no matching items is success, since nothing needed deleting.
    if (failure) {
        report(*failure);
        return std::unexpected(std::string(failure->code));
    }
    return {};
}

}  // namespace engine::keyring

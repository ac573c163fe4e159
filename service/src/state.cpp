/*
 * Keeps every account record in memory behind one mutex: users, devices and their keys, pending
 * sign-in codes, open event streams, recent gateway hits and injected faults. A sign-in goes
 * through start_code, which issues a code pair, then decide, which approves, denies or expires it,
 * then poll_code, which hands the new device key to the polling client. Public methods take
 * mutex_; the methods ending in _locked expect it held and are called only from inside them. Users
 * and devices are written to the state file on each change; codes, streams, gateway hits and
 * faults live only in memory. Events are queued on each matching stream, and waiters are woken
 * through changed_.
 */
#include "service/src/state.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace service {

namespace {

// Letters that cannot be mistaken for one another when read aloud or typed.
constexpr std::string_view code_letters = "BCDFGHJKLMNPQRSTVWXZ";

// Builds eight letters from code_letters with a dash after the fourth, in the form XXXX-XXXX; each
// random byte picks a letter by its remainder modulo the alphabet's size.
std::string make_user_code() {
    unsigned char bytes[8];
    RAND_bytes(bytes, sizeof bytes);
    std::string code;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += code_letters[bytes[i] % code_letters.size()];
    }
    return code;
}

// Formats the current time in UTC to whole seconds, as YYYY-MM-DDTHH:MM:SSZ.
std::string now_iso() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Rounds to whole cents: 2.456 becomes 2.46.
double cents(double v) {
    return std::round(v * 100.0) / 100.0;
}

// A demo account whose usage spans the end of last month and the start of this one.
User demo_user() {
    User u{.email = "dev@corvanta.example",
           .name = "Dev User",
           .avatar_url = "",
           .organization = "Corvanta Dev",
           .limit_usd = 150.0,
           .daily = {}};
    // Fills the 45 days ending today. Day d spends 0.6 + (7d mod 10) × 0.45 and makes 12 + (5d mod
    // 17) requests: for d = 3 that is 0.6 + 1 × 0.45 = 1.05 dollars and 12 + 15 = 27 requests.
    for (int d = 0; d < 45; ++d) {
        u.daily[date_text(d)] = {cents(0.6 + (d * 7 % 10) * 0.45), 12 + (d * 5 % 17)};
    }
    return u;
}

// This user has no organisation, so approving a code for it creates no device and polling that
// code answers no_organization.
User solo_user() {
    return User{.email = "solo@example.com",
                .name = "Solo User",
                .avatar_url = "",
                .organization = std::nullopt,
                .limit_usd = std::nullopt,
                .daily = {}};
}

// Absent optional fields are written as JSON null, which user_from_json skips when reading them
// back.
Json to_json(const User& u) {
    Json daily = Json::object();
    for (auto& [date, row] : u.daily)
        daily[date] = {{"spendUsd", row.spend_usd}, {"requests", row.requests}};
    return {{"email", u.email},
            {"name", u.name},
            {"avatarUrl", u.avatar_url},
            {"organization", u.organization ? Json(*u.organization) : Json(nullptr)},
            {"limitUsd", u.limit_usd ? Json(*u.limit_usd) : Json(nullptr)},
            {"daily", daily}};
}

// Missing strings read as empty. A member present with the wrong type, such as a numeric name,
// makes value() throw, which load turns into a startup error; a non-string organisation or
// non-numeric limit is simply left unset.
User user_from_json(const Json& j) {
    User u;
    u.email = j.value("email", "");
    u.name = j.value("name", "");
    u.avatar_url = j.value("avatarUrl", "");
    if (j.contains("organization") && j["organization"].is_string())
        u.organization = j["organization"];
    if (j.contains("limitUsd") && j["limitUsd"].is_number())
        u.limit_usd = j["limitUsd"].get<double>();
    if (j.contains("daily") && j["daily"].is_object()) {
        for (auto& [date, row] : j["daily"].items()) {
            u.daily[date] = {row.value("spendUsd", 0.0), row.value("requests", 0LL)};
        }
    }
    return u;
}

}  // namespace

// Works in local time. mktime normalises a day of the month that drops to zero or below: the 3rd
// minus 5 days becomes the 29th or 30th of the month before, depending on that month's length.
std::string date_text(int days_ago, std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    // Step by calendar days from midday: 24-hour steps skip or repeat a date across a
    // daylight-saving change.
    tm.tm_mday -= days_ago;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    // With -1, mktime decides itself whether daylight saving applies on the target date.
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Each byte becomes two lowercase hex digits, so 24 bytes give a 48-character string.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Without a state file, or when none exists yet, the two built-in users are used and no devices
// exist; an existing file is loaded and may throw.
State::State(Options options) : options_(std::move(options)) {
    if (options_.state_file && std::filesystem::exists(*options_.state_file)) {
        load();
    } else {
        users_ = {demo_user(), solo_user()};
    }
}

// Takes no lock because it runs only from the constructor, before any other thread can reach this
// State. A file that is not a JSON object is set aside in favour of the built-in users, with no
// devices.
void State::load() {
    std::ifstream in(*options_.state_file);
    Json j = Json::parse(in, nullptr, false);
    if (!j.is_object()) {
        std::cerr << "state file is not JSON, starting fresh\n";
        users_ = {demo_user(), solo_user()};
        return;
    }
    // A member of the wrong type is refused rather than guessed at: the file is saved again on
    // the next change, and a guess would overwrite what its owner meant.
    try {
        // A file that parses but has no users still gets the built-in users below, so
        // default_email always has someone to return.
        for (auto& u : j.value("users", Json::array())) users_.push_back(user_from_json(u));
        for (auto& d : j.value("devices", Json::array())) {
            Device device{d.value("id", ""),   d.value("key", ""),       d.value("email", ""),
                          d.value("name", ""), d.value("createdAt", ""), d.value("revoked", false)};
            // A device without a key would match every request that sends none.
            if (!device.key.empty()) devices_.push_back(std::move(device));
        }
    } catch (const Json::exception& e) {
        throw std::runtime_error("state file " + options_.state_file->string() + ": " + e.what());
    }
    if (users_.empty()) users_ = {demo_user(), solo_user()};
}

// The locking wrapper, used by the signal thread just before the process exits.
void State::save() {
    std::lock_guard lock(mutex_);
    save_locked();
}

// Writes the whole file to a .tmp sibling and renames it over the real one, so a failed or
// interrupted write never leaves a partial file in its place; when writing fails the previous file
// stays as it was.
void State::save_locked() {
    if (!options_.state_file) return;
    Json j = {{"users", Json::array()}, {"devices", Json::array()}};
    for (auto& u : users_) j["users"].push_back(to_json(u));
    for (auto& d : devices_) {
        j["devices"].push_back({{"id", d.id},
                                {"key", d.key},
                                {"email", d.email},
                                {"name", d.name},
                                {"createdAt", d.created_at},
                                {"revoked", d.revoked}});
    }
    auto tmp = *options_.state_file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(2) << '\n';
        if (!out) {
            std::cerr << "could not write " << tmp << '\n';
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, *options_.state_file, ec);
    if (ec) std::cerr << "could not write " << *options_.state_file << ": " << ec.message() << '\n';
}

// The first user with the email wins; the returned pointer is only used while mutex_ stays held.
User* State::user_locked(const std::string& email) {
    for (auto& u : users_)
        if (u.email == email) return &u;
    return nullptr;
}

// The first user stands for the browser pages' account; the result is empty only when there are no
// users.
std::string State::default_email() {
    std::lock_guard lock(mutex_);
    return users_.empty() ? std::string() : users_.front().email;
}

// The device code is the 48-hex-digit secret the client polls with; the user code is drawn again
// until it differs from every code in the list, whatever that code's status. expiresIn is whole
// seconds, while interval keeps fractions: 1500 ms gives 1.5 and a 600500 ms lifetime gives 600.
Json State::start_code(const std::string& client_name, const std::string& base_url) {
    std::lock_guard lock(mutex_);
    PendingCode code;
    code.device_code = random_hex(24);
    do {
        code.user_code = make_user_code();
    } while (std::ranges::any_of(codes_, [&](auto& c) { return c.user_code == code.user_code; }));
    code.client_name = client_name;
    code.expires = Clock::now() + options_.code_ttl;
    codes_.push_back(code);
    double interval = options_.poll_interval.count() / 1000.0;
    return {{"deviceCode", code.device_code},
            {"userCode", code.user_code},
            {"verificationUrl", base_url + "/device"},
            {"verificationUrlComplete", base_url + "/device?code=" + code.user_code},
            {"expiresIn", options_.code_ttl.count() / 1000},
            {"interval", interval}};
}

// A pending code past its expiry is marked expired when it is next polled or decided, since
// nothing expires codes in the background. Every answer except a delivered key is a 400 carrying
// an error name.
PollAnswer State::poll_code(const std::string& device_code) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(codes_, [&](auto& c) { return c.device_code == device_code; });
    if (it == codes_.end()) return {400, {{"error", "invalid_grant"}}};
    auto now = Clock::now();
    if (it->status == PendingCode::Status::pending && now >= it->expires) {
        it->status = PendingCode::Status::expired;
    }
    switch (it->status) {
        case PendingCode::Status::expired:
            return {400, {{"error", "expired_token"}}};
        case PendingCode::Status::denied:
            return {400, {{"error", "access_denied"}}};
        case PendingCode::Status::delivered:
            return {400, {{"error", "invalid_grant"}}};
        case PendingCode::Status::pending: {
            // Polling much faster than the interval we gave is a client fault: say so.
            auto half = options_.poll_interval / 2;
            bool too_fast = it->last_poll && now - *it->last_poll < half;
            it->last_poll = now;
            if (too_fast) {
                return {400,
                        {{"error", "slow_down"},
                         {"interval", options_.poll_interval.count() / 1000.0}}};
            }
            return {400, {{"error", "authorization_pending"}}};
        }
        case PendingCode::Status::approved:
            break;
    }
    // The code is marked delivered before the checks below, so an approved code answers only one
    // poll, whatever that answer is; every later poll gets invalid_grant.
    it->status = PendingCode::Status::delivered;
    User* user = user_locked(it->email);
    if (!user || !user->organization) return {403, {{"error", "no_organization"}}};
    auto dev = std::ranges::find_if(devices_, [&](auto& d) { return d.id == it->device_id; });
    if (dev == devices_.end()) return {400, {{"error", "invalid_grant"}}};
    Json me_body;
    {
        // me() locks; build it inline instead.
        me_body = {{"user", {{"name", user->name}, {"email", user->email}}}};
        if (!user->avatar_url.empty()) me_body["user"]["avatarUrl"] = user->avatar_url;
        me_body["organization"] = {{"name", *user->organization}};
        me_body["monthlyLimitUsd"] = user->limit_usd ? Json(*user->limit_usd) : Json(nullptr);
    }
    return {200, {{"deviceId", dev->id}, {"deviceKey", dev->key}, {"me", me_body}}};
}

// Returns an error name, or nullopt when the decision took effect. Deny and expire only change the
// code's status. Approval records the user, and only a user with an organisation gets a new
// device, which is saved and announced as device.created on that user's streams.
std::optional<std::string> State::decide(const std::string& user_code, const std::string& decision,
                                         const std::string& email, Json* result) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(codes_, [&](auto& c) { return c.user_code == user_code; });
    if (it == codes_.end()) return "unknown_code";
    if (it->status == PendingCode::Status::pending && Clock::now() >= it->expires) {
        it->status = PendingCode::Status::expired;
    }
    if (it->status != PendingCode::Status::pending) return "code_not_pending";
    if (decision == "deny") {
        it->status = PendingCode::Status::denied;
        return std::nullopt;
    }
    if (decision == "expire") {
        it->status = PendingCode::Status::expired;
        return std::nullopt;
    }
    // An empty email approves for the first user; if there are no users, the empty name matches
    // nobody and the answer is unknown_user.
    std::string who = email.empty() ? (users_.empty() ? "" : users_.front().email) : email;
    User* user = user_locked(who);
    if (!user) return "unknown_user";
    it->status = PendingCode::Status::approved;
    it->email = who;
    if (user->organization) {
        Device dev{"dev_" + random_hex(8),
                   "cvd_" + random_hex(24),
                   who,
                   it->client_name.empty() ? "Computer" : it->client_name,
                   now_iso(),
                   false};
        it->device_id = dev.id;
        devices_.push_back(dev);
        save_locked();
        send_locked({"device.created", Json{{"deviceId", dev.id}}.dump()}, "", who);
        if (result) *result = {{"deviceId", dev.id}, {"email", who}};
    } else if (result) {
        *result = {{"deviceId", nullptr}, {"email", who}};
    }
    return std::nullopt;
}

Json State::list_codes() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    // The names are indexed by the Status value, so their order must match the order of the enum's
    // members.
    static constexpr const char* names[] = {"pending", "approved", "denied", "expired",
                                            "delivered"};
    for (auto& c : codes_) {
        out.push_back({{"userCode", c.user_code},
                       {"status", names[static_cast<int>(c.status)]},
                       {"clientName", c.client_name}});
    }
    return out;
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<PendingCode> State::find_code(const std::string& user_code) {
    std::lock_guard lock(mutex_);
    for (auto& c : codes_)
        if (c.user_code == user_code) return c;
    return std::nullopt;
}

// An empty key never matches, and a revoked device never matches, so its key stops working at
// once.
std::optional<Device> State::device_for_key(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (!key.empty() && d.key == key && !d.revoked) return d;
    return std::nullopt;
}

// Returns false for an unknown or already revoked device, so revoking twice fails the second time.
// The event is queued before the device's streams are marked closed, so they still deliver it
// before they end.
bool State::revoke(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(devices_, [&](auto& d) { return d.id == device_id; });
    if (it == devices_.end() || it->revoked) return false;
    it->revoked = true;
    save_locked();
    send_locked({"device.revoked", Json{{"deviceId", device_id}}.dump()}, "", it->email);
    // The revoked device's own streams end once they have delivered that event.
    for (auto& s : streams_)
        if (s->device_id == device_id) s->closed = true;
    changed_.notify_all();
    return true;
}

// An unknown email gives an empty object. An organisation appears only for a member, while
// monthlyLimitUsd is always present, null when no limit is set.
Json State::me(const std::string& email) {
    std::lock_guard lock(mutex_);
    User* u = user_locked(email);
    if (!u) return Json::object();
    Json out = {{"user", {{"name", u->name}, {"email", u->email}}}};
    if (!u->avatar_url.empty()) out["user"]["avatarUrl"] = u->avatar_url;
    if (u->organization) out["organization"] = {{"name", *u->organization}};
    out["monthlyLimitUsd"] = u->limit_usd ? Json(*u->limit_usd) : Json(nullptr);
    return out;
}

// Returns one row per day, oldest first, with zeros for days without a record; days = 3 gives two
// days ago, yesterday and today. Only the total spend is rounded to cents; each row keeps its
// stored value.
Json State::usage(const std::string& email, int days) {
    std::lock_guard lock(mutex_);
    User* u = user_locked(email);
    Json daily = Json::array();
    double total = 0;
    long long requests = 0;
    for (int d = days - 1; d >= 0; --d) {
        std::string date = date_text(d);
        DayUsage row;
        if (u) {
            if (auto it = u->daily.find(date); it != u->daily.end()) row = it->second;
        }
        daily.push_back({{"date", date}, {"spendUsd", row.spend_usd}, {"requests", row.requests}});
        total += row.spend_usd;
        requests += row.requests;
    }
    return {{"daily", daily},
            {"spendUsd", cents(total)},
            {"requests", requests},
            {"limitUsd", u && u->limit_usd ? Json(*u->limit_usd) : Json(nullptr)}};
}

// The email defaults to the first user. The spend replaces every row whose date starts with the
// current "YYYY-MM-" prefix with a single row dated today, counting one request unless requests
// says otherwise. Only a limit change sends membership.updated.
std::optional<std::string> State::set_usage(const Json& body) {
    std::lock_guard lock(mutex_);
    std::string email = body.value("email", users_.empty() ? "" : users_.front().email);
    User* u = user_locked(email);
    if (!u) return "unknown_user";
    if (body.contains("requests") && !body["requests"].is_number_integer())
        return "requests must be a whole number";
    if (body.contains("spendUsd")) {
        if (!body["spendUsd"].is_number()) return "spendUsd must be a number";
        // The month's spend becomes one row dated today; earlier months keep their rows.
        std::string month = date_text(0).substr(0, 8);
        std::erase_if(u->daily, [&](auto& kv) { return kv.first.starts_with(month); });
        u->daily[date_text(0)] = {body["spendUsd"].get<double>(), body.value("requests", 1LL)};
    }
    bool limit_changed = false;
    if (body.contains("limitUsd")) {
        if (body["limitUsd"].is_null())
            u->limit_usd.reset();
        else if (body["limitUsd"].is_number())
            u->limit_usd = body["limitUsd"].get<double>();
        else
            return "limitUsd must be a number or null";
        limit_changed = true;
    }
    save_locked();
    if (limit_changed) send_locked({"membership.updated", "{}"}, "", email);
    return std::nullopt;
}

// An unknown email creates a new user with empty fields. Name and avatar change only when given as
// strings; an organisation member of any type other than a string, null included, removes the
// membership, and either change sends membership.updated.
std::optional<std::string> State::set_user(const Json& body) {
    std::lock_guard lock(mutex_);
    std::string email = body.value("email", "");
    if (email.empty()) return "email is required";
    User* u = user_locked(email);
    if (!u) {
        users_.push_back(User{.email = email});
        u = &users_.back();
    }
    if (body.contains("name") && body["name"].is_string()) u->name = body["name"];
    if (body.contains("avatarUrl") && body["avatarUrl"].is_string())
        u->avatar_url = body["avatarUrl"];
    bool membership = false;
    if (body.contains("organization")) {
        if (body["organization"].is_string())
            u->organization = body["organization"];
        else
            u->organization.reset();
        membership = true;
    }
    save_locked();
    if (membership) send_locked({"membership.updated", "{}"}, "", email);
    return std::nullopt;
}

// The stream count covers only open streams, and the gateway count covers only the hits still kept
// in the last 200.
Json State::list_devices() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (auto& d : devices_) {
        int open = static_cast<int>(std::ranges::count_if(
            streams_, [&](auto& s) { return s->device_id == d.id && !s->closed; }));
        int hits = static_cast<int>(
            std::ranges::count_if(gateway_, [&](auto& g) { return g.device_id == d.id; }));
        out.push_back({{"id", d.id},
                       {"email", d.email},
                       {"name", d.name},
                       {"createdAt", d.created_at},
                       {"revoked", d.revoked},
                       {"streams", open},
                       {"gatewayRequests", hits}});
    }
    return out;
}

// A shared pointer keeps the stream alive for serve_events even after close_stream has removed it
// from streams_.
std::shared_ptr<Stream> State::open_stream(const Device& device) {
    std::lock_guard lock(mutex_);
    auto s = std::make_shared<Stream>();
    s->device_id = device.id;
    s->email = device.email;
    streams_.push_back(s);
    return s;
}

// Marks the stream closed before removing it, so a copy of the pointer held elsewhere reads as
// closed.
void State::close_stream(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    stream->closed = true;
    std::erase(streams_, stream);
}

// Returns as soon as events are queued or the stream is closed, or after max_wait. The queue is
// drained and the closed flag read under the same lock, so an event queued just before closing is
// never lost.
std::vector<Event> State::wait_events(const std::shared_ptr<Stream>& stream,
                                      std::chrono::milliseconds max_wait, bool* closed) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, max_wait, [&] { return !stream->queue.empty() || stream->closed; });
    std::vector<Event> out(stream->queue.begin(), stream->queue.end());
    stream->queue.clear();
    *closed = stream->closed;
    return out;
}

// An empty device id or email matches every stream. notify_all wakes every waiting stream, and
// each one re-checks its own queue and goes back to waiting if it is empty.
void State::send_locked(const Event& event, const std::string& device_id,
                        const std::string& email) {
    for (auto& s : streams_) {
        if (s->closed) continue;
        if (!device_id.empty() && s->device_id != device_id) continue;
        if (!email.empty() && s->email != email) continue;
        s->queue.push_back(event);
    }
    changed_.notify_all();
}

// The count uses the same filter as send_locked and runs under the same lock, so it equals the
// number of streams that receive the event.
int State::send_event(const Event& event, const std::string& device_id, const std::string& email) {
    std::lock_guard lock(mutex_);
    int n = static_cast<int>(std::ranges::count_if(streams_, [&](auto& s) {
        return !s->closed && (device_id.empty() || s->device_id == device_id) &&
               (email.empty() || s->email == email);
    }));
    send_locked(event, device_id, email);
    return n;
}

// An empty device id drops every stream. Dropped streams stay in the list until their own serving
// thread calls close_stream.
int State::drop_streams(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& s : streams_) {
        if (s->closed || (!device_id.empty() && s->device_id != device_id)) continue;
        s->closed = true;
        ++n;
    }
    changed_.notify_all();
    return n;
}

// Only the most recent 200 hits are kept; the oldest are dropped first.
void State::record_gateway(GatewayHit hit) {
    std::lock_guard lock(mutex_);
    gateway_.push_back(std::move(hit));
    while (gateway_.size() > 200) gateway_.pop_front();
}

// Adds the fixed per-answer price to today's row, creating it at zero if needed, and saves the
// file after every answer.
void State::count_gateway_answer(const std::string& email) {
    std::lock_guard lock(mutex_);
    User* u = user_locked(email);
    if (!u) return;
    DayUsage& today = u->daily[date_text(0)];
    today.spend_usd += gateway_answer_usd;
    today.requests += 1;
    save_locked();
}

Json State::list_gateway() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (auto& g : gateway_) {
        out.push_back({{"method", g.method}, {"path", g.path}, {"deviceId", g.device_id}});
    }
    return out;
}

void State::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void State::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// The first matching fault in the order added is used. Its count drops by one and it is removed at
// zero or below, so a count of 2 affects two requests and a count of 0 still affects one. The copy
// is taken before the count drops.
std::optional<Fault> State::take_fault(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->path != path) continue;
        Fault f = *it;
        if (--it->remaining <= 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

}  // namespace service

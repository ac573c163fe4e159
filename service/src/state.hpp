// The development account service's model: users, devices, sign-in codes, event streams,
// gateway hits and injected faults. Everything lives in memory behind one mutex; users and
// devices can be kept in a JSON file between runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace service {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct DayUsage {
    double spend_usd = 0;
    long long requests = 0;
};

struct User {
    std::string email;
    std::string name;
    std::string avatar_url;
    std::optional<std::string> organization;  // none: not part of an organisation
    std::optional<double> limit_usd;
    std::map<std::string, DayUsage> daily;  // "YYYY-MM-DD" -> usage
};

struct Device {
    std::string id;
    std::string key;
    std::string email;
    std::string name;
    std::string created_at;
    bool revoked = false;
};

struct PendingCode {
    enum class Status { pending, approved, denied, expired, delivered };
    std::string device_code;
    std::string user_code;
    std::string client_name;
    Status status = Status::pending;
    Clock::time_point expires;
    std::optional<Clock::time_point> last_poll;
    std::string email;      // who approved
    std::string device_id;  // created at approval
};

struct Event {
    std::string name;
    std::string data;
};

// One open event stream; the connection's thread waits on the service's condition variable.
struct Stream {
    std::string device_id;
    std::string email;
    std::deque<Event> queue;
    bool closed = false;
};

struct Fault {
    std::string path;
    int remaining = 1;
    int status = 0;  // 0: answer normally after the delay
    std::string body;
    std::string content_type;
    int delay_ms = 0;
};

struct GatewayHit {
    std::string method;
    std::string path;
    std::string device_id;
};

struct Options {
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds code_ttl{std::chrono::minutes(10)};
    std::chrono::milliseconds keepalive{15000};
    std::optional<std::filesystem::path> state_file;
};

// What a poll of a device code answers: an HTTP status and a JSON body.
struct PollAnswer {
    int status;
    Json body;
};

class State {
  public:
    explicit State(Options options);

    const Options& options() const { return options_; }

    // Sign-in codes.
    Json start_code(const std::string& client_name, const std::string& base_url);
    PollAnswer poll_code(const std::string& device_code);
    // approve/deny/expire by user code; the error text when the code is unknown or settled.
    std::optional<std::string> decide(const std::string& user_code, const std::string& decision,
                                      const std::string& email, Json* result);
    Json list_codes();
    std::optional<PendingCode> find_code(const std::string& user_code);

    // Devices and accounts.
    std::optional<Device> device_for_key(const std::string& key);
    bool revoke(const std::string& device_id);
    Json me(const std::string& email);
    Json usage(const std::string& email, int days);
    std::optional<std::string> set_usage(const Json& body);
    std::optional<std::string> set_user(const Json& body);
    Json list_devices();
    std::string default_email();

    // Event streams.
    std::shared_ptr<Stream> open_stream(const Device& device);
    void close_stream(const std::shared_ptr<Stream>& stream);
    // Waits until the stream has events or is closed, or the time passes; takes the events.
    std::vector<Event> wait_events(const std::shared_ptr<Stream>& stream,
                                   std::chrono::milliseconds max_wait, bool* closed);
    int send_event(const Event& event, const std::string& device_id, const std::string& email);
    int drop_streams(const std::string& device_id);

    // Gateway.
    void record_gateway(GatewayHit hit);
    // One answer of the gateway: a request and its price on today's usage row.
    void count_gateway_answer(const std::string& email);
    Json list_gateway();

    // Faults.
    void add_fault(Fault fault);
    void clear_faults();
    std::optional<Fault> take_fault(const std::string& path);

    void save();

  private:
    void load();
    void save_locked();
    void send_locked(const Event& event, const std::string& device_id, const std::string& email);
    User* user_locked(const std::string& email);

    Options options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<User> users_;
    std::vector<Device> devices_;
    std::vector<PendingCode> codes_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::deque<GatewayHit> gateway_;
    std::vector<Fault> faults_;
};

// What the development gateway counts for one answer, in US dollars.
inline constexpr double gateway_answer_usd = 0.01;

// "YYYY-MM-DD" of today (or of `now`), shifted by a number of calendar days (local time).
std::string date_text(int days_ago, std::time_t now = std::time(nullptr));
std::string random_hex(std::size_t bytes);

}  // namespace service

// The development service's event stream, key checks, gateway, pages and state file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "service/src/state.hpp"
#include "service/testkit/service_fixture.hpp"

namespace {

using dudo::testkit::http_request;
using dudo::testkit::Json;
using dudo::testkit::Service;
using namespace std::chrono_literals;

// Signs a device in through the device flow and gives {deviceId, deviceKey}.
Json sign_in(Service& service, const std::string& email = "") {
    // The admin endpoint approves the user code before the poll is sent, so this single poll finds
    // the flow already approved rather than pending.
    auto start =
        http_request(service.url(), "POST", "/api/cli/device/start", R"({"clientName":"t"})")
            .json();
    Json approve = {{"userCode", start["userCode"]}};
    // With no email, approval goes to the account that the state-file test later reads back from
    // /api/cli/me.
    if (!email.empty()) approve["email"] = email;
    service.admin("/admin/approve", approve);
    return http_request(service.url(), "POST", "/api/cli/device/poll",
                        Json{{"deviceCode", start["deviceCode"]}}.dump())
        .json();
}

// A raw reader of one event stream: the whole body text as it arrives.
struct StreamReader {
    // A raw loopback socket is used instead of http_request so the streaming response can be read
    // piece by piece while the connection stays open.
    StreamReader(const Service& service, const std::string& key) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port is narrowed to 16 bits and then put in network byte order with htons.
        addr.sin_port = htons(static_cast<uint16_t>(service.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
        std::string req =
            "GET /api/cli/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
            "Authorization: Bearer " +
            key + "\r\n\r\n";
        (void)!::write(fd, req.data(), req.size());
    }
    ~StreamReader() { ::close(fd); }
    // Reads until `needle` shows up, the stream ends or the time passes; true when found.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
        // Everything read is kept in text, headers included, so earlier content stays searchable;
        // the needle is checked before each read, so one already received returns at once.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text.find(needle) == std::string::npos) {
            // The remaining time is recomputed on each pass, so the whole wait stays within the
            // timeout however many chunks arrive; a poll timeout or error returns false without
            // setting ended.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            auto n = ::read(fd, buf, sizeof buf);
            // A read of 0 means the server closed the stream; ended records this, and the last
            // check still finds a needle that came in the final chunk.
            if (n <= 0) {
                ended = true;
                return text.find(needle) != std::string::npos;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int fd;
    std::string text;
    bool ended = false;
};

TEST(EventStream, ReadyKeepAliveAndAccountEvents) {
    // A 200 ms keep-alive makes the ":\n\n" comment line show up well within the 2 s wait below.
    Service service({"--keepalive-ms", "200"});
    Json a = sign_in(service);
    StreamReader stream(service, a["deviceKey"]);
    ASSERT_TRUE(stream.wait_for("event: ready\n"));
    // The status line and headers can be found in text because the reader keeps the raw response,
    // not just the event body.
    EXPECT_NE(stream.text.find("200 OK"), std::string::npos);
    EXPECT_NE(stream.text.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_TRUE(stream.wait_for(":\n\n", 2s));  // the keep-alive comment

    // Signing in again without an email lands on the same account, so the first device's stream
    // must report the new device.
    Json b = sign_in(service);  // another device of the same account
    EXPECT_TRUE(stream.wait_for("event: device.created\ndata: {\"deviceId\":\"" +
                                b["deviceId"].get<std::string>()));
    service.admin("/admin/usage", {{"limitUsd", 10}});
    EXPECT_TRUE(stream.wait_for("event: membership.updated\n"));
    service.admin("/admin/event", {{"event", "custom.thing"}, {"data", {{"x", 1}}}});
    // The custom data is written compactly as {"x":1}, and the frame ends with a blank line.
    EXPECT_TRUE(stream.wait_for("event: custom.thing\ndata: {\"x\":1}\n\n"));

    // Another device's revocation is told, and the stream goes on.
    service.admin("/admin/revoke", {{"deviceId", b["deviceId"]}});
    EXPECT_TRUE(stream.wait_for("event: device.revoked\ndata: {\"deviceId\":\"" +
                                b["deviceId"].get<std::string>()));
    // Revoking another device of the account must not close this device's stream.
    EXPECT_FALSE(stream.ended);
    // A device of another account is not this account's news.
    service.admin("/admin/user", {{"email", "other@corvanta.example"}, {"organization", "Other"}});
    Json c = sign_in(service, "other@corvanta.example");
    // The marker is pushed after c signs in; once it has arrived, the test takes any event about c
    // as already delivered, so c's id missing from text means it was not sent.
    service.admin("/admin/event", {{"event", "marker"}});
    EXPECT_TRUE(stream.wait_for("event: marker\n"));
    EXPECT_EQ(stream.text.find(c["deviceId"].get<std::string>()), std::string::npos);
}

TEST(EventStream, RevokedDeviceGetsItsEventThenTheStreamEnds) {
    // A 60 s keep-alive keeps keep-alive traffic out of the way, so the close can only come from
    // the revocation.
    Service service({"--keepalive-ms", "60000"});
    Json a = sign_in(service);
    StreamReader stream(service, a["deviceKey"]);
    ASSERT_TRUE(stream.wait_for("event: ready\n"));
    service.admin("/admin/revoke", {{"deviceId", a["deviceId"]}});
    EXPECT_TRUE(stream.wait_for("event: device.revoked\ndata: {\"deviceId\":\"" +
                                a["deviceId"].get<std::string>()));
    // Waiting for a needle that never appears just drains the socket until it closes or 2 s pass;
    // ended is checked afterwards.
    stream.wait_for("never", 2s);
    EXPECT_TRUE(stream.ended);

    // The key is refused from now on, for the stream and the reads alike.
    auto again = http_request(service.url(), "GET", "/api/cli/events", "",
                              {{"Authorization", "Bearer " + a["deviceKey"].get<std::string>()}});
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(http_request(service.url(), "GET", "/api/cli/me", "",
                           {{"Authorization", "Bearer cvd_unknown"}})
                  .status,
              401);
}

TEST(Service, GatewayFaultsPagesAndStateFile) {
    // The process id in the name keeps parallel runs apart, and the remove drops a leftover from
    // an earlier run before the first service loads it.
    std::filesystem::path state = std::filesystem::temp_directory_path() /
                                  ("dudo-service-state-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(state);
    std::string key;
    {
        Service service({"--state", state.string()});
        Json a = sign_in(service);
        key = a["deviceKey"];
        // The gateway takes the device key in an x-api-key header; the keyless call to the other
        // route gets 401, and only the authorized hit is counted in gatewayRequests.
        auto hit = http_request(service.url(), "POST", "/gateway/anthropic/v1/messages", "{}",
                                {{"x-api-key", key}});
        EXPECT_EQ(hit.status, 200);
        EXPECT_EQ(http_request(service.url(), "POST", "/gateway/openai/v1/responses", "{}").status,
                  401);
        EXPECT_EQ(service.admin_get("/admin/devices")[0]["gatewayRequests"], 1);

        // The fault is armed for two requests: the first gets 503 and the second the body "down",
        // and the third is back to 200.
        service.admin("/admin/fault",
                      {{"path", "/api/cli/me"}, {"count", 2}, {"status", 503}, {"body", "down"}});
        auto auth =
            std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + key}};
        EXPECT_EQ(http_request(service.url(), "GET", "/api/cli/me", "", auth).status, 503);
        EXPECT_EQ(http_request(service.url(), "GET", "/api/cli/me", "", auth).body, "down");
        EXPECT_EQ(http_request(service.url(), "GET", "/api/cli/me", "", auth).status, 200);

        for (auto page : {"/dashboard", "/dashboard/usage", "/dashboard/connect", "/device"}) {
            auto res = http_request(service.url(), "GET", page);
            EXPECT_EQ(res.status, 200) << page;
            EXPECT_NE(res.body.find("<html"), std::string::npos) << page;
        }
    }
    // Devices survive a restart when a state file is named.
    Service again({"--state", state.string()});
    auto me =
        http_request(again.url(), "GET", "/api/cli/me", "", {{"Authorization", "Bearer " + key}});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["user"]["email"], "dev@corvanta.example");
    again.stop();
    std::filesystem::remove(state);
}

TEST(Service, ApprovalPageApprovesAndDenies) {
    Service service;
    // Each pass runs a fresh device flow and answers it through the HTML form, form-encoded, then
    // polls: approval gives a key and denial the access_denied error.
    for (auto decision : {"approve", "deny"}) {
        auto start = http_request(service.url(), "POST", "/api/cli/device/start", "{}").json();
        std::string code = start["userCode"];
        auto page =
            http_request(service.url(), "POST", "/device", "code=" + code + "&decision=" + decision,
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(page.status, 200);
        auto poll = http_request(service.url(), "POST", "/api/cli/device/poll",
                                 Json{{"deviceCode", start["deviceCode"]}}.dump());
        if (std::string(decision) == "approve") {
            EXPECT_EQ(poll.status, 200);
            EXPECT_TRUE(poll.json()["deviceKey"].get<std::string>().starts_with("cvd_"));
        } else {
            EXPECT_EQ(poll.json()["error"], "access_denied");
        }
    }
}

// Usage rows are dated by calendar day, so a daylight-saving change neither repeats nor skips one.
TEST(Service, UsageDatesAcrossDaylightSavingChanges) {
    // TZ is saved here and restored at the end so later tests see the old zone; tzset makes the C
    // library's local-time functions pick up the change.
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // timegm reads the fields as UTC, so the case times do not depend on the zone under test.
    auto utc = [](int year, int month, int day, int hour, int minute) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        return ::timegm(&tm);
    };
    struct Case {
        const char* what;
        std::time_t now;
        int days_ago;
        const char* want;
    };
    // 22:30 UTC on 25 Oct 2026 is 23:30 in Berlin after clocks went back (UTC+1), so one day ago
    // is 24 Oct, while subtracting 24 hours would land at 00:30 on 25 Oct. 22:30 UTC on 29 Mar is
    // 00:30 on 30 Mar (UTC+2). From 2 Jan, 33 days back passes 31 Dec and gives 30 Nov.
    const Case cases[] = {
        {"23:30 on the day clocks go back", utc(2026, 10, 25, 22, 30), 1, "2026-10-24"},
        {"00:30 the day after clocks go forward", utc(2026, 3, 29, 22, 30), 1, "2026-03-29"},
        {"today at 00:30", utc(2026, 3, 29, 22, 30), 0, "2026-03-30"},
        {"across a month and a year", utc(2026, 1, 2, 11, 0), 33, "2025-11-30"},
    };
    for (const auto& c : cases) {
        // Each failure is labelled with its case's description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(service::date_text(c.days_ago, c.now), c.want);
    }
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace

// A state file with members of the wrong type stops the service instead of being guessed at
// (and overwritten on the next save); a keyless device never matches a request without a key.
TEST(Service, StateFileIsReadStrictly) {
    // State is built directly, not through Service, so a load error reaches EXPECT_THROW as an
    // exception.
    auto path = std::filesystem::temp_directory_path() /
                ("dudo-service-strict-" + std::to_string(::getpid()) + ".json");
    // Each call overwrites the file with text and builds a new State from options naming that
    // file.
    auto load = [&](const std::string& text) {
        std::ofstream(path) << text;
        service::Options options;
        options.state_file = path;
        return std::make_unique<service::State>(options);
    };
    // An email as a number, a user that is not an object, and a key that is a boolean must each
    // throw runtime_error.
    for (const char* bad : {R"({"users":[{"email":5}]})", R"({"users":[7]})",
                            R"({"devices":[{"id":"d","key":true}]})"}) {
        EXPECT_THROW(load(bad), std::runtime_error) << bad;
    }
    auto state = load(R"({"devices":[{"id":"d1","key":"","email":"dev@corvanta.example"},)"
                      R"({"id":"d2","key":"cvd_k","email":"dev@corvanta.example"}]})");
    // d1 is stored with an empty key, and an empty lookup still must not match it.
    EXPECT_FALSE(state->device_for_key(""));
    ASSERT_TRUE(state->device_for_key("cvd_k"));
    EXPECT_EQ(state->device_for_key("cvd_k")->id, "d2");

    // A usage change with a bad member changes nothing.
    auto before = state->usage("dev@corvanta.example", 30);
    // spendUsd is valid here, yet the bad requests value turns the whole change down, which the
    // unchanged usage below confirms.
    EXPECT_EQ(state->set_usage({{"spendUsd", 12.5}, {"requests", "many"}}),
              "requests must be a whole number");
    EXPECT_EQ(state->usage("dev@corvanta.example", 30), before);
    std::filesystem::remove(path);
}

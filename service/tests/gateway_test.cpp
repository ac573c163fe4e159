// The development gateway answers the two wire formats the coding tools speak, checks the key
// and counts every answer in the month's usage.
#include <gtest/gtest.h>

#include "service/testkit/service_fixture.hpp"

namespace {

using dudo::testkit::http_request;
using dudo::testkit::Json;
using dudo::testkit::Service;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Signs a new device in through the code flow. It starts a code, approves its user code through
// the admin endpoint, then polls once with the device code and returns the key that the poll
// answers.
std::string signed_in_key(Service& service) {
    auto start =
        http_request(service.url(), "POST", "/api/cli/device/start", R"({"clientName":"t"})")
            .json();
    service.admin("/admin/approve", {{"userCode", start["userCode"]}});
    return http_request(service.url(), "POST", "/api/cli/device/poll",
                        Json{{"deviceCode", start["deviceCode"]}}.dump())
        .json()["deviceKey"];
}

struct SseEvent {
    std::string name;
    Json data;
};

// Splits a server-sent-event body into its events (one "event:" and one "data:" line each).
std::vector<SseEvent> events_of(const std::string& body) {
    std::vector<SseEvent> out;
    std::size_t at = 0;
    // Blocks are separated by a blank line, and the final block may lack one, in which case `at`
    // jumps past the end and the loop stops. For "event: ping\ndata: {\"type\":\"ping\"}\n\n" the
    // result is one event named ping whose data is that object.
    while (at < body.size()) {
        auto end = body.find("\n\n", at);
        if (end == std::string::npos) end = body.size();
        std::string block = body.substr(at, end - at);
        at = end + 2;
        SseEvent e;
        std::size_t line_at = 0;
        while (line_at < block.size()) {
            auto nl = block.find('\n', line_at);
            std::string line = block.substr(line_at, nl == std::string::npos ? std::string::npos
                                                                              : nl - line_at);
            line_at = nl == std::string::npos ? block.size() : nl + 1;
            if (line.starts_with("event: ")) e.name = line.substr(7);
            // Data that isn't JSON becomes a discarded value instead of throwing.
            if (line.starts_with("data: ")) e.data = Json::parse(line.substr(6), nullptr, false);
        }
        // Blocks without an event line are dropped.
        if (!e.name.empty()) out.push_back(e);
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (auto& e : events) names.push_back(e.name);
    return names;
}

// Reads the caller's usage for the last 30 days and takes the final daily entry, which these tests
// treat as today's row.
Json today(Service& service, const std::string& key) {
    return http_request(service.url(), "GET", "/api/cli/usage?days=30", "",
                        {{"Authorization", "Bearer " + key}})
        .json()["daily"]
        .back();
}

// Asks the messages format once for a single JSON answer and once for a stream, and checks that
// both carry the same canned reply.
TEST(Gateway, MessagesApiPlainAndStreamed) {
    Service service;
    std::string key = signed_in_key(service);
    Headers auth = {{"Authorization", "Bearer " + key}, {"anthropic-version", "2023-06-01"}};
    Json request = {{"model", "claude-sonnet-4-5"},
                    {"max_tokens", 64},
                    {"messages", {{{"role", "user"}, {"content", "hello"}}}}};

    auto plain = http_request(service.url(), "POST", "/gateway/anthropic/v1/messages?beta=true",
                              request.dump(), auth);
    ASSERT_EQ(plain.status, 200) << plain.body;
    Json m = plain.json();
    EXPECT_EQ(m["type"], "message");
    EXPECT_EQ(m["role"], "assistant");
    EXPECT_EQ(m["model"], "claude-sonnet-4-5");
    EXPECT_EQ(m["stop_reason"], "end_turn");
    ASSERT_EQ(m["content"].size(), 1u);
    EXPECT_EQ(m["content"][0]["type"], "text");
    std::string reply = m["content"][0]["text"];
    EXPECT_NE(reply.find("development gateway"), std::string::npos);
    EXPECT_GT(m["usage"]["output_tokens"].get<int>(), 0);

    // The same request with stream set to true must come back as server-sent events instead of one
    // JSON body.
    request["stream"] = true;
    auto streamed = http_request(service.url(), "POST",
                                 "/gateway/anthropic/v1/messages?beta=true", request.dump(), auth);
    ASSERT_EQ(streamed.status, 200);
    auto events = events_of(streamed.body);
    // The order is exact, and the indexes used below rest on it: 0 for message_start, 1 for
    // content_block_start and 5 for message_delta.
    EXPECT_EQ(names_of(events),
              (std::vector<std::string>{"message_start", "content_block_start", "ping",
                                        "content_block_delta", "content_block_stop",
                                        "message_delta", "message_stop"}));
    std::string text;
    for (auto& e : events) {
        // Each event's data repeats its event name in its type field.
        EXPECT_EQ(e.data["type"], e.name);
        if (e.name == "content_block_delta") {
            EXPECT_EQ(e.data["delta"]["type"], "text_delta");
            text += e.data["delta"]["text"].get<std::string>();
        }
    }
    // Joined together, the text deltas must equal the plain answer's text.
    EXPECT_EQ(text, reply);
    EXPECT_EQ(events[0].data["message"]["role"], "assistant");
    EXPECT_EQ(events[0].data["message"]["content"], Json::array());
    EXPECT_EQ(events[1].data["content_block"]["type"], "text");
    EXPECT_EQ(events[5].data["delta"]["stop_reason"], "end_turn");
    EXPECT_GT(events[5].data["usage"]["output_tokens"].get<int>(), 0);

    // A key that is not a device's gets the format's own error.
    auto refused = http_request(service.url(), "POST", "/gateway/anthropic/v1/messages",
                                request.dump(), {{"x-api-key", "cvd_nobody"}});
    // The key travels in x-api-key rather than Authorization, and an unknown one is refused with
    // status 401.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json()["type"], "error");
    EXPECT_EQ(refused.json()["error"]["type"], "authentication_error");
}

// The responses format goes through the same plain and streamed pair, and its usage must add input
// and output tokens into total_tokens.
TEST(Gateway, ResponsesApiPlainAndStreamed) {
    Service service;
    std::string key = signed_in_key(service);
    Headers auth = {{"Authorization", "Bearer " + key}};
    Json request = {{"model", "gpt-5"}, {"input", "hello"}};

    auto plain = http_request(service.url(), "POST", "/gateway/openai/v1/responses",
                              request.dump(), auth);
    ASSERT_EQ(plain.status, 200) << plain.body;
    Json r = plain.json();
    EXPECT_EQ(r["object"], "response");
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["model"], "gpt-5");
    EXPECT_EQ(r["output"][0]["type"], "message");
    EXPECT_EQ(r["output"][0]["role"], "assistant");
    EXPECT_EQ(r["output"][0]["content"][0]["type"], "output_text");
    std::string reply = r["output"][0]["content"][0]["text"];
    EXPECT_NE(reply.find("development gateway"), std::string::npos);
    EXPECT_EQ(r["usage"]["total_tokens"].get<int>(),
              r["usage"]["input_tokens"].get<int>() + r["usage"]["output_tokens"].get<int>());

    request["stream"] = true;
    auto streamed = http_request(service.url(), "POST", "/gateway/openai/v1/responses",
                                 request.dump(), auth);
    ASSERT_EQ(streamed.status, 200);
    auto events = events_of(streamed.body);
    EXPECT_EQ(names_of(events),
              (std::vector<std::string>{
                  "response.created", "response.in_progress", "response.output_item.added",
                  "response.content_part.added", "response.output_text.delta",
                  "response.output_text.done", "response.content_part.done",
                  "response.output_item.done", "response.completed"}));
    std::string deltas;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].data["type"], events[i].name);
        // sequence_number counts from 0, in step with the event's position.
        EXPECT_EQ(events[i].data["sequence_number"], i);
        if (events[i].name == "response.output_text.delta")
            deltas += events[i].data["delta"].get<std::string>();
    }
    EXPECT_EQ(deltas, reply);
    EXPECT_EQ(events.front().data["response"]["status"], "in_progress");
    // The tool takes the answer from the response that the last event carries.
    Json done = events.back().data["response"];
    EXPECT_EQ(done["status"], "completed");
    // The first and last events describe the same response and share its id.
    EXPECT_EQ(done["id"], events.front().data["response"]["id"]);
    EXPECT_EQ(done["output"][0]["content"][0]["text"], reply);
    EXPECT_TRUE(done["usage"]["output_tokens"].is_number());

    // A request with no Authorization header at all also gets 401, with this format's
    // invalid_api_key code.
    auto refused =
        http_request(service.url(), "POST", "/gateway/openai/v1/responses", request.dump());
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json()["error"]["code"], "invalid_api_key");
}

// Two formats, each asked plain and streamed, make four answers. At 0.01 USD per answer, today's
// row must grow by 4 requests and 0.04 USD.
TEST(Gateway, EveryAnswerCountsInTheMonthsUsage) {
    Service service;
    std::string key = signed_in_key(service);
    Headers auth = {{"Authorization", "Bearer " + key}};
    Json before = today(service, key);
    for (bool stream : {false, true}) {
        // One body carries both input and messages, so the same text serves both formats.
        Json body = {{"model", "m"}, {"stream", stream}, {"input", "hi"}, {"messages", Json::array()}};
        ASSERT_EQ(http_request(service.url(), "POST", "/gateway/anthropic/v1/messages",
                               body.dump(), auth).status, 200);
        ASSERT_EQ(http_request(service.url(), "POST", "/gateway/openai/v1/responses",
                               body.dump(), auth).status, 200);
    }
    // Refused requests cost nothing.
    http_request(service.url(), "POST", "/gateway/openai/v1/responses", "{}");
    Json after = today(service, key);
    EXPECT_EQ(after["requests"].get<long long>(), before["requests"].get<long long>() + 4);
    // A tolerance is used because the spend is a sum of floating-point amounts.
    EXPECT_NEAR(after["spendUsd"].get<double>(), before["spendUsd"].get<double>() + 0.04, 1e-9);
}

}  // namespace

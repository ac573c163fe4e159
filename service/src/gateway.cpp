/*
 * Builds the development gateway's fixed replies in two wire formats, a messages-style API and a
 * responses-style API, without calling any model. Each handler parses the body through object_body
 * and answers 400 when the body is not a JSON object. Otherwise it wraps reply_text in the shape
 * its format expects: one JSON document, or, when the request sets stream to true, a whole
 * sequence of server-sent events built up front and returned in one body. Token counts are
 * estimated from byte lengths, and ids come from random_hex.
 */
#include "service/src/gateway.hpp"

#include <ctime>

#include "service/src/state.hpp"

namespace service::gateway {

// Every successful reply carries this text, and its length also fixes the output token count.
const std::string reply_text =
    "Hello from the Corvanta Dudo development gateway. This is a fixed reply; no model was asked.";

namespace {

Answer json_answer(int status, const Json& body) {
    return {status, "application/json", body.dump()};
}

// A rough count, enough for the usage fields the tools read.
long long tokens_in(const std::string& text) {
    // A quarter of the byte length plus one, so an empty body counts 1 and a 10-byte body counts
    // 3.
    return static_cast<long long>(text.size() / 4 + 1);
}

long long tokens_out() {
    return tokens_in(reply_text);
}

// One server-sent event: an event line naming it, a data line with the compact JSON, and the blank
// line that ends the event.
std::string sse(std::string_view name, const Json& data) {
    return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

// Echoes the request's model when it is a string; an absent field or any other type gives the
// fallback.
std::string model_of(const Json& request, const char* fallback) {
    return request.contains("model") && request["model"].is_string()
               ? request["model"].get<std::string>()
               : fallback;
}

// Only a JSON true streams; the string "true" or a missing field gives a plain JSON reply.
bool streamed(const Json& request) {
    return request.contains("stream") && request["stream"].is_boolean() &&
           request["stream"].get<bool>();
}

// An empty body counts as an empty object, so bodiless requests still get a reply. Parsing does
// not throw, so malformed text yields a non-object, and so do arrays and scalars; all of these
// give nullopt.
std::optional<Json> object_body(const std::string& text) {
    if (text.empty()) return Json::object();
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

// Both 401 bodies carry the same message, each in the error shape of its own API family.
Answer anthropic_unauthorized() {
    return json_answer(401, {{"type", "error"},
                             {"error",
                              {{"type", "authentication_error"},
                               {"message", "invalid key for the development gateway"}}}});
}

Answer openai_unauthorized() {
    return json_answer(401, {{"error",
                              {{"message", "invalid key for the development gateway"},
                               {"type", "invalid_request_error"},
                               {"param", nullptr},
                               {"code", "invalid_api_key"}}}});
}

Answer messages(const std::string& request_body) {
    auto request = object_body(request_body);
    if (!request) {
        return json_answer(400, {{"type", "error"},
                                 {"error",
                                  {{"type", "invalid_request_error"},
                                   {"message", "the body must be a JSON object"}}}});
    }
    std::string id = "msg_dev_" + random_hex(12);
    std::string model = model_of(*request, "claude-dev");
    // Input tokens are estimated from the raw body text, so whitespace and JSON syntax count too.
    long long in = tokens_in(request_body), out = tokens_out();
    // Starts in the shape the streaming start event needs: empty content, no stop reason and zero
    // output tokens. The non-streamed path fills these in before sending.
    Json message = {{"id", id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", Json::array()},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", in}, {"output_tokens", 0}}}};
    if (!streamed(*request)) {
        message["content"].push_back({{"type", "text"}, {"text", reply_text}});
        message["stop_reason"] = "end_turn";
        message["usage"]["output_tokens"] = out;
        return json_answer(200, message);
    }
    // The stream is built in full here: message_start with the empty message, one text block
    // opened, a ping, the whole reply_text as a single delta, the block closed, message_delta with
    // the stop reason and output tokens, and then message_stop.
    std::string body;
    body += sse("message_start", {{"type", "message_start"}, {"message", message}});
    body += sse("content_block_start", {{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}});
    body += sse("ping", {{"type", "ping"}});
    body += sse("content_block_delta",
                {{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "text_delta"}, {"text", reply_text}}}});
    body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    body += sse("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", out}}}});
    body += sse("message_stop", {{"type", "message_stop"}});
    return {200, "text/event-stream", body};
}

// Counts the whole body, not only the messages in it, with the same estimate that messages uses.
Answer count_tokens(const std::string& request_body) {
    return json_answer(200, {{"input_tokens", tokens_in(request_body)}});
}

Answer responses(const std::string& request_body) {
    auto request = object_body(request_body);
    if (!request) {
        return json_answer(400, {{"error",
                                  {{"message", "the body must be a JSON object"},
                                   {"type", "invalid_request_error"},
                                   {"param", nullptr},
                                   {"code", nullptr}}}});
    }
    std::string id = "resp_dev_" + random_hex(12);
    std::string item_id = "msg_dev_" + random_hex(12);
    long long in = tokens_in(request_body), out = tokens_out();
    Json part = {{"type", "output_text"}, {"text", reply_text}, {"annotations", Json::array()}};
    Json item = {{"type", "message"},
                 {"id", item_id},
                 {"status", "completed"},
                 {"role", "assistant"},
                 {"content", Json::array({part})}};
    // created_at is seconds since the epoch from std::time, and total_tokens is the sum of the two
    // estimates.
    Json response = {{"id", id},
                     {"object", "response"},
                     {"created_at", static_cast<long long>(std::time(nullptr))},
                     {"status", "completed"},
                     {"model", model_of(*request, "gpt-dev")},
                     {"output", Json::array({item})},
                     {"usage",
                      {{"input_tokens", in},
                       {"input_tokens_details", {{"cached_tokens", 0}}},
                       {"output_tokens", out},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", in + out}}}};
    if (!streamed(*request)) return json_answer(200, response);

    // Each event takes the next sequence number, counting from 0, and its type and number are
    // merged with its payload.
    int sequence = 0;
    auto event = [&](std::string_view type, Json data) {
        Json head = {{"type", type}, {"sequence_number", sequence++}};
        head.update(data);
        return sse(type, head);
    };
    // These in-progress copies strip the final response, item and part of their output, content,
    // usage or text. The opening events then show empty shells that the later events fill in.
    Json started = response;
    started["status"] = "in_progress";
    started["output"] = Json::array();
    started["usage"] = nullptr;
    Json open_item = item;
    open_item["status"] = "in_progress";
    open_item["content"] = Json::array();
    Json empty_part = part;
    empty_part["text"] = "";
    // Locates the single text part: item_id, output index 0 and content index 0. Each part event
    // copies this and adds its own field.
    Json where = {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}};
    std::string body;
    body += event("response.created", {{"response", started}});
    body += event("response.in_progress", {{"response", started}});
    body += event("response.output_item.added", {{"output_index", 0}, {"item", open_item}});
    Json added = where;
    added["part"] = empty_part;
    body += event("response.content_part.added", added);
    Json delta = where;
    delta["delta"] = reply_text;
    body += event("response.output_text.delta", delta);
    Json text_done = where;
    text_done["text"] = reply_text;
    body += event("response.output_text.done", text_done);
    Json part_done = where;
    part_done["part"] = part;
    body += event("response.content_part.done", part_done);
    body += event("response.output_item.done", {{"output_index", 0}, {"item", item}});
    // Codex takes the answer from the response that this last event carries.
    body += event("response.completed", {{"response", response}});
    return {200, "text/event-stream", body};
}

}  // namespace service::gateway

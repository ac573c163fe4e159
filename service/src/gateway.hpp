// The development gateway's two wire formats: Anthropic's Messages API (what Claude Code speaks)
// and OpenAI's Responses API (what Codex speaks). Every answer is one short fixed reply that says
// where it came from; no model is asked. Streamed answers are whole server-sent-event bodies.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace service::gateway {

using Json = nlohmann::ordered_json;

// The reply text every answer carries.
extern const std::string reply_text;

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// POST …/anthropic/v1/messages with the request's body.
Answer messages(const std::string& request_body);
// POST …/anthropic/v1/messages/count_tokens.
Answer count_tokens(const std::string& request_body);
// POST …/openai/v1/responses.
Answer responses(const std::string& request_body);

// A refused key, in each format's own error shape.
Answer anthropic_unauthorized();
Answer openai_unauthorized();

}  // namespace service::gateway

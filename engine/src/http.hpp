// A small blocking HTTP(S) client for the account service. Every request has one deadline;
// failures are the engine's codes: "network_timeout", "network_tls", "network_error" (the
// service cannot be reached) and "invalid_response" (what came back is not HTTP).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/src/answer.hpp"

namespace engine::http {

struct Url {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;  // base path without trailing "/", may be empty
};

Result<Url> parse_url(std::string_view url);

struct Response {
    int status = 0;
    std::string body;
};

struct Request {
    std::string method = "GET";
    std::string base_url;  // "https://host[:port][/base]"
    std::string target;    // "/api/cli/me"
    std::optional<std::string> json_body;
    std::string bearer;  // device key, empty for none
};

// The deadline of one request: `CORVANTALINK_HTTP_TIMEOUT_MS` when set, else 30 seconds.
std::chrono::milliseconds default_timeout();

Result<Response> send(const Request& request,
                      std::chrono::milliseconds timeout = default_timeout());

// An account-service call whose answer must be JSON: maps statuses onto codes
// (401/403 with a key: "revoked"; 429: "http_429"; others: "http_" + status).
Result<Json> call_json(const Request& request);
// The same mapping for a response already received (or the failure to receive one).
Result<Json> read_json(const Result<Response>& response, bool with_key);

// Maps a status outside 2xx onto its code.
std::string status_code(int status, bool with_key);

}  // namespace engine::http

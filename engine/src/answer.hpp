// What every engine module shares: JSON, results whose error is the answer's code, and the one
// answer line each run prints.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace engine {

using Json = nlohmann::ordered_json;

// The error text is the code of the engine's answer ("revoked", "network_timeout", …).
template <class T>
using Result = std::expected<T, std::string>;

// A failure with a human text: answered as {"error":"failed","message":…}.
inline std::string failed(std::string_view message) {
    return "failed:" + std::string(message);
}

// Prints one answer line on standard output and flushes it.
void print_line(const Json& answer);
// The answer of a failure code (see `failed`).
Json error_answer(const std::string& code);

}  // namespace engine

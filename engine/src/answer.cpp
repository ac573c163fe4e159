#include "engine/src/answer.hpp"

#include <cstdio>

namespace engine {

void print_line(const Json& answer) {
    // Replace invalid UTF-8 rather than throw: the answer must always be printed.
    std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Json error_answer(const std::string& code) {
    if (code.starts_with("failed:")) return {{"error", "failed"}, {"message", code.substr(7)}};
    return {{"error", code}};
}

}  // namespace engine

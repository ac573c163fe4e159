/*
 * Checks PATH's colon-separated folders in order for an executable regular file of the given name;
 * an unset PATH finds nothing.
 */
#include "engine/src/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace engine {

bool on_path(std::string_view program) {
    namespace fs = std::filesystem;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // Empty entries, such as the middle one in "a::b", are skipped, not read as the current
        // folder.
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / program;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return true;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace engine

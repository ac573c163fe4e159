// Built with DUDO_TEST_UPDATES defined only when the CMake option of that name is on.
#include <cstdlib>

#include "shell/updater/update.hpp"

namespace updater {

// Only the first endpoint is used, and only when it is a string; a missing or mistyped field
// leaves that member empty.
Source source_from(const nlohmann::ordered_json& config) {
    Source s;
    if (config.is_object()) {
        if (auto it = config.find("endpoints");
            it != config.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
            s.endpoint = (*it)[0].get<std::string>();
        if (auto it = config.find("pubkey"); it != config.end() && it->is_string())
            s.pubkey = it->get<std::string>();
    }
#ifdef DUDO_TEST_UPDATES
    // Each variable replaces the configured value only when set and non-empty.
    if (const char* url = std::getenv("CORVANTALINK_UPDATE_URL"); url && *url) s.endpoint = url;
    if (const char* key = std::getenv("CORVANTALINK_UPDATE_PUBKEY"); key && *key) s.pubkey = key;
#endif
    return s;
}

// Chosen at compile time by the same macro that lets source_from read the variables.
std::string_view update_source_text() {
#ifdef DUDO_TEST_UPDATES
    return kUpdatesFromEnvironment;
#else
    return kUpdatesCompiled;
#endif
}

}  // namespace updater

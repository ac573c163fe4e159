/*
 * Reads the service's base URLs from environment variables, falling back to built-in defaults.
 * valid_utf8 walks the string one encoded character at a time, taking the length from the lead
 * byte, and rejects any malformed sequence. base_url uses a variable only when it is set, not
 * empty and valid UTF-8, then trims trailing slashes. web_url and gateway_url apply this to their
 * own variable and default.
 */
#include "urls.hpp"

#include <cstdlib>

namespace urls {

bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is invalid, e.g. a lone 0xE2 as the last
        // byte.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::string base_url(const char* variable, std::string_view fallback) {
    const char* v = std::getenv(variable);
    std::string out;
    if (v && *v && valid_utf8(v))
        out = v;
    else
        out = std::string(fallback);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string web_url() { return base_url("VESKO_WEB_URL", kDefaultWebUrl); }
std::string gateway_url() { return base_url("VESKO_GATEWAY_URL", kDefaultGatewayUrl); }

}  // namespace urls

/*
 * Serves the embedded front end by looking a request path up as a key in the compiled-in table,
 * decoding that file's brotli stream in full and labelling it with a media type. A request path is
 * first turned into a key (percent-decoded, with invalid UTF-8 replaced). That key is then tried
 * against fixed fallbacks that end at the single page. The script hashes of the content security
 * policy come from the same record, global ones first. Nothing is cached, so each request decodes
 * its file anew.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace assets {
namespace {

// The single page that every unmatched request falls back to, and whose policy hashes the provider
// reports.
constexpr std::string_view kPage = "/index.html";
// Size of each input slice fed to the decoder and of the output buffer drained on each step.
constexpr size_t kChunk = 4096;

// Lets unique_ptr destroy the decoder state on every return path of decode.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // The test i + 2 < size makes sure both digits exist. So "%4" at the end and "%zz" are
        // copied through unchanged, while "a%20b" becomes "a b".
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Keeps valid UTF-8 and puts U+FFFD in place of each maximal invalid sequence.
std::string utf8_lossy(std::string_view s) {
    // U+FFFD encoded as UTF-8.
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t len = 0;
        // Bounds for the second byte only. The default 0x80..0xBF is narrowed for lead bytes whose
        // full range would allow overlong forms (E0, F0), surrogates (ED) or code points above
        // U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Bytes 0x80..0xC1 and 0xF5..0xFF can never start a sequence, so each one becomes its own
        // replacement.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Counts the lead byte plus the continuation bytes that fit. It stops at the first byte
        // out of range or at the end of input.
        size_t n = 1;
        while (n < len && i + n < s.size()) {
            auto c = static_cast<unsigned char>(s[i + n]);
            if (n == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
            ++n;
        }
        // A short sequence is replaced once and only the n bytes that matched are skipped, so the
        // breaking byte is read again as a new start. For example, "\xE2\x82A" gives one U+FFFD
        // and then "A".
        if (n == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += n;
    }
    return out;
}

// The text after the last dot of the final segment: "/x.tar.gz" gives "gz", while "/a.b/c" and
// "/README" give empty.
std::string_view extension(std::string_view key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return key.substr(dot + 1);
}

std::string_view type_by_extension(std::string_view ext) {
    struct Entry {
        std::string_view ext, type;
    };
    // Exact, lowercase matches only; "PNG" finds nothing here.
    static constexpr std::array<Entry, 19> kTypes{{
        {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},         {"svg", "image/svg+xml"},
        {"json", "application/json"}, {"map", "application/json"}, {"txt", "text/plain"},
        {"woff2", "font/woff2"},      {"woff", "font/woff"},       {"ttf", "font/ttf"},
        {"otf", "font/otf"},          {"png", "image/png"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
    }};
    for (const auto& e : kTypes) {
        if (e.ext == ext) return e.type;
    }
    return {};
}

// Binary formats whose first bytes name them unambiguously.
std::string_view type_by_content(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    // The size check keeps substr(8, 4) from throwing on a view shorter than 8 bytes and makes
    // sure all four tag bytes exist.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.starts_with("wOF2")) return "font/woff2";
    if (b.starts_with("wOFF")) return "font/woff";
    if (b.starts_with("%PDF-")) return "application/pdf";
    // The explicit length keeps the leading NUL. A plain literal would give an empty view, and
    // every input starts with an empty view.
    if (b.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
    return {};
}

}  // namespace

// Feeds the stream in kChunk slices and drains output kChunk bytes at a time. New input is taken
// only when the decoder asks for it. When the decoder wants more output, the loop runs again with
// the unread input still held in avail_in and next_in. An empty stored value fails at once.
std::optional<std::string> decode(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;
    std::string out;
    // The stored size is only a starting capacity; decoded output is normally larger and out grows
    // as needed.
    out.reserve(stored.size());
    std::array<std::uint8_t, kChunk> buffer;
    size_t offset = 0;
    size_t avail_in = 0;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
    auto result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            if (offset == stored.size()) return std::nullopt;  // the stream ends early
            avail_in = std::min(kChunk, stored.size() - offset);
            next_in = reinterpret_cast<const std::uint8_t*>(stored.data()) + offset;
            offset += avail_in;
        }
        size_t avail_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                               &next_out, nullptr);
        // Whatever this step produced is kept before the result is checked.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the stored value is not what was built.
            if (avail_in != 0 || offset != stored.size()) return std::nullopt;
            return out;
        }
    }
}

// A key absent from the table and a key whose stream does not decode both give none.
std::optional<std::string> get(const EmbeddedAssets& record, std::string_view key) {
    const File* file = record.files.find(key);
    if (!file) return std::nullopt;
    return decode(file->stored);
}

std::span<const File> iterate(const EmbeddedAssets& record) {
    return record.files.entries;
}

// Globals come first and the page's hashes are appended; a page without its own entry gets only
// the globals.
std::vector<CspHash> policy_hashes(const EmbeddedAssets& record, std::string_view page_key) {
    std::vector<CspHash> out(record.global_hashes.begin(), record.global_hashes.end());
    if (const PageHashes* page = record.page_hashes.find(page_key)) {
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    }
    return out;
}

// Removes only one trailing slash, and only one leading slash before the single "/" is put back.
// So "/docs/" gives "/docs", "/" and "" give "/index.html", and "/a%20b" gives "/a b".
std::string request_key(std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = utf8_lossy(percent_decode(request_path));
    if (path.empty()) return std::string(kPage);
    if (path.starts_with('/')) path.erase(0, 1);
    return "/" + path;
}

std::string media_type(std::string_view key, std::string_view bytes) {
    std::string_view ext = extension(key);
    // Drawings are text and could look like anything; their extension decides.
    if (ext == "svg") return "image/svg+xml";
    // Content wins over extension for the binary formats it recognises, so a PNG stored as ".jpg"
    // is still sent as image/png.
    if (auto t = type_by_content(bytes); !t.empty()) return std::string(t);
    if (auto t = type_by_extension(ext); !t.empty()) return std::string(t);
    return "application/octet-stream";
}

// Tries the candidates in order and serves the first one that decodes; a present but broken file
// falls through to the next candidate. The media type comes from the candidate's key, so
// "/settings" served by the page is text/html. Returns none only when even the page cannot be got.
std::optional<shell::Asset> Provider::serve(std::string_view request_path) const {
    std::string key = request_key(request_path);
    const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                                std::string(kPage)};
    for (const auto& candidate : candidates) {
        if (auto bytes = get(record_, candidate)) {
            std::string type = media_type(candidate, *bytes);
            return shell::Asset{std::move(*bytes), std::move(type)};
        }
    }
    return std::nullopt;
}

// Keeps only the Script hashes of the page's policy, globals first; style hashes are dropped.
std::vector<std::string> Provider::csp_script_hashes() const {
    std::vector<std::string> out;
    for (const auto& h : policy_hashes(record_, kPage)) {
        if (h.kind == HashKind::Script) out.emplace_back(h.text);
    }
    return out;
}

// The record is copied into the provider, and its spans still point at the static table.
std::shared_ptr<const shell::AssetProvider> provider(EmbeddedAssets record) {
    return std::make_shared<const Provider>(record);
}

}  // namespace assets

/*
 * Parses absolute URLs into a Url record and writes them back out. parse decodes the input to code
 * points, trims it, and walks a state machine one code point at a time, filling scheme, userinfo,
 * host, port, path, query and fragment. Hosts go through parse_host, which picks IPv6, opaque or
 * domain handling, and a domain whose last label is numeric is handed to the IPv4 parser.
 * Percent-encode sets decide which code points each component escapes as UTF-8 bytes. serialize
 * only joins the stored components, which are already encoded.
 */
#include "url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>

// A transcription of the URL Standard's basic URL parser for input without a base URL (so the
// relative states never run) and without a state override (no setters). Domains of special
// schemes go through ICU's UTS #46 processing with the standard's options.
namespace url {

namespace {

// Returned by the cursor helpers for any index outside the input; it lies above every code point,
// so it never equals a real character.
constexpr char32_t kEof = 0xFFFFFFFF;

// UTF-8 to code points; each maximal invalid subpart becomes one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = b(i);
        if (c < 0x80) {
            out += c;
            ++i;
            continue;
        }
        // Lead bytes C2 to DF, E0 to EF and F0 to F4 open two-, three- and four-byte forms; C0,
        // C1, F5 to FF and stray continuation bytes leave need at 0.
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) need = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) need = 3, cp = c & 0x07;
        // The second byte's range is narrowed after E0, ED, F0 and F4 so that overlong forms,
        // surrogates and values above U+10FFFF fail on that byte.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        if (need == 0) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        size_t k = 1;
        // The loop stops at the first byte out of range or at the end of input; k is then one past
        // the last byte taken.
        for (; k <= need && i + k < n; ++k) {
            unsigned char cc = b(i + k);
            if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (k == need + 1) {
            out += cp;
            i += need + 1;
        } else {
            // A broken sequence consumes its lead and the valid continuations before the break,
            // e.g. E2 82 41 gives U+FFFD then 'A'.
            out += U'\uFFFD';
            i += k;
        }
    }
    return out;
}

// The byte count follows the code point's size, e.g. U+00E9 becomes C3 A9 and U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The percent-encode sets the parser uses; in_set holds their membership.
enum class Set { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every set holds C0 controls, DEL and all non-ASCII code points, and each case lists the
// printable ASCII it adds, so C0Control adds none.
bool in_set(char32_t c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
    switch (set) {
        case Set::C0Control:
            return false;
        case Set::Fragment:
            return any(" \"<>`");
        case Set::Query:
            return any(" \"#<>");
        case Set::SpecialQuery:
            return any(" \"#<>'");
        case Set::Path:
            return any(" \"#<>?^`{}");
        case Set::Userinfo:
            return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

// Code points outside the set are copied as one ASCII byte; those inside become %XX per UTF-8 byte
// in uppercase hex, e.g. U+00E9 gives %C3%A9 and a space in a path gives %20.
void percent_encode(std::string& out, char32_t c, Set set) {
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Meaningful only for hex digits; every caller checks is_hex first.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(lower(c) - 'a' + 10);
}

// Used by the port state to drop an explicit port equal to the scheme's default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Code points no host may contain; is_forbidden_domain adds C0 controls, '%' and DEL for domains.
bool is_forbidden_host(char32_t c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain(char32_t c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Works on bytes: each '%' followed by two hex digits becomes that byte and any other '%' stays,
// e.g. "a%2eb%zz" gives "a.b%zz"; the result need not be valid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
            is_hex(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(s[i + 2])));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv6 ---------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads an IPv6 address without brackets into eight 16-bit pieces; piece is the next one to fill
// and compress is where '::' stood, and afterwards the pieces written after compress move to the
// end with zeros left in the gap.
std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
    Ipv6 address{};
    int piece = 0;
    std::optional<int> compress;
    size_t p = 0;
    auto at = [&](size_t k) { return k < in.size() ? in[k] : kEof; };
    // A leading ':' is allowed only as '::', which starts piece and compress both at 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        // A ':' here is the second of a '::', since a piece's own ':' is consumed after it; a
        // second '::' fails.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // At most four hex digits per piece; a fifth leaves the cursor on a hex digit, which fails
        // below.
        while (length < 4 && at(p) != kEof && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A '.' makes the rest an embedded IPv4 address: the cursor rewinds over the digits just
        // read, and four decimal numbers then fill two pieces, which needs piece to be at most 6.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (at(p) != kEof && is_digit(at(p))) {
                    unsigned number = at(p) - '0';
                    // A number may not continue after a leading 0, so "01" fails.
                    if (!v4)
                        v4 = number;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + number;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // For "::1" piece ends at 2 with compress 1, so one swap moves the 1 from address[1] to
    // address[7].
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& a) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // best starts at 1, so a lone zero piece is never compressed, and strict '>' keeps the
        // earliest of equal runs.
        if (j - i > best) best = j - i, compress = i;
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Zero pieces in the compressed run are skipped until the first non-zero piece clears
        // ignore0.
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At index 0 both colons are written; elsewhere the previous piece already wrote one,
            // e.g. all zeros but the last piece 1 gives "[::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        // Lowercase hex with leading zeros dropped and at least one digit, so 0 prints as "0".
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- IPv4 ---------------------------------------------------------------------------------------

// Values above 2^32 all fail the same way, so the number saturates there.
constexpr std::uint64_t kTooBig = std::uint64_t(1) << 33;

// Reads one dotted part: "0x" or "0X" selects hex, any other leading 0 with more after it octal,
// else decimal; "0x" alone is 0 and a digit outside the radix fails, e.g. "08".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    if (in.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : in) {
        char32_t c = static_cast<unsigned char>(ch);
        unsigned d;
        if (radix == 16 && is_hex(c))
            d = static_cast<unsigned>(hex_value(c));
        else if (is_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        // Saturating keeps v bounded for inputs of any length.
        v = std::min(v * radix + d, kTooBig);
    }
    return v;
}

// Splits on every dot and keeps empty parts, so "a." gives "a" and an empty string.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        size_t dot = s.find('.', from);
        parts.push_back(s.substr(from, dot == s.npos ? s.npos : dot - from));
        if (dot == s.npos) break;
        from = dot + 1;
    }
    return parts;
}

// Tells whether a domain must be read as IPv4: its last label, ignoring one trailing empty label,
// is all decimal digits or a valid 0x number; "foo.09" counts, and the host then fails in
// parse_ipv4 on the octal 09.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    // One trailing dot is dropped; any other empty part fails as a number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((v >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// ---- hosts --------------------------------------------------------------------------------------

// UTS #46 ToASCII with CheckHyphens off, CheckBidi and CheckJoiners on, STD3 rules off,
// non-transitional processing and no DNS length check.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // Opened once on first use; if ICU cannot open it, every domain fails.
    static const UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &err);
        return U_SUCCESS(err) ? p : nullptr;
    }();
    if (!idna) return std::nullopt;
    // Hyphen, empty-label and length errors belong to checks the chosen options switch off, so
    // they do not fail the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // A first guess at the size; on overflow ICU reports the needed length and the second attempt
    // uses that plus one.
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<size_t>(n));
        // An empty result or any forbidden domain code point after mapping fails the host.
        if (out.empty()) return std::nullopt;
        for (char c : out)
            if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Returns the serialized host: a bracketed IPv6 address, an opaque host for non-special schemes,
// or for special schemes an ASCII domain or a dotted IPv4 address.
std::optional<std::string> parse_host(std::u32string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']' || in.size() < 2) return std::nullopt;
        auto a = parse_ipv6(in.substr(1, in.size() - 2));
        if (!a) return std::nullopt;
        return serialize_ipv6(*a);
    }
    if (!special) {
        // An opaque host: kept as written, C0 controls and non-ASCII percent-encoded.
        std::string out;
        for (char32_t c : in) {
            if (is_forbidden_host(c)) return std::nullopt;
            percent_encode(out, c, Set::C0Control);
        }
        return out;
    }
    // Percent-escapes are decoded to bytes and reread as UTF-8, invalid bytes becoming U+FFFD,
    // before IDNA sees the domain; "ex%41mple" becomes "exAmple", which the mapping lowercases.
    auto domain = to_utf8(decode_utf8(percent_decode(to_utf8(in))));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Two code points, an ASCII letter then ':' or, unless normalized_only, '|'.
bool is_windows_drive_letter(std::u32string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Dot segments may spell their dots as %2e in either case, so ".%2E" is a double dot.
bool is_single_dot(std::u32string_view s) {
    return s == U"." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool is_double_dot(std::u32string_view s) {
    auto dot_at = [&](size_t& i) {
        if (i < s.size() && s[i] == '.') return ++i, true;
        if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && lower(s[i + 2]) == 'e')
            return i += 3, true;
        return false;
    };
    size_t i = 0;
    return dot_at(i) && dot_at(i) && i == s.size();
}

// One value per state of the parse loop; each case handles a single code point in its state.
enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
    Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

// Returns no value on any failure, with no partial URL.
std::optional<Url> parse(std::string_view raw) {
    // Invalid UTF-8 becomes U+FFFD here rather than failing the parse.
    std::u32string in = decode_utf8(raw);
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    size_t b = 0, e = in.size();
    while (b < e && in[b] <= 0x20) ++b;
    while (e > b && in[e - 1] <= 0x20) --e;
    in = in.substr(b, e - b);
    std::erase_if(in, [](char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; });

    Url u;
    State state = State::SchemeStart;
    std::u32string buffer;
    // at_sign_seen and password_token_seen last across every '@' in the authority; inside_brackets
    // keeps an IPv6 address's colons from starting a port.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    // Every pass ends with ++p, so a case that decrements p has the next state read the same code
    // point again.
    std::ptrdiff_t p = 0;
    auto at = [&](std::ptrdiff_t k) { return k >= 0 && k < n ? in[static_cast<size_t>(k)] : kEof; };
    auto remaining_starts = [&](char32_t c) { return at(p + 1) == c; };
    auto special = [&] { return is_special(u.scheme); };

    for (;;) {
        char32_t c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += lower(c);
                    state = State::Scheme;
                } else {
                    return std::nullopt;  // no scheme, and there is no base to resolve against
                }
                break;
            case State::Scheme:
                if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += lower(c);
                } else if (c == ':') {
                    u.scheme = to_utf8(buffer);
                    buffer.clear();
                    if (u.scheme == "file") {
                        state = State::File;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // Anything else, e.g. "mailto:x", keeps its rest as one opaque path.
                        u.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;
            // Expects '//' after a special scheme: both are skipped when present, otherwise the
            // next state rereads this code point.
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts('/'))
                    ++p;
                else
                    --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer = U"%40" + buffer;
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? u.password : u.username, cp,
                                       Set::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    // Userinfo followed by an empty host fails.
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // Rewinding by the buffer's length plus one, then the loop's ++p, puts the
                    // cursor on the buffer's first code point, so Host rereads it.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;
            case State::Host:
                // A ':' outside brackets ends the host and starts the port; an empty host before
                // it fails.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special());
                    if (!host) return std::nullopt;
                    u.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    --p;
                    if (special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special());
                    if (!host) return std::nullopt;
                    u.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;
            case State::Port:
                if (c != kEof && is_digit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        auto def = default_port(u.scheme);
                        if (def && *def == port)
                            u.port.reset();
                        else
                            u.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other code point, e.g. a letter, fails the parse.
                    return std::nullopt;
                }
                break;
            case State::File:
                // File URLs always hold a host, empty unless a non-empty one is read.
                u.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the first segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        u.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::nullopt;
                        // The host "localhost" in a file URL is stored as the empty host.
                        if (*host == "localhost") host->clear();
                        u.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::PathStart:
                // Special schemes consume one leading '/' or '\' here; further ones start empty
                // segments.
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    u.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    u.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                // A terminator closes the segment in buffer: '..' removes the previous segment,
                // '.' adds none, anything else is appended; a final dot segment leaves an empty
                // last segment, so "/a/.." gives [""] and "/a/." gives ["a", ""].
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(buffer)) {
                        // Shorten the path, but never past a file URL's drive letter.
                        bool drive = u.scheme == "file" && u.path.size() == 1 &&
                                     is_windows_drive_letter(decode_utf8(u.path[0]), true);
                        if (!drive && !u.path.empty()) u.path.pop_back();
                        if (!slash) u.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        u.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // A first segment such as "c|" in a file URL is stored as "c:".
                        if (u.scheme == "file" && u.path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        // The buffer holds code points already percent-encoded as bytes.
                        u.path.push_back(to_utf8(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        u.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    std::string enc;
                    percent_encode(enc, c, Set::Path);
                    // Always ASCII: everything beyond it is percent-encoded.
                    for (char ch : enc) buffer += static_cast<unsigned char>(ch);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    u.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    u.fragment = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // An opaque path never ends in a bare space, so the URL reads back the same.
                    u.opaque_path += (remaining_starts('?') || remaining_starts('#')) ? "%20" : " ";
                } else if (c != kEof) {
                    // Only C0 controls, DEL and non-ASCII are escaped in an opaque path.
                    percent_encode(u.opaque_path, c, Set::C0Control);
                }
                break;
            case State::Query:
                // The query is gathered raw and encoded only when it ends; special schemes also
                // escape a single quote.
                if (c == '#' || c == kEof) {
                    Set set = special() ? Set::SpecialQuery : Set::Query;
                    for (char32_t cp : buffer) percent_encode(*u.query, cp, set);
                    buffer.clear();
                    if (c == '#') {
                        u.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::Fragment:
                if (c != kEof) percent_encode(*u.fragment, c, Set::Fragment);
                break;
        }
        // The pass at p == n handles kEof once, then the loop ends.
        if (p >= n) break;
        ++p;
    }
    return u;
}

// Joins the components in order; they are stored already encoded, so nothing is escaped here.
std::string serialize(const Url& u) {
    std::string out = u.scheme + ":";
    if (u.host) {
        out += "//";
        // The userinfo and its '@' are written only when a username or password is non-empty.
        if (!u.username.empty() || !u.password.empty()) {
            out += u.username;
            if (!u.password.empty()) out += ":" + u.password;
            out += "@";
        }
        out += *u.host;
        if (u.port) out += ":" + std::to_string(*u.port);
    }
    // An opaque path is written as stored, with no leading slash.
    if (u.has_opaque_path) {
        out += u.opaque_path;
    } else {
        // Without a host, a path starting with an empty segment would read back as a host.
        if (!u.host && u.path.size() > 1 && u.path[0].empty()) out += "/.";
        for (auto& seg : u.path) out += "/" + seg;
    }
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

}  // namespace url

/*
 * Parses minisign public keys and signature files, hashes a download with BLAKE2b-512 as it
 * streams, and checks both Ed25519 signatures through OpenSSL. base64_decode underlies both
 * parsers: the key arrives as base64 of the whole key file, whose second line is base64 again,
 * while each signature line is decoded on its own. Blake2b512 is fed through update and closed
 * once with finish, and verify takes that digest with the parsed key and signature, so the file is
 * checked without being held in memory.
 */
#include "shell/updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace updater {

namespace {

// Maps a character of the standard alphabet to its value, 0 to 63; -1 for anything else, including
// "=", "-", "_" and whitespace, which makes base64_decode refuse them.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Drops one "\r" before each break, so CRLF text reads the same; a final break adds no empty line
// because the loop ends once the text is used up, while "a\n\nb" still yields an empty middle
// line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Any OpenSSL failure, such as a key that will not load, counts as a mismatch; the deleters free
// the key and context on every return.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Ed25519 signs in one pass: no digest of its own, the whole message at once.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

// Trailing "=" are stripped first, so padding is optional; a length of 1 mod 4 cannot hold a whole
// byte. Each character adds six bits to `acc` and a byte leaves once eight are held. Example
// "TWE=": T=19 and W=22 give 12 bits and emit 77; E=4 brings 10 bits and emits 97, leaving two
// zero bits, so the result is "Ma".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::unexpected("not valid base64");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) return std::unexpected("not valid base64");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero padding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected("not valid base64");
    return out;
}

// The key line decodes to 42 bytes: "Ed", an 8-byte key id, then the 32-byte Ed25519 key; lines
// after it are ignored.
Result<PublicKey> parse_public_key(std::string_view encoded) {
    auto bad = [](std::string why) {
        return std::unexpected("the update key is not valid: " + why);
    };
    auto text = base64_decode(encoded);
    if (!text) return bad(text.error());
    std::string_view s(reinterpret_cast<const char*>(text->data()), text->size());
    auto lines = split_lines(s);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return bad("expected a minisign public key");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42) return bad("expected a 42-byte key line");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("not an Ed25519 key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

// The signature line decodes to 74 bytes (2 algorithm, 8 key id, 64 signature) and the last line
// to the 64-byte global signature; the algorithm is only copied here and verify judges it.
Result<Signature> parse_signature(std::string_view text) {
    auto bad = [](std::string why) {
        return std::unexpected("the update's signature is not valid: " + why);
    };
    auto lines = split_lines(text);
    // A text ending in one blank line still counts as four lines.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4) return bad("expected four lines");
    if (!lines[0].starts_with("untrusted comment:")) return bad("no untrusted comment");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return bad("no trusted comment");
    auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != 74) return bad("expected a 74-byte signature line");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return bad("expected a 64-byte global signature");
    Signature s;
    std::memcpy(s.algorithm.data(), sig->data(), 2);
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

// `ok` turns false on the first OpenSSL failure and stays so; finish reads it to return zeros
// rather than a partial hash.
struct Blake2b512::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
    bool ok = false;
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) {
    impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    if (impl_->ok) impl_->ok = EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) == 1;
}
void Blake2b512::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
    std::array<std::uint8_t, 64> out{};
    unsigned len = 0;
    // A failed hash stays all zeros, which no signature verifies.
    if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != 64)
        out.fill(0);
    // Closes the hash: later updates are ignored and a second finish returns all zeros.
    impl_->ok = false;
    return out;
}

// Only the "ED" form is a signature over the BLAKE2b-512 digest, so "Ed" is refused before any
// check. The global signature covers the 64 signature bytes followed by the trusted comment's
// bytes, so a comment cannot be swapped under a valid signature.
Result<void> verify(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t, 64> digest) {
    if (sig.key_id != key.key_id) return std::unexpected("the update was signed with another key");
    if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')
        return std::unexpected(
            "the update's signature is in the legacy form, which is not accepted");
    if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D')
        return std::unexpected("the update's signature has an unknown algorithm");
    if (!ed25519_verify(key, sig.signature, digest))
        return std::unexpected("the update's signature does not match the download");
    std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                          sig.trusted_comment.end());
    if (!ed25519_verify(key, sig.global_signature, signed_comment))
        return std::unexpected("the update's trusted comment does not match its signature");
    return {};
}

}  // namespace updater

// Minisign signatures, checked with OpenSSL: the public key in the program's form (base64 of the
// two-line key file), the four-line signature file, the file's BLAKE2b-512 taken as it streams,
// and the Ed25519 checks of the signature and of the global signature over its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

template <class T>
using Result = std::expected<T, std::string>;

// Standard base64 ("=" padding optional); none for anything else.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `encoded`: base64 of the key file's text ("untrusted comment: …" then the key line).
Result<PublicKey> parse_public_key(std::string_view encoded);

struct Signature {
    std::array<std::uint8_t, 2> algorithm{};  // "ED" (prehashed) or "Ed" (legacy)
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a signature file (four lines; the last line break optional).
Result<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 of a stream of bytes.
class Blake2b512 {
  public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Succeeds only when the key ids match, the signature is the prehashed form, it verifies over
// `digest` (BLAKE2b-512 of the file), and the global signature verifies over the signature and
// its trusted comment.
Result<void> verify(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t, 64> digest);

}  // namespace updater

// The shape of the compiled-in front-end table, shared by the build's embedder (which writes it)
// and the program (which reads it): static perfect-hash maps from key to value, and the record of
// embedded files with the policy hashes the page needs. Everything here refers to static data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace assets {

// The three hashes a key gets under a map's seed: `g` picks the bucket, `f1` and `f2` combine
// with the bucket's displacement pair into the slot.
struct KeyHash {
    std::uint32_t g, f1, f2;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

constexpr KeyHash hash_key(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    std::uint64_t a = mix64(h ^ seed);
    std::uint64_t b = mix64(a ^ 0x9e3779b97f4a7c15ULL);
    return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
            static_cast<std::uint32_t>(b)};
}

struct Displacement {
    std::uint32_t d1, d2;
};

// The slot of a key in a table of `slots` entries; wrapping 32-bit arithmetic on purpose.
constexpr std::uint32_t slot_of(const KeyHash& h, Displacement d, std::uint32_t slots) {
    return (d.d2 + h.f1 + d.d1 * h.f2) % slots;
}

// A perfect-hash map built by the embedder: one hash, one slot, one exact key comparison.
// `V` has a `key` member.
template <class V>
struct PhfMap {
    std::uint64_t seed = 0;
    std::span<const Displacement> displacements;
    std::span<const V> entries;  // in slot order

    const V* find(std::string_view key) const {
        if (entries.empty() || displacements.empty()) return nullptr;
        KeyHash h = hash_key(key, seed);
        Displacement d = displacements[h.g % displacements.size()];
        const V& v = entries[slot_of(h, d, static_cast<std::uint32_t>(entries.size()))];
        return v.key == key ? &v : nullptr;
    }
};

// One embedded file: its key ("/" + path inside the build folder) and its brotli stream.
struct File {
    std::string_view key;
    std::string_view stored;
};

enum class HashKind { Script, Style };

// A source for the page's content security policy, e.g. "'sha256-…'".
struct CspHash {
    HashKind kind;
    std::string_view text;
};

struct PageHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

// The record of the embedded front end: the files, the policy hashes every page gets, and the
// hashes of each page's own inline scripts.
struct EmbeddedAssets {
    PhfMap<File> files;
    std::span<const CspHash> global_hashes;
    PhfMap<PageHashes> page_hashes;
};

// The record compiled into this program (written by the build).
EmbeddedAssets embedded();

}  // namespace assets

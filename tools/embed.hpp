// The build-time half of the embedded front end: compressing the build folder's files, the policy
// hashes of the page's scripts, the perfect-hash layout, and the C++ source of the table.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.hpp"

namespace embed {

template <class T>
using Result = std::expected<T, std::string>;

// The brotli stream (window 22) stored for a file: compressed when that saves at least 2%,
// otherwise the file's bytes unchanged in uncompressed meta-blocks followed by an empty last
// meta-block.
Result<std::string> compress(std::string_view bytes);

// The same bytes as a stream of uncompressed meta-blocks (4 bytes of framing for files up to
// 64 KiB).
std::string store_uncompressed(std::string_view bytes);

// "'sha256-" + base64 of the digest + "'".
std::string csp_hash(std::string_view bytes);

// A seed and displacement pairs that give every key its own slot (as many slots as keys).
struct Layout {
    std::uint64_t seed = 0;
    std::vector<assets::Displacement> displacements;
    std::vector<size_t> slot_to_key;  // index into the keys passed in
};
Result<Layout> perfect_hash(const std::vector<std::string>& keys);

struct InputFile {
    std::string key;    // "/" + path inside the folder
    std::string bytes;  // as on disk
};

// Every regular file under `dir`, sorted by key.
Result<std::vector<InputFile>> read_folder(const std::filesystem::path& dir);

struct PagePolicy {
    std::string key;
    std::vector<std::string> inline_script_hashes;
};
struct Policy {
    std::vector<std::string> script_hashes;  // of the files the pages load with <script src>
    std::vector<PagePolicy> pages;           // one per HTML file
};
Policy policy_of(const std::vector<InputFile>& files);

// The C++ source of `assets::embedded()` for these files.
Result<std::string> generate(const std::vector<InputFile>& files);

}  // namespace embed

#include "embed.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace embed {
namespace {

constexpr int kWindowBits = 22;
constexpr size_t kMaxUncompressedBlock = size_t{1} << 24;

// Brotli's bit order: least significant bit first.
class BitWriter {
  public:
    void put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (used_ == 0) out_.push_back('\0');
            if ((value >> i) & 1u) out_.back() = static_cast<char>(out_.back() | (1 << used_));
            used_ = (used_ + 1) % 8;
        }
    }
    void align() { used_ = 0; }
    void bytes(std::string_view b) {
        align();
        out_.append(b);
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    int used_ = 0;
};

bool round_trips(std::string_view stream, std::string_view original) {
    std::string out(original.size(), '\0');
    size_t size = out.size();
    // One extra byte of room would hide a longer result; the exact size must come back.
    auto r =
        BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                                &size, reinterpret_cast<std::uint8_t*>(out.data()));
    return r == BROTLI_DECODER_RESULT_SUCCESS && size == original.size() && out == original;
}

std::string base64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// A literal for arbitrary bytes: printable text as itself, everything else as an octal escape
// (three digits, so a following digit can never join it), in lines of modest length.
std::string bytes_literal(std::string_view bytes) {
    std::string out = "\"";
    size_t line = 0;
    for (unsigned char c : bytes) {
        if (line >= 100) {
            out += "\"\n    \"";
            line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
            ++line;
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
            line += 4;
        }
    }
    return out + "\"";
}

// Resolves a script's src against the page's key; none for another origin.
std::optional<std::string> resolve_src(std::string_view page_key, std::string src) {
    if (auto cut = src.find_first_of("?#"); cut != std::string::npos) src.resize(cut);
    if (src.empty() || src.find("//") != std::string::npos || src.find(':') != std::string::npos) {
        return std::nullopt;
    }
    std::string base(page_key.substr(0, page_key.rfind('/') + 1));
    std::string joined = src.starts_with('/') ? src : base + src;
    std::vector<std::string> parts;
    std::stringstream ss(joined);
    for (std::string part; std::getline(ss, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string key;
    for (const auto& p : parts) key += "/" + p;
    return key;
}

}  // namespace

std::string store_uncompressed(std::string_view bytes) {
    BitWriter w;
    w.put(1 | ((kWindowBits - 17) << 1), 4);  // WBITS 22
    while (!bytes.empty()) {
        size_t len = std::min(bytes.size(), kMaxUncompressedBlock);
        std::uint32_t m = static_cast<std::uint32_t>(len - 1);
        int nibbles = m < (1u << 16) ? 4 : m < (1u << 20) ? 5 : 6;
        w.put(0, 1);  // ISLAST
        w.put(static_cast<std::uint32_t>(nibbles - 4), 2);
        w.put(m, nibbles * 4);
        w.put(1, 1);  // ISUNCOMPRESSED
        w.bytes(bytes.substr(0, len));
        bytes.remove_prefix(len);
    }
    w.put(1, 1);  // ISLAST
    w.put(1, 1);  // ISLASTEMPTY
    return w.take();
}

Result<std::string> compress(std::string_view bytes) {
    std::string stored;
    size_t room = BrotliEncoderMaxCompressedSize(bytes.size());
    if (room == 0) room = bytes.size() + 1024;
    stored.resize(room);
    size_t size = stored.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(stored.data()))) {
        return std::unexpected("brotli: compression failed");
    }
    stored.resize(size);
    // Files that are compressed already (fonts, images) shrink by a few bytes at best; kept as
    // they are, serving them is a plain copy instead of a full decode.
    std::string plain = store_uncompressed(bytes);
    if (stored.size() > plain.size() - plain.size() / 50) stored = std::move(plain);
    if (!round_trips(stored, bytes))
        return std::unexpected("brotli: the stream does not decode to the file");
    return stored;
}

std::string csp_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

Result<Layout> perfect_hash(const std::vector<std::string>& keys) {
    const size_t n = keys.size();
    if (n == 0) return Layout{};
    if (std::set<std::string>(keys.begin(), keys.end()).size() != n) {
        return std::unexpected("perfect hash: duplicate keys");
    }
    const size_t bucket_count = (n + 4) / 5;
    for (std::uint64_t attempt = 1; attempt <= 1000; ++attempt) {
        const std::uint64_t seed = assets::mix64(attempt * 0x9e3779b97f4a7c15ULL);
        std::vector<assets::KeyHash> hashes;
        std::vector<std::vector<size_t>> buckets(bucket_count);
        for (size_t i = 0; i < n; ++i) {
            hashes.push_back(assets::hash_key(keys[i], seed));
            buckets[hashes.back().g % bucket_count].push_back(i);
        }
        std::vector<size_t> order(bucket_count);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

        Layout layout{seed, std::vector<assets::Displacement>(bucket_count, {0, 0}),
                      std::vector<size_t>(n, n)};
        bool placed_all = true;
        for (size_t b : order) {
            if (buckets[b].empty()) continue;
            bool placed = false;
            for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    std::vector<std::uint32_t> slots;
                    bool ok = true;
                    for (size_t k : buckets[b]) {
                        auto s =
                            assets::slot_of(hashes[k], {d1, d2}, static_cast<std::uint32_t>(n));
                        if (layout.slot_to_key[s] != n ||
                            std::find(slots.begin(), slots.end(), s) != slots.end()) {
                            ok = false;
                            break;
                        }
                        slots.push_back(s);
                    }
                    if (!ok) continue;
                    for (size_t j = 0; j < slots.size(); ++j)
                        layout.slot_to_key[slots[j]] = buckets[b][j];
                    layout.displacements[b] = {d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) return layout;
    }
    return std::unexpected("perfect hash: no seed found");
}

Result<std::vector<InputFile>> read_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected("not a folder: " + dir.string());
    std::vector<InputFile> files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return std::unexpected("cannot read " + it->path().string());
        std::string rel = it->path().lexically_relative(dir).generic_string();
        files.push_back({"/" + rel, std::move(bytes)});
    }
    if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    return files;
}

Policy policy_of(const std::vector<InputFile>& files) {
    static const std::regex kScript(R"re(<script\b([^>]*)>([\s\S]*?)</script\s*>)re",
                                    std::regex::icase);
    static const std::regex kSrc(R"re(\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re",
                                 std::regex::icase);
    std::map<std::string_view, const InputFile*> by_key;
    for (const auto& f : files) by_key[f.key] = &f;

    Policy policy;
    for (const auto& f : files) {
        if (!f.key.ends_with(".html")) continue;
        PagePolicy page{f.key, {}};
        for (std::sregex_iterator it(f.bytes.begin(), f.bytes.end(), kScript), end; it != end;
             ++it) {
            std::string attributes = (*it)[1].str();
            std::smatch src;
            if (std::regex_search(attributes, src, kSrc)) {
                std::string value = src[1].matched   ? src[1].str()
                                    : src[2].matched ? src[2].str()
                                                     : src[3].str();
                auto key = resolve_src(f.key, value);
                if (!key) continue;
                auto found = by_key.find(*key);
                if (found == by_key.end()) continue;
                std::string hash = csp_hash(found->second->bytes);
                if (std::find(policy.script_hashes.begin(), policy.script_hashes.end(), hash) ==
                    policy.script_hashes.end()) {
                    policy.script_hashes.push_back(hash);
                }
            } else if (std::string body = (*it)[2].str(); !body.empty()) {
                page.inline_script_hashes.push_back(csp_hash(body));
            }
        }
        policy.pages.push_back(std::move(page));
    }
    return policy;
}

Result<std::string> generate(const std::vector<InputFile>& files) {
    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(f.key);
    auto layout = perfect_hash(keys);
    if (!layout) return std::unexpected(layout.error());
    Policy policy = policy_of(files);
    std::vector<std::string> page_keys;
    for (const auto& p : policy.pages) page_keys.push_back(p.key);
    auto page_layout = perfect_hash(page_keys);
    if (!page_layout) return std::unexpected(page_layout.error());

    std::ostringstream out;
    out << "// Written by the build from the front end's build folder; do not edit.\n"
        << "#include \"asset_table.hpp\"\n\nnamespace assets {\nnamespace {\n\n";
    for (size_t i = 0; i < files.size(); ++i) {
        auto stored = compress(files[i].bytes);
        if (!stored) return std::unexpected(files[i].key + ": " + stored.error());
        out << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes, stored in "
            << stored->size() << "\n";
        out << "constexpr char kStored" << i << "[] =\n    " << bytes_literal(*stored) << ";\n\n";
    }

    auto displacements = [&](std::string_view name, const Layout& l) {
        out << "constexpr Displacement " << name << "[] = {";
        for (const auto& d : l.displacements) out << "{" << d.d1 << "u, " << d.d2 << "u}, ";
        if (l.displacements.empty()) out << "{0u, 0u}";
        out << "};\n";
    };

    out << "constexpr File kFiles[] = {\n";
    for (size_t key : layout->slot_to_key) {
        out << "    {" << bytes_literal(files[key].key) << ", {kStored" << key << ", sizeof kStored"
            << key << " - 1}},\n";
    }
    if (files.empty()) out << "    {\"\", {}},\n";
    out << "};\n";
    displacements("kFileDisplacements", *layout);

    out << "\nconstexpr CspHash kGlobalHashes[] = {\n";
    for (const auto& h : policy.script_hashes)
        out << "    {HashKind::Script, " << bytes_literal(h) << "},\n";
    if (policy.script_hashes.empty()) out << "    {HashKind::Script, \"\"},\n";
    out << "};\n";

    for (size_t i = 0; i < policy.pages.size(); ++i) {
        out << "constexpr CspHash kPageHashes" << i << "[] = {";
        for (const auto& h : policy.pages[i].inline_script_hashes)
            out << "{HashKind::Script, " << bytes_literal(h) << "}, ";
        if (policy.pages[i].inline_script_hashes.empty()) out << "{HashKind::Script, \"\"}";
        out << "};\n";
    }
    out << "constexpr PageHashes kPages[] = {\n";
    for (size_t key : page_layout->slot_to_key) {
        out << "    {" << bytes_literal(policy.pages[key].key)
            << ", std::span<const CspHash>(kPageHashes" << key << ", "
            << policy.pages[key].inline_script_hashes.size() << ")},\n";
    }
    if (policy.pages.empty()) out << "    {\"\", {}},\n";
    out << "};\n";
    displacements("kPageDisplacements", *page_layout);

    out << "\n}  // namespace\n\nEmbeddedAssets embedded() {\n"
        << "    return {{" << layout->seed
        << "ull, kFileDisplacements, std::span<const File>(kFiles, " << files.size() << ")},\n"
        << "            std::span<const CspHash>(kGlobalHashes, " << policy.script_hashes.size()
        << "),\n"
        << "            {" << page_layout->seed
        << "ull, kPageDisplacements, std::span<const PageHashes>(kPages, " << policy.pages.size()
        << ")}};\n}\n\n}  // namespace assets\n";
    return out.str();
}

}  // namespace embed

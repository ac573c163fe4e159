/*
 * Checks the asset table compiled into the program and the rules for serving from it. The first
 * group compares the embedded table with the build folder DUDO_EMBEDDED_ASSETS_DIR: same key set,
 * identical decoded bytes, exact lookup, the bundle's script hash reaching the served content
 * security policy, and the page as fallback. The second group builds small tables with Table,
 * which searches for a seed giving each key its own slot and lays files out in slot order. It then
 * checks path handling, MIME types, hash merging and refusal of damaged Brotli streams.
 */
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "embedded_assets_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys are "/" plus the path relative to dir with forward slashes, e.g. dir/fonts/a.woff2 gives
// "/fonts/a.woff2", the form the table uses; directories are skipped.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            out["/" + e.path().lexically_relative(dir).generic_string()] = read_file(e.path());
    }
    return out;
}

// A 32-byte digest encodes to 44 Base64 characters, so the result has 8 + 44 + 1 = 53 characters,
// the length checked below.
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string b64(44, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, sizeof digest);
    return "'sha256-" + b64 + "'";
}

// ---- the table compiled into this program ------------------------------------------------------

TEST(EmbeddedAssets, EveryFileDecodesToTheBuildFolderBytes) {
    const auto record = assets::embedded();
    const auto files = folder_files(DUDO_EMBEDDED_ASSETS_DIR);
    // An empty folder would make the key comparison pass with nothing tested.
    ASSERT_FALSE(files.empty());
    std::set<std::string> keys;
    for (const auto& f : assets::iterate(record)) keys.insert(std::string(f.key));
    std::set<std::string> expected;
    for (const auto& [k, _] : files) expected.insert(k);
    // Set equality catches both a file missing from the table and a table entry with no file
    // behind it.
    EXPECT_EQ(keys, expected);

    for (const auto& [key, bytes] : files) {
        auto decoded = assets::get(record, key);
        ASSERT_TRUE(decoded) << key;
        EXPECT_TRUE(*decoded == bytes) << key;
        const auto* stored = record.files.find(key);
        ASSERT_NE(stored, nullptr);
        // Never more than the framing of one uncompressed block; fonts are compressed already.
        if (bytes.size() <= 65536) {
            EXPECT_LE(stored->stored.size(), bytes.size() + 4) << key;
        }
        if (key.ends_with(".woff2")) {
            EXPECT_EQ(stored->stored.size(), bytes.size() + 4) << key;
        }
    }
}

TEST(EmbeddedAssets, LookupIsExact) {
    const auto record = assets::embedded();
    ASSERT_TRUE(assets::get(record, "/index.html"));
    // get does no normalisation: case, a missing or doubled leading slash, trailing space, a
    // prefix and the empty key must all miss.
    for (std::string_view key :
         {"/INDEX.html", "index.html", "/index.html ", "/index.htm", "//index.html", ""}) {
        EXPECT_FALSE(assets::get(record, key)) << key;
    }
}

TEST(EmbeddedAssets, ScriptHashIsThatOfTheLoadedBundleAndReachesThePolicy) {
    const auto record = assets::embedded();
    const std::string page = *assets::get(record, "/index.html");
    std::vector<std::string> loaded;
    // The bundle that the page loads is the .js key whose name appears in the page text; exactly
    // one must match.
    for (const auto& f : assets::iterate(record)) {
        std::string key(f.key);
        if (key.ends_with(".js") && page.find(key) != std::string::npos) loaded.push_back(key);
    }
    ASSERT_EQ(loaded.size(), 1u);

    auto hashes = assets::policy_hashes(record, "/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, assets::HashKind::Script);
    EXPECT_EQ(hashes[0].text.size(), 53u);
    EXPECT_EQ(hashes[0].text, sha256_source(*assets::get(record, loaded[0])));

    shell::Context ctx;
    ctx.security.csp =
        "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
        "connect-src ipc: "
        "http://ipc.localhost";
    ctx.assets = assets::provider(record);
    // The served policy must keep the configured policy unchanged and add a script-src made of
    // 'self' followed by the bundle hash.
    std::string served = shell::served_csp(ctx);
    EXPECT_NE(served.find(ctx.security.csp), std::string::npos) << served;
    EXPECT_NE(served.find("script-src 'self' " + std::string(hashes[0].text)), std::string::npos)
        << served;
}

TEST(EmbeddedAssets, EveryPathThatNamesNoFileGetsThePage) {
    auto p = assets::provider(assets::embedded());
    const auto page = assets::get(assets::embedded(), "/index.html");
    for (std::string_view path :
         {"", "/", "/settings", "/settings/", "/a/b/c", "/%2e%2e/etc/passwd"}) {
        auto a = p->serve(path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->bytes, *page) << path;
        EXPECT_EQ(a->mime, "text/html") << path;
    }
}

// ---- serving rules, on a small table of known files -------------------------------------------

std::string brotli(std::string_view bytes) {
    // The buffer is sized to Brotli's worst case plus slack; size goes in as the capacity and
    // comes back as the bytes written.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// A table laid out like the build's: one bucket, a seed that gives every key its own slot.
struct Table {
    std::vector<std::string> keys, stored;
    std::vector<assets::File> files;
    std::vector<assets::Displacement> displacements{{0, 0}};
    std::vector<assets::CspHash> global;
    std::vector<assets::CspHash> page_list;
    std::vector<assets::PageHashes> pages;
    std::vector<assets::Displacement> page_displacements{{0, 0}};

    Table(std::vector<std::pair<std::string, std::string>> contents) {
        for (auto& [k, v] : contents) {
            keys.push_back(k);
            stored.push_back(v);
        }
    }
    assets::EmbeddedAssets record() {
        const auto n = static_cast<uint32_t>(keys.size());
        uint64_t seed = 1;
        std::vector<size_t> slot_to_key;
        // Seeds are tried from 1 upward; n in slot_to_key marks an empty slot, and any slot hit
        // twice rejects the seed. With n keys and n slots, only a seed that maps the keys one to
        // one is kept.
        for (;; ++seed) {
            slot_to_key.assign(n, n);
            bool ok = true;
            for (size_t i = 0; i < n && ok; ++i) {
                auto s = assets::slot_of(assets::hash_key(keys[i], seed), {0, 0}, n);
                ok = slot_to_key[s] == n;
                slot_to_key[s] = i;
            }
            if (ok) break;
        }
        files.clear();
        // Files are stored in slot order, so the file at index s is the one whose key hashes to
        // slot s.
        for (size_t i : slot_to_key) files.push_back({keys[i], stored[i]});
        // Page hashes are attached to "/index.html" alone, so any other page has no entries of its
        // own.
        pages = {{"/index.html", page_list}};
        return {{seed, displacements, files}, global, {0, page_displacements, pages}};
    }
};

Table sample_table() {
    return Table({
        {"/index.html", brotli("<html>page</html>")},
        {"/brand/mark.svg", brotli("<svg>mark</svg>")},
        {"/about.html", brotli("<html>about</html>")},
        {"/docs/index.html", brotli("<html>docs</html>")},
        {"/a b.js", brotli("let spaced = 1;")},
        {"/\xEF\xBF\xBD.txt", brotli("replacement")},
        {"/fonts/x.woff2", brotli("wOF2 font")},
        {"/blob", brotli("\x89PNG\r\n\x1a\n....")},
        {"/unknown.xyz", brotli("?")},
        {"/broken.js", brotli("let truncated = true;").substr(0, 5)},
    });
}

TEST(AssetServing, RequestsFollowTheLookupRules) {
    auto table = sample_table();
    assets::Provider p(table.record());
    struct Case {
        std::string_view path, body, mime;
    };
    // Paths are percent-decoded and may lack the leading slash; one trailing "/" is dropped;
    // "/about" reaches "/about.html" and "/docs" reaches "/docs/index.html". "/blob" has no
    // extension yet expects image/png, so the type does not come from the extension alone.
    const Case cases[] = {
        {"", "<html>page</html>", "text/html"},
        {"/", "<html>page</html>", "text/html"},
        {"/settings", "<html>page</html>", "text/html"},
        {"/brand/mark.svg", "<svg>mark</svg>", "image/svg+xml"},
        {"/brand/mark.svg/", "<svg>mark</svg>", "image/svg+xml"},
        {"/brand/mark.svg//", "<html>page</html>", "text/html"},  // only one "/" is removed
        {"/brand/mark%2Esvg", "<svg>mark</svg>", "image/svg+xml"},
        {"brand/mark.svg", "<svg>mark</svg>", "image/svg+xml"},
        {"/a%20b.js", "let spaced = 1;", "text/javascript"},
        {"/a%2", "<html>page</html>", "text/html"},
        {"/%FF.txt", "replacement", "text/plain"},  // invalid UTF-8 becomes U+FFFD
        {"/about", "<html>about</html>", "text/html"},
        {"/docs", "<html>docs</html>", "text/html"},
        {"/docs/", "<html>docs</html>", "text/html"},
        {"/fonts/x.woff2", "wOF2 font", "font/woff2"},
        {"/blob", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/unknown.xyz", "?", "application/octet-stream"},
        {"/broken.js", "<html>page</html>",
         "text/html"},  // a stream that does not decode is absent
    };
    for (const auto& c : cases) {
        auto a = p.serve(c.path);
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->bytes, c.body) << c.path;
        EXPECT_EQ(a->mime, c.mime) << c.path;
    }
}

// Without "/index.html" there is nothing to fall back on, so root and unknown routes give none
// while an existing file is still served.
TEST(AssetServing, OnlyATableWithoutThePageCanFail) {
    Table table({{"/app.js", brotli("1")}});
    assets::Provider p(table.record());
    EXPECT_TRUE(p.serve("/app.js"));
    EXPECT_FALSE(p.serve("/"));
    EXPECT_FALSE(p.serve("/settings"));
}

TEST(AssetServing, ScriptHashesAreTheGlobalOnesAndThePagesOwn) {
    auto table = sample_table();
    table.global = {{assets::HashKind::Script, "'sha256-global='"}};
    table.page_list = {{assets::HashKind::Script, "'sha256-inline='"},
                       {assets::HashKind::Style, "'sha256-style='"}};
    assets::Provider p(table.record());
    // The global script hashes come first, then the page's own script hashes, and the style hash
    // is left out.
    EXPECT_EQ(p.csp_script_hashes(),
              (std::vector<std::string>{"'sha256-global='", "'sha256-inline='"}));
    // "/about.html" has no page entry, so it gets the single global hash only.
    EXPECT_EQ(assets::policy_hashes(p.record(), "/about.html").size(), 1u);
}

// Only a complete stream decodes: one byte short, extra bytes after the end and empty input all
// give none.
TEST(AssetDecoding, RefusesDamagedStreams) {
    std::string text(10000, 'x');
    std::string good = brotli(text);
    EXPECT_EQ(assets::decode(good), text);
    EXPECT_FALSE(assets::decode(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(assets::decode(good + "extra"));
    EXPECT_FALSE(assets::decode(""));
}

}  // namespace

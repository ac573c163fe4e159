/*
 * Tests of the build-time embedder: that compress keeps incompressible files in uncompressed
 * meta-blocks with the exact framing cost and decodes back exactly, that csp_hash has the policy
 * form, that perfect_hash gives each key the slot a lookup would compute, and which scripts
 * policy_of hashes.
 */
#include "embed.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Sixteen spare bytes let a too-long result show up as a mismatch after the resize rather than
// pass; a result longer than that fails the decode and gives none.
std::optional<std::string> decompress(std::string_view stream, size_t expected) {
    std::string out(expected + 16, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                                &size, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

TEST(EmbedCompress, IncompressibleFilesAreStoredWithFourBytesOfFraming) {
    for (size_t n : {1u, 100u, 4096u, 34037u, 65536u}) {
        std::string file = random_bytes(n, static_cast<unsigned>(n));
        auto stored = embed::compress(file);
        ASSERT_TRUE(stored) << stored.error();
        // Framing for up to 64 KiB: 4 bits of window, ISLAST, 2 bits of nibble count, 16 bits of
        // length and ISUNCOMPRESSED fill exactly 3 bytes, and the closing ISLAST and ISLASTEMPTY
        // bits take a fourth.
        EXPECT_EQ(stored->size(), n + 4) << n;
        // The file's bytes sit unchanged inside the stream, right after the 3-byte header.
        EXPECT_EQ(stored->substr(3, n), file) << n;
        EXPECT_EQ(decompress(*stored, n), file) << n;
    }
}

TEST(EmbedCompress, FilesThatBarelyShrinkStayAsTheyAre) {
    // Like a font: compressed data with a little slack that brotli could squeeze.
    std::string file = random_bytes(20000, 5) + std::string(150, 'a');
    auto stored = embed::compress(file);
    ASSERT_TRUE(stored);
    // 20150 bytes are stored in 20154; brotli must beat 20154 - 403 = 19751, and 150 repeated
    // bytes save far less than that.
    EXPECT_EQ(stored->size(), file.size() + 4);

    std::string half = random_bytes(10000, 6) + std::string(10000, 'a');
    auto packed = embed::compress(half);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), 10200u);
    EXPECT_EQ(decompress(*packed, half.size()), half);
}

TEST(EmbedCompress, LargerIncompressibleFilesNeedALongerLengthField) {
    std::string file = random_bytes(65537, 7);
    auto stored = embed::compress(file);
    ASSERT_TRUE(stored);
    // A length of 65536 needs m = 65536, which no longer fits 4 nibbles; 5 nibbles make 28 header
    // bits, padded to 4 bytes, plus the closing byte.
    EXPECT_EQ(stored->size(), file.size() + 5);
    EXPECT_EQ(decompress(*stored, file.size()), file);

    // Beyond one meta-block's limit the file is split over several.
    std::string big = random_bytes((size_t{1} << 24) + 10, 9);
    // The plain form is tested directly, since compress would also run a full brotli pass over 16
    // MiB.
    std::string plain = embed::store_uncompressed(big);
    EXPECT_EQ(decompress(plain, big.size()), big);
}

TEST(EmbedCompress, TextIsCompressedAndDecodesExactly) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "<div class=\"card\">usage " + std::to_string(i % 17) + "</div>\n";
    auto stored = embed::compress(text);
    ASSERT_TRUE(stored);
    EXPECT_LT(stored->size(), text.size() / 5);
    EXPECT_EQ(decompress(*stored, text.size()), text);

    auto empty = embed::compress("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(decompress(*empty, 0), "");
}

TEST(EmbedHash, PolicyHashHasTheSha256Form) {
    // SHA-256 of nothing, in standard base64.
    EXPECT_EQ(embed::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    std::string h = embed::csp_hash(random_bytes(290349, 3));
    // 8 characters of prefix, 44 of base64 for the 32-byte digest and the closing quote; 32 bytes
    // leave one padding "=".
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h.substr(h.size() - 2), "='");
}

TEST(EmbedPerfectHash, EveryKeyGetsItsOwnSlot) {
    for (size_t n : {1u, 2u, 14u, 15u, 64u, 300u}) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; ++i)
            keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
        auto layout = embed::perfect_hash(keys);
        ASSERT_TRUE(layout) << n;
        // One bucket per five keys, rounded up: 14 and 15 keys both give 3.
        EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
        std::set<size_t> seen(layout->slot_to_key.begin(), layout->slot_to_key.end());
        EXPECT_EQ(seen.size(), n);
        for (size_t slot = 0; slot < n; ++slot) {
            const auto& key = keys[layout->slot_to_key[slot]];
            auto h = assets::hash_key(key, layout->seed);
            auto d = layout->displacements[h.g % layout->displacements.size()];
            EXPECT_EQ(assets::slot_of(h, d, static_cast<uint32_t>(n)), slot) << key;
        }
    }
    EXPECT_FALSE(embed::perfect_hash({"/a", "/a"}));
}

TEST(EmbedPolicy, HashesTheScriptsThePagesLoadAndTheirInlineScripts) {
    std::vector<embed::InputFile> files = {
        {"/assets/index-abc.js", "console.log(1)"},
        {"/assets/other.js", "console.log(2)"},
        {"/assets/unused.js", "console.log(3)"},
        {"/docs/index.html",
         "<script src=\"../assets/other.js\"></script><SCRIPT>let inline = 1;</SCRIPT>"
         "<script src='https://cdn.example/x.js'></script><script "
         "src=\"/assets/missing.js\"></script>"},
        {"/index.html",
         "<head><script type=\"module\" crossorigin src=\"/assets/index-abc.js?v=1\"></script>"
         "<link rel=\"stylesheet\" href=\"/assets/index.css\"></head><div id=\"root\"></div>"},
    };
    auto policy = embed::policy_of(files);
    // Pages come in file order, so other.js (reached from /docs/ through "..") is hashed before
    // index-abc.js, whose "?v=1" is cut off. The https source, the missing file and unused.js add
    // nothing.
    EXPECT_EQ(policy.script_hashes, (std::vector<std::string>{embed::csp_hash("console.log(2)"),
                                                              embed::csp_hash("console.log(1)")}));
    ASSERT_EQ(policy.pages.size(), 2u);
    EXPECT_EQ(policy.pages[0].key, "/docs/index.html");
    // The upper-case SCRIPT tag is still matched, since the pattern ignores case.
    EXPECT_EQ(policy.pages[0].inline_script_hashes,
              std::vector<std::string>{embed::csp_hash("let inline = 1;")});
    EXPECT_EQ(policy.pages[1].key, "/index.html");
    EXPECT_TRUE(policy.pages[1].inline_script_hashes.empty());
}

}  // namespace

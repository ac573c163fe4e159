#include "url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace {

std::optional<std::string> reserialize(std::string_view input) {
    auto u = url::parse(input);
    if (!u) return std::nullopt;
    return url::serialize(*u);
}

struct Case {
    std::string input;
    std::optional<std::string> expected;  // none: the parser fails
};

void check(const std::vector<Case>& cases) {
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        EXPECT_EQ(reserialize(c.input), c.expected);
    }
}

}  // namespace

TEST(UrlParse, NonSpecialSchemesKeepTheirHostAsWritten) {
    check({
        {"corvantalink://launch/codex", "corvantalink://launch/codex"},
        {"CorvantaLink://launch/codex", "corvantalink://launch/codex"},
        {"corvantalink://LAUNCH/codex", "corvantalink://LAUNCH/codex"},
        {"corvantalink://la%41unch/x", "corvantalink://la%41unch/x"},
        {"corvantalink://la\xC3\xBCnch/", "corvantalink://la%C3%BCnch/"},
        {"corvantalink://user@launch/codex", "corvantalink://user@launch/codex"},
        {"corvantalink://user:pa:ss@launch/x", "corvantalink://user:pa%3Ass@launch/x"},
        {"corvantalink://a@b@launch/x", "corvantalink://a%40b@launch/x"},
        {"corvantalink://:secret@launch/x", "corvantalink://:secret@launch/x"},
        {"corvantalink://launch:80/x", "corvantalink://launch:80/x"},
        {"corvantalink://launch:/x", "corvantalink://launch/x"},
        {"corvantalink://[0:0:0:0:0:0:0:1]:8080/x", "corvantalink://[::1]:8080/x"},
        {"corvantalink:///codex", "corvantalink:///codex"},
        {"corvantalink://", "corvantalink://"},
        {"corvantalink://launch", "corvantalink://launch"},
        // Hosts that cannot be.
        {"corvantalink://ho st/", std::nullopt},
        {"corvantalink://launch\\x", std::nullopt},
        {"corvantalink://la<unch/", std::nullopt},
        {"corvantalink://la%00unch/", "corvantalink://la%00unch/"},
        {"corvantalink://:80/x", std::nullopt},
        {"corvantalink://launch:99999/x", std::nullopt},
        {"corvantalink://launch:8a/x", std::nullopt},
        {"corvantalink://user@/x", std::nullopt},
        {"corvantalink://[::1/x", std::nullopt},
        {"corvantalink://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
    });
}

TEST(UrlParse, PathsDropDotSegmentsAndPercentEncode) {
    check({
        {"corvantalink://launch/a/../codex", "corvantalink://launch/codex"},
        {"corvantalink://launch/a/%2E%2e/codex", "corvantalink://launch/codex"},
        {"corvantalink://launch/./codex", "corvantalink://launch/codex"},
        {"corvantalink://launch/%2e/codex/..", "corvantalink://launch/"},
        {"corvantalink://launch/../../codex", "corvantalink://launch/codex"},
        {"corvantalink://launch/%2e%2e%2fcodex", "corvantalink://launch/%2e%2e%2fcodex"},
        {"corvantalink://launch/%252f", "corvantalink://launch/%252f"},
        {"corvantalink://launch/.../x", "corvantalink://launch/.../x"},
        {"corvantalink://launch/co dex", "corvantalink://launch/co%20dex"},
        {"corvantalink://launch/^{}`<>\"|", "corvantalink://launch/%5E%7B%7D%60%3C%3E%22|"},
        {"corvantalink://launch/\x01\x7f", "corvantalink://launch/%01%7F"},
        {"corvantalink://launch/caf\xC3\xA9", "corvantalink://launch/caf%C3%A9"},
        {"corvantalink://launch/\xFF", "corvantalink://launch/%EF%BF%BD"},
        {"corvantalink://launch/codex%", "corvantalink://launch/codex%"},
        {"corvantalink://launch/a\\b", "corvantalink://launch/a\\b"},
        {"corvantalink:/launch/codex", "corvantalink:/launch/codex"},
        {"corvantalink:/.//codex", "corvantalink:/.//codex"},
        {"corvantalink://launch//codex", "corvantalink://launch//codex"},
    });
}

TEST(UrlParse, InputIsTrimmedAndTabsAndNewlinesAreRemoved) {
    check({
        {"  corvantalink://launch/codex \x01", "corvantalink://launch/codex"},
        {"corvantalink://la\tunch/co\ndex\r", "corvantalink://launch/codex"},
        {std::string("corvantalink://launch/codex\0", 28), "corvantalink://launch/codex"},
        {std::string("corvantalink://launch/co\0dex", 28), "corvantalink://launch/co%00dex"},
        {"", std::nullopt},
        {"   ", std::nullopt},
    });
}

TEST(UrlParse, SchemesQueriesFragmentsAndOpaquePaths) {
    check({
        {"a+b-c.d:x", "a+b-c.d:x"},
        {"1abc:x", std::nullopt},
        {"://launch/codex", std::nullopt},
        {"launch/codex", std::nullopt},
        {"corvantalink", std::nullopt},
        {"corvantalink:", "corvantalink:"},
        {"corvantalink:launch/codex", "corvantalink:launch/codex"},
        {"corvantalink:a b", "corvantalink:a b"},
        {"corvantalink:a b?c", "corvantalink:a b?c"},
        {"corvantalink:a ?c", "corvantalink:a%20?c"},
        {"corvantalink:a  #c", "corvantalink:a %20#c"},
        {"corvantalink:\x01\xC3\xA9", "corvantalink:%01%C3%A9"},
        {"corvantalink://launch/codex?a b'\"<>#f g`\"", "corvantalink://launch/codex?a%20b'%22%3C%3E#f%20g%60%22"},
        {"corvantalink://launch/codex?#", "corvantalink://launch/codex?#"},
        {"corvantalink://launch/codex#a#b", "corvantalink://launch/codex#a#b"},
        {"corvantalink://launch?x", "corvantalink://launch?x"},
        {"https://h/?a'b", "https://h/?a%27b"},
    });
}

TEST(UrlParse, SpecialSchemes) {
    check({
        {"HTTP://EXAMPLE.COM", "http://example.com/"},
        {"https://example.com:443/a/./b/../c", "https://example.com/a/c"},
        {"http://example.com:0080/", "http://example.com/"},
        {"ws://example.com:80/", "ws://example.com/"},
        {"wss://example.com:80/", "wss://example.com:80/"},
        {"http://example.com:65536/", std::nullopt},
        {"http://example.com\\a\\b", "http://example.com/a/b"},
        {"http:example.com/x", "http://example.com/x"},
        {"http:\\\\\\example.com/x", "http://example.com/x"},
        {"http://user:pass@example.com:8080/p?q=1#f", "http://user:pass@example.com:8080/p?q=1#f"},
        {"http://@example.com", "http://example.com/"},
        {"http://", std::nullopt},
        {"http://user@/x", std::nullopt},
        {"http://a b/", std::nullopt},
        {"http://a%20b/", std::nullopt},
        {"http://a%25b/", std::nullopt},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://EXAMPLE.com./", "http://example.com./"},
        {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
        {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
        {"http://\xEF\xBC\xA1.com/", "http://a.com/"},
        {"http://1.2.3.4/", "http://1.2.3.4/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://4294967296/", std::nullopt},
        {"http://1.2.3.4.5/", std::nullopt},
        {"http://256.0.0.1/", std::nullopt},
        {"http://foo.09/", std::nullopt},
        {"http://foo.0x/", std::nullopt},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://foo.bar.1a/", "http://foo.bar.1a/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0::0:3]/", "http://[1::3]/"},
        {"http://[::]/", "http://[::]/"},
        {"http://[::1.2.3]/", std::nullopt},
        {"http://[::01.2.3.4]/", std::nullopt},
        {"http://[:1]/", std::nullopt},
        {"http://[1::2::3]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7:8]x/", std::nullopt},
    });
}

TEST(UrlParse, FileUrls) {
    check({
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"file://localhost/etc", "file:///etc"},
        {"FILE://LocalHost/etc", "file:///etc"},
        {"file:/etc/../x", "file:///x"},
        {"file:etc", "file:///etc"},
        {"file://host/share", "file://host/share"},
        {"file:///C|/x", "file:///C:/x"},
        {"file://C|/x", "file:///C:/x"},
        {"file:///C:/../x", "file:///C:/x"},
        {"file:///a:b", "file:///a:b"},
        {"file://ho st/", std::nullopt},
    });
}

// Whatever the parser accepts, its serialisation reads back to itself: the form links are
// compared in is stable.
TEST(UrlParse, SerialisationIsAFixedPointForGeneratedInputs) {
    const std::vector<std::string> schemes = {"corvantalink:", "CorvantaLink:", "http:", "file:",
                                              "ws:"};
    const std::vector<std::string> pieces = {
        "corvantalink:", "http:", "file:", "//", "/", "\\", "launch", "LAUNCH", "codex", "@", ":",
        "::", "[", "]", "1", "0x", ".", "..", "%2e", "%2E%2e", "%", "%00", "%25", "%2f", "?", "#",
        " ", "\t", "\n", "'", "\"", "<", "^", "`", "{", "|", "\xC3\xA9", "\xE2\x80\x8D", "\xFF",
        "\x01", "a", "B", "8080", "xn--", "localhost", "C|", "ß"};
    std::mt19937 rng(20240601);
    int parsed = 0;
    for (int i = 0; i < 5000; ++i) {
        std::string input = schemes[rng() % schemes.size()];
        int n = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < n; ++k) input += pieces[rng() % pieces.size()];
        auto once = reserialize(input);
        if (!once) continue;
        ++parsed;
        SCOPED_TRACE(::testing::PrintToString(input));
        EXPECT_EQ(reserialize(*once), once);
    }
    EXPECT_GT(parsed, 2500);
}

TEST(UrlParse, LongInputs) {
    std::string path(64 * 1024, 'a');
    EXPECT_EQ(reserialize("corvantalink://launch/" + path), "corvantalink://launch/" + path);
    std::string dots;
    for (int i = 0; i < 10000; ++i) dots += "/..";
    EXPECT_EQ(reserialize("corvantalink://launch" + dots + "/codex"), "corvantalink://launch/codex");
    EXPECT_EQ(reserialize("http://" + std::string(70000, 'a') + ".com/").value_or("").size(), 70012u);
    EXPECT_EQ(reserialize("corvantalink://launch:" + std::string(100, '9') + "/"), std::nullopt);
}

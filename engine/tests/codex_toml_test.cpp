// Codex's config.toml in the shapes users write it: the edit finds keys and tables as a TOML
// parser does, keeps comments and layout, and never gives back text that does not parse.
#include "engine/src/codex_toml.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace {

namespace ct = engine::codex_toml;

const std::string url = "http://127.0.0.1:9/gw/openai/v1";

struct Shape {
    const char* name;
    std::string text;
    const char* kept;  // a piece of the user's text that must survive "on" unchanged
    std::optional<std::string> provider;  // the user's top-level model_provider, as written
};

TEST(CodexToml, ShapesSwitchOnAndBackExactly) {
    const std::vector<Shape> shapes = {
        {"empty file", "", nullptr, std::nullopt},
        {"multi-line basic string holding table lines",
         "instructions = \"\"\"\nfirst\n[profiles.fake]\nmodel_provider = \"x\"\n\"\"\"\n"
         "model_provider = \"openai\"\n[tui]\nnotifications = true\n",
         "[profiles.fake]\nmodel_provider = \"x\"\n", "\"openai\""},
        {"multi-line literal string holding table lines",
         "notes = '''\n[model_providers.corvantalink]\n'''\nmodel_provider = 'azure' # work\n",
         "'''\n[model_providers.corvantalink]\n'''\n", "'azure'"},
        {"inline tables",
         "tui = { notifications = true, theme = \"dark\" }\nmodel_provider = \"openai\"\n",
         "tui = { notifications = true, theme = \"dark\" }\n", "\"openai\""},
        {"dotted keys",
         "model_providers.local.name = \"Local\"\nmodel_providers.local.base_url = "
         "\"http://localhost/v1\"\nmodel_provider = \"local\"\n",
         "model_providers.local.name = \"Local\"\n", "\"local\""},
        {"model_provider only inside a table",
         "model = \"gpt-5\"\n\n[profiles.fast]\nmodel_provider = \"openai\"\n",
         "[profiles.fast]\nmodel_provider = \"openai\"\n", std::nullopt},
        {"comments and blank lines",
         "# top comment\n\n\nmodel_provider   =   \"öpenai\"   # my own, é\n\n# tables below\n"
         "[model_providers.\"öpenai\"]\nname = \"Ö\"\n\n\n# trailing comment\n",
         "# top comment\n\n\nmodel_provider   =   ", "\"öpenai\""},
        {"windows line ends", "model = \"gpt-5\"\r\n[tui]\r\nx = 1\r\n", "[tui]\r\nx = 1\r\n",
         std::nullopt},
        {"array of tables", "[[mcp]]\nname = \"a\"\n[[mcp]]\nname = \"b\"\n", "[[mcp]]\nname = \"b\"\n",
         std::nullopt},
    };
    for (auto& s : shapes) {
        SCOPED_TRACE(s.name);
        auto on = ct::on(s.text, url, "cvd_k1");
        ASSERT_TRUE(on) << on.error();
        EXPECT_EQ(on->replaced_provider, s.provider);
        toml::table doc;
        ASSERT_NO_THROW(doc = toml::parse(on->text)) << on->text;
        EXPECT_EQ(doc["model_provider"].value<std::string>(), "corvantalink");
        EXPECT_EQ(doc["model_providers"]["corvantalink"]["base_url"].value<std::string>(), url);
        EXPECT_TRUE(ct::points_at(on->text, url));
        if (s.kept) {
            EXPECT_NE(on->text.find(s.kept), std::string::npos) << on->text;
        }

        // On again (a new key) keeps one table and one provider line.
        auto again = ct::on(on->text, url, "cvd_k2");
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->replaced_provider);
        EXPECT_EQ(again->text.find("cvd_k1"), std::string::npos);
        auto first = again->text.find("\"corvantalink\"");
        ASSERT_NE(first, std::string::npos) << again->text;
        EXPECT_EQ(again->text.find("\"corvantalink\"", first + 1), std::string::npos)
            << again->text;

        auto off = ct::off(again->text, s.provider);
        ASSERT_TRUE(off) << off.error();
        EXPECT_EQ(*off, s.text) << *off;
        EXPECT_FALSE(ct::points_at(*off, url));
    }
}

TEST(CodexToml, EditsAroundOurTableStay) {
    const std::string user = "model_provider = \"openai\"\n";
    auto on = ct::on(user, url, "cvd_k1");
    ASSERT_TRUE(on);
    // The user adds a comment and a table after ours, and a key to the top level.
    std::string edited = "model = \"o3\"\n" + on->text + "\n# my tui\n[tui]\nx = 1\n";
    auto off = ct::off(edited, on->replaced_provider);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(*off, "model = \"o3\"\nmodel_provider = \"openai\"\n\n# my tui\n[tui]\nx = 1\n");
}

TEST(CodexToml, RefusesWhatItCannotEditSafely) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"not TOML", "model = \"gpt-5\n", "not valid TOML"},
        {"duplicate key", "a = 1\na = 2\n", "not valid TOML"},
        // The parser's own fault on these characters outside strings must not be reached.
        {"character beyond ASCII where a key goes", "\xc3\xa9 = 1\n", "not valid TOML"},
        {"character beyond ASCII where a value goes", "a =\xef\xbb\xaf 1\n", "not valid TOML"},
        {"bytes that are not UTF-8", "a = \"\xed\xa0\x80\"\n", "not valid TOML"},
        // Our table cannot be added beside an inline table of providers.
        {"inline providers", "model_providers = { local = { name = \"L\" } }\n",
         "would not be valid"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto on = ct::on(c.text, url, "cvd_k1");
        ASSERT_FALSE(on);
        EXPECT_NE(on.error().find(c.says), std::string::npos) << on.error();
        EXPECT_NE(on.error().find("failed:"), std::string::npos);
    }
    EXPECT_FALSE(ct::off("a = \"\n", std::nullopt));
}

}  // namespace

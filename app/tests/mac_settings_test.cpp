/*
 * Tests the settings file with its two booleans, menuBar and loginDefaultApplied. It covers
 * parsing, compact serialising, loading with the defaults {true, false} and saving through the
 * menu_bar_visible and set_menu_bar_visible commands. Each test runs under a TempHome, so files go
 * to a temporary settings folder. A save that fails reports the system's error text and keeps the
 * old file, its permissions and, for a symlink, the link itself. Resource limits, a missing HOME
 * and read-only files drive these failures.
 */
#include "mac_settings.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

using mac_settings::Settings;
using test_support::TempHome;
using test_support::TestApp;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first and writes in binary so the bytes land unchanged.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SettingsFile, AcceptedFormsAndRejections) {
    struct Case {
        std::string text;
        std::optional<Settings> expected;  // none: rejected (defaults apply)
    };
    // Settings fields go in the order menuBar, loginDefaultApplied. A missing member takes its
    // default, so {} gives {true, false}. The array form is positional: [false,true] gives {false,
    // true}, and three elements are refused. A "menuBar" nested inside another member is ignored.
    const Case cases[] = {
        {R"({"menuBar":true,"loginDefaultApplied":true})", Settings{true, true}},
        {R"({"loginDefaultApplied":true})", Settings{true, true}},
        {R"({"loginDefaultApplied":true,"menuBar":false})", Settings{false, true}},
        {R"({})", Settings{true, false}},
        {" \t\n{\"menuBar\":false}\r\n ", Settings{false, false}},
        {R"({"other":[1,{"menuBar":"x"}],"menuBar":false})", Settings{false, false}},
        {R"({"menuBar":false,"other":null})", Settings{false, false}},
        {"[false]", Settings{false, false}},
        {"[false,true]", Settings{false, true}},
        {"[]", Settings{true, false}},
        {"[false,true,true]", std::nullopt},
        {"[1]", std::nullopt},
        {"[[true]]", std::nullopt},
        {R"({"menuBar":"false"})", std::nullopt},
        {R"({"menuBar":null})", std::nullopt},
        {R"({"menuBar":{}})", std::nullopt},
        {R"({"menuBar":true,"menuBar":true})", std::nullopt},
        {R"({"menuBar":true} x)", std::nullopt},
        {R"({"menuBar":true}{})", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"1", std::nullopt},
        {"\"text\"", std::nullopt},
        {"{\"menuBar\":fal", std::nullopt},
        {std::string("\x89PNG\r\n\x1a\n\0\0", 10), std::nullopt},
        {"{\"\xff\":true}", std::nullopt},
        {"\xEF\xBB\xBF{\"menuBar\":false}", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mac_settings::parse(c.text), c.expected);
    }
}

TEST(SettingsFile, WrittenCompactInMemberOrder) {
    EXPECT_EQ(mac_settings::serialize({true, true}), R"({"menuBar":true,"loginDefaultApplied":true})");
    EXPECT_EQ(mac_settings::serialize({false, false}),
              R"({"menuBar":false,"loginDefaultApplied":false})");
}

TEST(SettingsFile, UnusableFilesGiveTheDefaults) {
    TempHome home;
    TestApp app;
    auto file = home.settings_file();
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        // Every unusable file must load as the defaults, the same values an empty object parses
        // to.
        EXPECT_EQ(mac_settings::load(app.handle()), (Settings{true, false}));
    };
    fs::remove(file);
    check("missing");
    fs::create_directories(file);
    check("a directory");
    fs::remove(file);
    write(file, "");
    check("empty");
    // Valid JSON after 3 MiB of blanks still loads as the defaults, so size alone can make a file
    // unusable.
    write(file, std::string(3 * 1024 * 1024, ' ') + R"({"menuBar":false})");
    check("megabytes long");
    fs::remove(file);
    fs::create_symlink(home.path() / "nowhere", file);
    check("a dangling link");
}

TEST(SettingsFile, FailedSaveLeavesTheOldFileIntact) {
    TempHome home;
    TestApp app;
    auto file = home.settings_file();
    ASSERT_TRUE(mac_settings::save(app.handle(), {false, true}));
    std::string before = read(file);

    // Any write past a few bytes fails: the save must not touch the old file.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    // Eight bytes is shorter than any serialised settings text, so the save's write must fail.
    tiny.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &tiny);
    auto r = mac_settings::save(app.handle(), {true, true});
    // The old limit is restored before any assertion, so a failed check cannot leave later writes
    // crippled.
    setrlimit(RLIMIT_FSIZE, &old);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large");
    EXPECT_EQ(read(file), before);
    size_t leftovers = 0;
    // Counts every entry other than the settings file in its folder; a failed save must remove its
    // temporary file.
    for (auto& e : fs::directory_iterator(file.parent_path())) leftovers += e.path() != file;
    EXPECT_EQ(leftovers, 0u) << "temporary file left behind";
}

TEST(SettingsFile, NoFolderWhenThereIsNoHome) {
    TempHome home;
    TestApp app;
    // With neither variable set there is no settings folder: save fails and load falls back to the
    // defaults.
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    auto r = mac_settings::save(app.handle(), {true, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No settings folder");
    EXPECT_EQ(mac_settings::load(app.handle()), (Settings{true, false}));
}

TEST(SettingsCommands, SetThenReadBackAlsoAfterARestart) {
    TempHome home;
    {
        TestApp app;
        EXPECT_EQ(app.call("menu_bar_visible").second, true);
        EXPECT_EQ(app.call("set_menu_bar_visible", {{"visible", false}}), std::pair(true, shell::Json()));
        EXPECT_EQ(app.call("menu_bar_visible").second, false);
    }
    TestApp again;
    EXPECT_EQ(again.call("menu_bar_visible").second, false);
    // loginDefaultApplied is stored as true even though the command only set visible.
    EXPECT_EQ(read(home.settings_file()), R"({"menuBar":false,"loginDefaultApplied":true})");
}

TEST(SettingsCommands, BadArgumentsLeaveTheFileUntouched) {
    TempHome home;
    TestApp app;
    // Read after the app has started, so whatever startup wrote is the baseline.
    std::string before = read(home.settings_file());
    // A missing argument, a string and a number are each refused with a message naming both the
    // command and "visible".
    for (auto args : {shell::Json::object(), shell::Json{{"visible", "true"}}, shell::Json{{"visible", 0}}}) {
        SCOPED_TRACE(args.dump());
        auto [ok, value] = app.call("set_menu_bar_visible", args);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(value.is_string());
        auto text = value.get<std::string>();
        EXPECT_NE(text.find("set_menu_bar_visible"), std::string::npos) << text;
        EXPECT_NE(text.find("visible"), std::string::npos) << text;
    }
    EXPECT_EQ(read(home.settings_file()), before);
}

TEST(SettingsCommands, UnwritableFileRejectsWithTheSystemText) {
    TempHome home;
    TestApp app;
    // The settings folder's place is taken by a file: the folder cannot be created.
    fs::remove_all(home.config_dir());
    write(home.config_dir(), "not a folder");
    auto [ok, value] = app.call("set_menu_bar_visible", {{"visible", false}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Not a directory");
}

TEST(SettingsCommands, ReadOnlyFileIsRejectedAndKept) {
    TempHome home;
    TestApp app;
    auto file = home.settings_file();
    write(file, R"({"menuBar":true,"loginDefaultApplied":true})");
    fs::permissions(file, fs::perms(0444));
    auto [ok, value] = app.call("set_menu_bar_visible", {{"visible", false}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Permission denied");
    EXPECT_EQ(read(file), R"({"menuBar":true,"loginDefaultApplied":true})");
    // The file's mode stays 0444 and the in-memory value stays true, so a refused save changes
    // nothing.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0444));
    EXPECT_EQ(app.call("menu_bar_visible").second, true);
}

TEST(SettingsCommands, SymlinkedFileIsWrittenThroughTheLink) {
    TempHome home;
    TestApp app;
    auto file = home.settings_file();
    fs::path real = home.path() / "dotfiles" / "dudo.json";
    write(real, R"({"menuBar":true,"loginDefaultApplied":true})");
    fs::permissions(real, fs::perms(0600));
    fs::remove(file);
    fs::create_directories(file.parent_path());
    fs::create_symlink(real, file);
    // Saving must write through the link: the link stays in place and the target keeps its 0600
    // mode.
    EXPECT_EQ(app.call("set_menu_bar_visible", {{"visible", false}}), std::pair(true, shell::Json()));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read(real), R"({"menuBar":false,"loginDefaultApplied":true})");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
    EXPECT_EQ(app.call("menu_bar_visible").second, false);
}

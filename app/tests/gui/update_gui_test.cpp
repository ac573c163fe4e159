// The real program, installed with `cmake --install` into a folder of the test's own, keeps its
// settings through the page's calls and updates itself from a TLS server on loopback: the release
// script packs and signs stand-in programs that record their start, the page's bridge checks,
// downloads and installs, and the restart runs the installed file without the login-start flag
// and without the link the program was started with. Its start clears what an interrupted install
// or download left, and a folder holding a user's file is not offered the update.
#include <gtest/gtest.h>

#include "shell/tests/update_server.hpp"
#include "support/test_app.hpp"
#include "support/webdriver.hpp"

namespace {

using Json = test_support::WebDriver::Json;
using test_support::eventually;
using test_support::kWebDriver;
using namespace std::chrono_literals;
using namespace update_test;

TEST(UpdateGui, TheInstalledProgramUpdatesItselfAndRestartsTheInstalledFile) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (access(kWebDriver, X_OK) != 0) GTEST_SKIP() << "no " << kWebDriver;
    test_support::TempHome home;
    Kit kit;
    TlsServer server(kit.cert(), kit.server_key());

    // Install the program as a user would, into a prefix of the test's own.
    auto prefix = kit.dir() / "prefix";
    sh("cmake --install " + quote(fs::path(DUDO_BIN_DIR).parent_path()) + " --prefix " +
       quote(prefix) + " >/dev/null");
    auto program_dir = fs::canonical(prefix / "lib/corvanta-dudo");
    ASSERT_TRUE(fs::is_regular_file(program_dir / "corvanta-dudo"));
    ASSERT_TRUE(fs::is_regular_file(program_dir / "corvantalink-engine"));
    EXPECT_EQ(fs::read_symlink(prefix / "bin/corvanta-dudo"), "../lib/corvanta-dudo/corvanta-dudo");
    auto entry = read_file(prefix / "share/applications/ai.corvanta.dudo.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/corvantalink;"), std::string::npos) << entry;
    // A path with nothing the desktop-entry rules reserve goes in unquoted: xdg-open's own
    // launcher would keep the quotes as part of the program's name.
    EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/corvanta-dudo").string() + " %u\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=ai.corvanta.dudo\n"), std::string::npos) << entry;
    for (const char* size : {"32x32", "128x128", "256x256"})
        EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor" / size / "apps/ai.corvanta.dudo.png"))
            << size;
    // The folder's own list of its files, which the updater replaces nothing without.
    EXPECT_EQ(read_file(program_dir / ".corvanta-dudo.files"),
              "corvanta-dudo\ncorvantalink-engine\n");
    // What an install interrupted halfway through unpacking left beside the folder.
    auto leftover = program_dir.parent_path() / ".corvanta-dudo.update-Ab12Cd";
    fs::create_directories(leftover);
    write_file(leftover / ".corvanta-dudo.files", "corvanta-dudo\ncorvantalink-engine\n");
    write_file(leftover / "corvanta-dudo", "half of it");
    // A download's file named by a kill before its unlink (a file system without O_TMPFILE).
    auto download = program_dir.parent_path() / ".corvanta-dudo-download-Xy12Ab";
    write_file(download, "part of an archive");

    // The release: stand-ins that record how they were started, packed and signed by the script.
    auto started = kit.dir() / "started.txt";
    auto release = kit.make_program(kit.dir() / "release", "new", started.string());
    fs::remove(release / ".corvanta-dudo.files");  // the release script writes its own
    // A release that does not compress, so the download takes a while and its progress shows.
    write_file(release / "share" / "data.bin", incompressible(4 << 20));
    auto archive = kit.dir() / "corvanta-dudo-0.2.0.tar.gz";
    auto manifest = sh(quote(fs::path(DUDO_SOURCE_DIR) / "scripts/release") + " " + quote(release) +
                       " " + quote(kit.dir() / "a.key") + " 0.2.0 " +
                       server.url("/download/corvanta-dudo-0.2.0.tar.gz") + " " + quote(archive) +
                       " 'Signed self-update'");
    // Served as a slow link would: in pieces, for about two seconds.
    Reply slow{read_file(archive)};
    slow.piece = 128 * 1024;
    slow.pause = 60ms;
    server.set("/download/corvanta-dudo-0.2.0.tar.gz", slow);
    server.set("/desktop/latest.json", Reply{manifest});

    // Started at login with the window shown (menu bar off), as the autostart entry would.
    fs::create_directories(home.config_dir());
    write_file(home.settings_file(), R"({"menuBar":false,"loginDefaultApplied":true})");
    setenv("SSL_CERT_FILE", kit.ca().c_str(), 1);
    setenv("CORVANTALINK_UPDATE_URL", server.url("/desktop/latest.json").c_str(), 1);
    setenv("CORVANTALINK_UPDATE_PUBKEY", kit.pubkey().c_str(), 1);
    struct Unset {
        ~Unset() {
            for (const char* v :
                 {"SSL_CERT_FILE", "CORVANTALINK_UPDATE_URL", "CORVANTALINK_UPDATE_PUBKEY"})
                unsetenv(v);
        }
    } unset;
    // The driver in a process group of its own, with the program it starts.
    test_support::DriverProcess d;
    ASSERT_TRUE(d.wait_ready(30s)) << "WebKitWebDriver did not start";
    // Started at login with a link, as the desktop entry's "%u" gives one.
    ASSERT_FALSE(
        d.new_session((program_dir / "corvanta-dudo").string(),
                      Json::array({"--automation", "--autostart", "corvantalink://launch/codex"}),
                      60000)
            .empty());
    // The start cleared the leftover.
    EXPECT_TRUE(eventually([&] { return !fs::exists(leftover) && !fs::exists(download); }, 30s));

    // The settings page's calls, in the real program: open at login comes and goes as an XDG
    // autostart entry, the menu-bar setting lands in the settings file.
    EXPECT_FALSE(fs::exists(home.autostart_file()));
    EXPECT_EQ(d.invoke("plugin:autostart|enable", Json::object())["ok"], true);
    EXPECT_TRUE(fs::exists(home.autostart_file()));
    EXPECT_EQ(d.invoke("plugin:autostart|is_enabled", Json::object())["value"], true);
    EXPECT_EQ(d.invoke("plugin:autostart|disable", Json::object())["ok"], true);
    EXPECT_FALSE(fs::exists(home.autostart_file()));
    EXPECT_EQ(d.invoke("set_menu_bar_visible", {{"visible", true}})["ok"], true);
    EXPECT_EQ(read_file(home.settings_file()), R"({"menuBar":true,"loginDefaultApplied":true})");
    EXPECT_EQ(d.invoke("plugin:app|version", Json::object())["value"], "0.1.0");

    // The page's own silent check at start asked for the manifest.
    EXPECT_TRUE(eventually([&] { return server.requests("/desktop/latest.json") >= 1; }, 30s));

    auto check_now = [&] {
        return d.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__CORVANTA_SHELL__.invoke('plugin:updater|check', {timeout: 30000})"
            "  .then((value) => done({ok: true, value}), (value) => done({ok: false, value: "
            "String(value && value.message || value), href: location.href}));",
            Json::array());
    };
    // A folder holding more than the program (a user's file beside it) is not replaced, and the
    // check says why.
    write_file(program_dir / "my-notes.txt", "mine");
    auto refused = check_now();
    ASSERT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused["value"],
              "This copy doesn't update itself: its folder holds files that aren't the program's.");
    fs::remove(program_dir / "my-notes.txt");
    auto check = check_now();
    ASSERT_EQ(check["ok"], true) << check.dump();
    ASSERT_EQ(check["value"]["version"], "0.2.0") << check.dump();
    ASSERT_EQ(check["value"]["currentVersion"], "0.1.0");

    auto install = d.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const shell = window.__CORVANTA_SHELL__;"
        "const events = [];"
        "const onEvent = new shell.Channel((m) => events.push({...m, at: performance.now()}));"
        "shell.invoke('plugin:updater|download_and_install', {onEvent, rid: arguments[0]})"
        "  .then(() => setTimeout(() => done({ok: true, events}), 200),"
        "        (value) => done({ok: false, value, events}));",
        Json::array({check["value"]["rid"]}));
    ASSERT_EQ(install["ok"], true) << install.dump();
    auto& events = install["events"];
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], fs::file_size(archive));
    // Every byte is told (no message merged into another), a few times a second.
    std::uint64_t received = 0;
    size_t progress = 0;
    double first_at = 0, last_at = 0;
    for (auto& e : events)
        if (e["event"] == "Progress") {
            received += e["data"]["chunkLength"].get<std::uint64_t>();
            if (progress++ == 0) first_at = e["at"].get<double>();
            last_at = e["at"].get<double>();
        }
    EXPECT_EQ(received, fs::file_size(archive));
    EXPECT_EQ(events.back()["event"], "Finished");
    double seconds = (last_at - first_at) / 1000;
    EXPECT_GE(progress, 3u) << "told only at the end";
    EXPECT_LE(progress, static_cast<size_t>(seconds * 4) + 2)
        << progress << " progress messages in " << seconds << " s";

    // The folder is the release now, with the release's list, and nothing is left beside it.
    auto now = snapshot(program_dir);
    now.erase(".corvanta-dudo.files");
    EXPECT_EQ(now, snapshot(release));
    EXPECT_EQ(read_file(program_dir / ".corvanta-dudo.files"),
              "corvanta-dudo\ncorvantalink-engine\nshare/\nshare/data.bin\nshare/notes.txt\n");
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(program_dir.parent_path()))
        beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"corvanta-dudo"});

    // The restart runs the installed file by its path, without "--autostart" and without the
    // link (which would launch its tool a second time): only what defines the instance.
    (void)d.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__CORVANTA_SHELL__.invoke('plugin:process|restart', {}).then(done, done);",
        Json::array());
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 30s))
        << "the restart did not run the installed program";
    EXPECT_EQ(read_file(started), (program_dir / "corvanta-dudo").string() + " --automation\n");
}

}  // namespace

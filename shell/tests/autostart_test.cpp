// The open-at-login entry read back by GLib, as the desktop's session starter reads it.
#include "shell/plugins/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary. A file that does not exist yet gives an empty string, so the
// wait below keeps polling instead of failing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Autostart, EntryNamesOddProgramPathsAsGLibReadsThem) {
    // The process id keeps runs that happen at the same time apart, and remove_all clears what an
    // earlier run with the same id left behind.
    fs::path root = fs::temp_directory_path() / ("dudo-autostart-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Each name holds characters that desktop-entry quoting or the shell treat specially: percent,
    // spaces, both quote kinds, dollar, backquote, backslash, equals, hash, ampersand and a
    // non-ASCII letter.
    const std::vector<std::string> folders = {
        "100% sure", "with spaces", "quote\"d and 'single'", "$HOME `x` \\back", "a=b #c &d ü",
    };
    for (auto& folder : folders) {
        SCOPED_TRACE(folder);
        fs::path dir = root / folder;
        fs::create_directories(dir);
        fs::path program = dir / "corvanta dudo";
        fs::path out = root / "args";
        // Removing the output first keeps the wait below from matching the previous folder's
        // arguments.
        fs::remove(out);
        // The stand-in program writes the arguments it was started with.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string()
                               << "'\n";
        fs::permissions(program, fs::perms(0755));

        auto text = shell::autostart::entry_text("Corvanta Dudo", program.string(), {"--autostart"});
        ASSERT_TRUE(text) << text.error();
        fs::path entry = root / "entry.desktop";
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << *text;

        GKeyFile* kf = g_key_file_new();
        GError* err = nullptr;
        // Parsing with GKeyFile first tells an entry GLib cannot read apart from one whose Exec
        // line it cannot launch.
        ASSERT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &err))
            << (err ? err->message : "");
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
        EXPECT_NE(exec, nullptr) << (err ? err->message : "");
        g_free(exec);
        g_key_file_free(kf);

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << *text;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err))
            << (err ? err->message : "");
        g_object_unref(info);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The launch does not wait for the script. This loop polls every 10 ms, for at most 10 s,
        // until the last argument shows up.
        while (read(out).find("--autostart\n") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The script first writes $0, which is the full path, and then its single argument. A path
        // that was split or altered fails here.
        EXPECT_EQ(read(out), program.string() + "\n--autostart\n") << *text;
    }
    fs::remove_all(root);
}

TEST(Autostart, PathThatIsNotUtf8IsRefused) {
    // Byte 0xff cannot occur in UTF-8, so entry_text returns an error instead of text.
    EXPECT_FALSE(shell::autostart::entry_text("Corvanta Dudo", "/opt/\xff/dudo", {"--autostart"}));
}

}  // namespace

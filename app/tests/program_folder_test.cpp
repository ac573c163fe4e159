// The program as it runs from an installed folder that an update swaps: a second copy running
// from the same folder keeps its engine and names the installed file in its login entry, and a
// folder that cannot be swapped where it is (a mount point) is offered no update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/tests/update_server.hpp"
#include "shell/updater/install.hpp"
#include "support/test_app.hpp"

namespace {

using namespace update_test;
using Json = nlohmann::json;

// A copy of the program on the headless shell (tests/support/program_copy.cpp), started by
// `argv`, asked one command at a time through its standard input.
class Copy {
  public:
    explicit Copy(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Copy() {
        std::fclose(to_);  // the copy ends at the end of its input
        std::fclose(from_);
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string line() {
        std::string l;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) l += char(c);
        return l;
    }
    Json call(const std::string& command, Json args = Json::object()) {
        std::fprintf(to_, "%s\n", Json{{"command", command}, {"args", args}}.dump().c_str());
        std::fflush(to_);
        auto answer = line();
        return answer.empty() ? Json{{"ok", false}, {"value", "no answer"}} : Json::parse(answer);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

const fs::path kBin = DUDO_BIN_DIR;

// The program's folder as installed: the program, the real engine and their list.
fs::path install_program(const fs::path& dir) {
    fs::create_directories(dir);
    // Without their debugging sections: the archive is packed and unpacked in the test.
    sh("strip --strip-debug -o " + quote(dir / "corvanta-dudo") + " " +
       quote(kBin / "dudo_program_copy"));
    sh("strip --strip-debug -o " + quote(dir / "corvantalink-engine") + " " +
       quote(kBin / "corvantalink-engine"));
    write_file(dir / ".corvanta-dudo.files", "corvanta-dudo\ncorvantalink-engine\n");
    return dir;
}

TEST(ProgramFolder, AnotherCopyKeepsItsEngineAndLoginEntryWhenOneUpdatesTheFolder) {
    test_support::TempHome home;
    Kit kit;
    auto program_dir = install_program(kit.dir() / "lib" / "corvanta-dudo");
    auto program = program_dir / "corvanta-dudo";
    Copy other({program.string()});
    ASSERT_EQ(other.line(), "ready");
    auto before = other.call("detect_tools");
    ASSERT_EQ(before["ok"], true) << before.dump();

    // The first copy installs release 0.2.0 into the folder both run from.
    auto release = install_program(kit.dir() / "release");
    auto archive = kit.dir() / "release.tar.gz";
    write_file(archive, kit.pack(release, "corvanta-dudo corvantalink-engine"));
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto installed = updater::install(fd, program_dir, "0.2.0");
    ::close(fd);
    ASSERT_TRUE(installed) << installed.error();
    // The other copy's image is the old folder's file now, deleted.
    auto image = fs::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe").string();
    ASSERT_TRUE(image.ends_with(" (deleted)")) << image;

    auto after = other.call("detect_tools");
    EXPECT_EQ(after, before);
    auto enabled = other.call("plugin:autostart|enable");
    ASSERT_EQ(enabled["ok"], true) << enabled.dump();
    auto entry = read_file(home.autostart_file());
    EXPECT_NE(entry.find("\nExec=" + program.string() + " --autostart\n"), std::string::npos)
        << entry;
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
}

// Renaming a mount point fails (EBUSY) however often the archive is downloaded: the check says so
// before anything is offered. The folder is mounted in a user and mount namespace of its own.
TEST(ProgramFolder, AFolderThatIsAMountPointIsOfferedNoUpdate) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and mount namespaces here";
    test_support::TempHome home;
    Kit kit;
    auto staged = install_program(kit.dir() / "staged");
    auto program_dir = kit.dir() / "lib" / "corvanta-dudo";
    fs::create_directories(program_dir);
    std::string script =
        "mount -t tmpfs none \"$1\" && cp -a \"$2\"/. \"$1\"/ && exec \"$1\"/corvanta-dudo";
    Copy copy({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh", program_dir.string(),
               staged.string()});
    ASSERT_EQ(copy.line(), "ready");
    auto check = copy.call("plugin:updater|check", {{"timeout", 30000}});
    EXPECT_EQ(check, (Json{{"ok", false}, {"value", updater::kCannotSwapText}})) << check.dump();
    // The mount is the copy's own: outside its namespace the folder is as it was.
    EXPECT_TRUE(fs::is_empty(program_dir));
}

}  // namespace

// The self-update end to end against a TLS server on loopback: check, download, verify, install,
// and every way an update is refused leaving the installed program exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "shell/tests/update_server.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/update.hpp"

namespace {

using namespace update_test;
using namespace std::chrono_literals;

class Updates : public ::testing::Test {
  protected:
    // Runs once before the suite. The certificate variable is set before the server exists and
    // before any check runs, so every TLS client in these tests trusts the kit's authority. The
    // release folder must be made before it is packed.
    static void SetUpTestSuite() {
        kit_ = new Kit();
        // The test authority stands in for the system's trust store.
        setenv("SSL_CERT_FILE", kit_->ca().c_str(), 1);
        // The server is built from the kit's certificate and key, so it can only come after the
        // kit. One server answers every test, and each test uses its own path prefix so routes
        // never collide.
        server_ = new TlsServer(kit_->cert(), kit_->server_key());
        kit_->make_program(kit_->dir() / "release", "new");
        // The packed release's bytes. Most cases sign and serve exactly these bytes, so a
        // successful install must leave the program folder equal to the release folder.
        good_ = new std::string(kit_->pack(kit_->dir() / "release"));
    }
    // Frees in the reverse order of creation and then unsets the certificate variable, so later
    // suites in the same process see the default trust store again.
    static void TearDownTestSuite() {
        delete server_;
        delete good_;
        delete kit_;
        unsetenv("SSL_CERT_FILE");
    }
    // Resets the swap, flush and trial-limit hooks after every test. Passing null or an empty
    // limit is how these tests return the updater to its usual behaviour; a replaced hook left set
    // would make unrelated later tests fail.
    void TearDown() override {
        updater::set_exchange(nullptr);
        updater::set_sync(nullptr);
        updater::set_trial_limit({});
    }

    // A fresh installed program (stand-ins saying "old") in a folder of its own.
    fs::path installed(const std::string& name) {
        // Each name gets its own holding folder, root-<name>, containing only "app". The "nothing
        // beside the program" checks depend on that folder starting with just the one entry.
        return kit_->make_program(kit_->dir() / ("root-" + name) / "app", "old");
    }

    // Pointers rather than objects, so that nothing is built until SetUpTestSuite runs and
    // everything is freed in a chosen order.
    static inline Kit* kit_ = nullptr;
    static inline TlsServer* server_ = nullptr;
    static inline std::string* good_ = nullptr;
};

// The stage at which a case is expected to stop: the check itself fails, the check finds nothing
// newer, the install refuses, or the install succeeds.
enum class Outcome { Installed, NoUpdate, CheckFails, InstallFails };

// One scenario of the big table: how the server is set up, what should happen, and which words the
// error must contain.
struct Case {
    std::string name;
    // Sets the server's replies; gives the manifest's address.
    std::function<std::string(Kit&, TlsServer&, const std::string& prefix)> serve;
    Outcome outcome;
    std::string error;                                  // part of the failure's text
    std::function<void(const fs::path&)> prepare = {};  // changes the installed folder first
    std::chrono::milliseconds trial{0};  // the new program's time limit (0: the usual one)
};

// Flips the lowest bit of the middle byte. For a 10-byte string that is index 5, so the length
// stays the same and only the content check can notice. The string must not be empty.
std::string flip_byte(std::string s) {
    s[s.size() / 2] ^= 0x01;
    return s;
}

// Line `n` (from 0) of a text.
std::string line(const std::string& text, int n) {
    // For example, line(sig, 1) is the second line of a signature file, which holds its base64
    // signature.
    std::istringstream in(text);
    std::string l;
    for (int i = 0; i <= n; ++i) std::getline(in, l);
    return l;
}

// Lists the holding folder, sorted, so results compare equal regardless of directory order. An
// untouched install gives just {"app"}.
std::vector<std::string> names_beside(const fs::path& program) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(program.parent_path()))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Serves the archive at <prefix>/update.tar.gz and a manifest at <prefix>/latest.json that points
// to it with the given signature. Only the body of `reply` is overwritten, so the caller's length
// and pacing options still apply. The default version 0.2.0 is newer than the 0.1.0 every check
// runs as.
std::string serve_signed(Kit& kit, TlsServer& server, const std::string& prefix,
                         const std::string& archive, const std::string& signature, Reply reply = {},
                         const std::string& version = "0.2.0") {
    reply.body = archive;
    server.set(prefix + "/update.tar.gz", reply);
    // The manifest's download address is on this same server, so the artifact is fetched over the
    // same TLS setup as the manifest.
    server.set(prefix + "/latest.json",
               Reply{kit.manifest(version, server.url(prefix + "/update.tar.gz"), signature)});
    return server.url(prefix + "/latest.json");
}

// A release whose program is `program` (the file's text) beside a good engine, packed and signed.
std::string serve_release_with(Kit& kit, TlsServer& server, const std::string& prefix,
                               const std::string& program) {
    // For example, the prefix "/case29" becomes the folder release-case29. Dropping the leading
    // slash keeps the path inside the kit's folder.
    auto release = kit.make_program(kit.dir() / ("release-" + prefix.substr(1)), "new");
    // Replaces only the program file, keeping it executable, so the archive, its list and its
    // signature are all valid. Only the trial run of the new program can then refuse it.
    write_file(release / "corvanta-dudo", program, fs::perms(0755));
    auto archive = kit.pack(release);
    return serve_signed(kit, server, prefix, archive, kit.sign(archive));
}

// Each case gets a fresh installed folder and a prefix of its own. After it runs, the same closing
// checks apply to all of them: either an exact copy of the release, or the old tree byte for byte.
TEST_F(Updates, EachServedUpdateEndsWithExactlyWhatWasInstalled) {
    const std::string& good = *good_;
    std::vector<Case> cases = {
        {"good",
         [&](Kit& k, TlsServer& s, auto p) { return serve_signed(k, s, p, good, k.sign(good)); },
         Outcome::Installed, ""},
        {"flipped byte",
         [&](Kit& k, TlsServer& s, auto p) {
             // The signature is over the good bytes but one byte of the served archive differs, so
             // only the signature check over the content can refuse it.
             return serve_signed(k, s, p, flip_byte(good), k.sign(good));
         },
         Outcome::InstallFails, "does not match the download"},
        {"other key",
         [&](Kit& k, TlsServer& s, auto p) {
             // Signed with key "b". Its key id is not the trusted key's, so it is refused on the
             // id before any signature check.
             return serve_signed(k, s, p, good, k.sign(good, "b"));
         },
         Outcome::InstallFails, "signed with another key"},
        {"right key id, other key's signature",
         [&](Kit& k, TlsServer& s, auto p) {
             // Forges the id. The decoded signature line carries the key id at bytes 2 to 9, the
             // same slice the key test below reads as key_id. Copying key "a"'s id there gets past
             // the id check, so the signature itself must fail.
             auto sig = k.sign(good, "b");
             auto raw = base64_decode(line(sig, 1));
             auto key_a = base64_decode(line(read_file(k.dir() / "a.pub"), 1));
             raw.replace(2, 8, key_a.substr(2, 8));
             // Rebuilds the four-line signature file: the untrusted comment, the altered
             // signature, then the trusted comment and its global signature unchanged.
             auto forged = line(sig, 0) + "\n" + base64(raw) + "\n" + line(sig, 2) + "\n" +
                           line(sig, 3) + "\n";
             return serve_signed(k, s, p, good, forged);
         },
         Outcome::InstallFails, "does not match the download"},
        {"trusted comment edited",
         [&](Kit& k, TlsServer& s, auto p) {
             // Signs with a trusted comment naming 0.3.0 and then edits the text to 0.2.0. The
             // global signature covers the comment, so the edit is caught even though the new text
             // matches the manifest.
             auto sig = k.sign(good, "a", false, "corvanta-dudo 0.3.0 linux-x86_64");
             sig.replace(sig.find("0.3.0"), 5, "0.2.0");
             return serve_signed(k, s, p, good, sig);
         },
         Outcome::InstallFails, "trusted comment"},
        // A genuinely signed older release announced as a newer one: a rollback.
        {"signed for another version",
         [&](Kit& k, TlsServer& s, auto p) {
             // The signature is genuine, but its trusted comment names 0.0.1 while the manifest
             // announces 0.2.0. Comparing the two is what stops an old release being passed off as
             // new.
             return serve_signed(k, s, p, good,
                                 k.sign(good, "a", false, "corvanta-dudo 0.0.1 linux-x86_64"));
         },
         Outcome::InstallFails, "signature is for \"corvanta-dudo 0.0.1 linux-x86_64\""},
        {"signed for another platform",
         [&](Kit& k, TlsServer& s, auto p) {
             // The right version on another platform. The expected text shows the comment must
             // name exactly the release and platform being installed.
             return serve_signed(k, s, p, good,
                                 k.sign(good, "a", false, "corvanta-dudo 0.2.0 darwin-aarch64"));
         },
         Outcome::InstallFails, "not \"corvanta-dudo 0.2.0 linux-x86_64\""},
        {"signed with a comment naming no release",
         [&](Kit& k, TlsServer& s, auto p) {
             // A comment in a common signing-tool form that names no release at all is refused
             // like a mismatched one.
             return serve_signed(k, s, p, good,
                                 k.sign(good, "a", false, "timestamp:1 file:update.tar.gz"));
         },
         Outcome::InstallFails, "signature is for"},
        // Nothing that is not the program's is ever deleted: a folder holding more than its list
        // names is not replaced at all.
        {"a user's file and folder beside the program",
         [&](Kit& k, TlsServer& s, auto p) { return serve_signed(k, s, p, good, k.sign(good)); },
         Outcome::InstallFails, "the program's folder holds ",
         [](const fs::path& program) {
             // A loose file and a nested folder that the file list does not name. Replacing the
             // folder would delete them, so the whole install is refused.
             write_file(program / "thesis.odt", "a user's work");
             fs::create_directories(program / "photos" / "2026");
             write_file(program / "photos" / "2026" / "cat.jpg", "meow");
         }},
        {"a user's file inside a folder of the program",
         [&](Kit& k, TlsServer& s, auto p) { return serve_signed(k, s, p, good, k.sign(good)); },
         Outcome::InstallFails,
         "the program's folder holds share/mine.txt, which its file list does not name",
         [](const fs::path& program) { write_file(program / "share" / "mine.txt", "mine"); }},
        {"a folder without a file list (a build folder)",
         [&](Kit& k, TlsServer& s, auto p) { return serve_signed(k, s, p, good, k.sign(good)); },
         Outcome::InstallFails, "file list",
         [](const fs::path& program) { fs::remove(program / ".corvanta-dudo.files"); }},
        {"a listed file the folder lacks",
         [&](Kit& k, TlsServer& s, auto p) { return serve_signed(k, s, p, good, k.sign(good)); },
         Outcome::InstallFails, "lacks share/notes.txt",
         [](const fs::path& program) { fs::remove(program / "share" / "notes.txt"); }},
        {"a link where the list names a folder",
         [&](Kit& k, TlsServer& s, auto p) { return serve_signed(k, s, p, good, k.sign(good)); },
         Outcome::InstallFails, "holds share,",
         [&](const fs::path& program) {
             // Swaps the share folder for a link into a sibling folder that holds a file of the
             // same name. A link must not pass for the listed folder. The closing check leaves
             // "elsewhere" out for this case.
             fs::remove_all(program / "share");
             fs::create_directories(program.parent_path() / "elsewhere");
             write_file(program.parent_path() / "elsewhere" / "notes.txt", "not the program's");
             fs::create_directory_symlink("../elsewhere", program / "share");
         }},
        {"archive without its file list",
         [&](Kit& k, TlsServer& s, auto p) {
             // Packs the release without its file list, in the ustar format, so the archive's
             // first member is the program rather than the list.
             auto out = k.dir() / "nolist.tar.gz";
             sh("tar --format=ustar -czf " + quote(out) + " -C " + quote(k.dir() / "release") +
                " corvanta-dudo corvantalink-engine share");
             auto bad = read_file(out);
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails, "does not start with its file list"},
        {"archive member its list does not name",
         [&](Kit& k, TlsServer& s, auto p) {
             // The members include share recursively, but the list given to the kit names only
             // "share/". share/notes.txt then arrives unnamed.
             auto bad = k.pack(k.dir() / "release", "corvanta-dudo corvantalink-engine share", "",
                               "corvanta-dudo\ncorvantalink-engine\nshare/\n");
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails, "share/notes.txt, which its file list does not name"},
        {"archive whose list names a path outside its folder",
         [&](Kit& k, TlsServer& s, auto p) {
             // The list itself names a path that climbs out of the folder. The list is rejected
             // before any member is written.
             auto bad = k.pack(k.dir() / "release", "corvanta-dudo corvantalink-engine", "",
                               "corvanta-dudo\ncorvantalink-engine\n../evil\n");
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails,
         "the update archive's file list is not valid: it names \"../evil\""},
        {"archive lacking a listed file",
         [&](Kit& k, TlsServer& s, auto p) {
             // The list names README, but the archive never supplies it, so the missing entry is
             // found once unpacking ends.
             auto bad = k.pack(k.dir() / "release", "corvanta-dudo corvantalink-engine", "",
                               "corvanta-dudo\ncorvantalink-engine\nREADME\n");
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails, "lacks README"},
        {"legacy Ed",
         [&](Kit& k, TlsServer& s, auto p) {
             // The third argument asks for the legacy signature algorithm, which the updater
             // refuses outright.
             return serve_signed(k, s, p, good, k.sign(good, "a", true));
         },
         Outcome::InstallFails, "legacy"},
        {"truncated download",
         [&](Kit& k, TlsServer& s, auto p) {
             // The reply's extra fields make the body stop short of the archive's length. The
             // expected text shows the updater notices the early end.
             return serve_signed(k, s, p, good, k.sign(good),
                                 Reply{"", std::nullopt, good.size() / 2});
         },
         Outcome::InstallFails, "ended early"},
        {"longer than announced",
         [&](Kit& k, TlsServer& s, auto p) {
             // Serves a body 4096 bytes longer than the signed archive, then replaces the route so
             // the announced length is the good size. The updater must stop at the announced
             // length rather than keep reading.
             auto longer = good + std::string(4096, 'x');
             auto url = serve_signed(k, s, p, longer, k.sign(good));
             s.set(p + "/update.tar.gz", Reply{longer, good.size()});
             return url;
         },
         Outcome::InstallFails, "longer than announced"},
        {"announced over 512 MiB",
         [&](Kit& k, TlsServer& s, auto p) {
             // 513 << 20 is 537,919,488 bytes, one MiB over a 512 MiB limit. The announced length
             // alone is enough for the refusal, and the test expects it.
             return serve_signed(k, s, p, good, k.sign(good),
                                 Reply{"", std::size_t(513) << 20, std::size_t(100)});
         },
         Outcome::InstallFails, "larger than allowed"},
        {"manifest over http",
         [&](Kit& k, TlsServer& s, auto p) {
             auto url = serve_signed(k, s, p, good, k.sign(good));
             return "http" + url.substr(5);
         },
         Outcome::CheckFails, "not https"},
        {"artifact over http",
         [&](Kit& k, TlsServer& s, auto p) {
             // The manifest itself comes over https but names a plain-http artifact. The check
             // refuses it before any download.
             s.set(
                 p + "/latest.json",
                 Reply{k.manifest(
                     "0.2.0", "http://127.0.0.1:" + std::to_string(s.port()) + p + "/update.tar.gz",
                     k.sign(good))});
             return s.url(p + "/latest.json");
         },
         Outcome::CheckFails, "not https"},
        {"version not newer",
         [&](Kit& k, TlsServer& s, auto p) {
             // An equal version is not an update: the check succeeds and finds nothing.
             return serve_signed(k, s, p, good, k.sign(good), {}, "0.1.0");
         },
         Outcome::NoUpdate, ""},
        {"pre-release of the running version",
         [&](Kit& k, TlsServer& s, auto p) {
             // A pre-release orders before its release (see the version table below), so
             // 0.1.0-rc.1 is older than 0.1.0.
             return serve_signed(k, s, p, good, k.sign(good), {}, "0.1.0-rc.1");
         },
         Outcome::NoUpdate, ""},
        {"malformed manifest",
         [&](Kit&, TlsServer& s, auto p) {
             // JSON cut off mid-object, so parsing fails during the check.
             s.set(p + "/latest.json", Reply{"{\"version\": \"0.2.0\", \"platforms\": "});
             return s.url(p + "/latest.json");
         },
         Outcome::CheckFails, "manifest is not valid"},
        {"'..' member",
         [&](Kit& k, TlsServer& s, auto p) {
             // -P keeps a leading "../" and the transform renames the program member to sit one
             // folder up, so the archive names a path outside its folder.
             auto bad = k.pack(k.dir() / "release", "corvanta-dudo corvantalink-engine",
                               "-P --transform=s,^corvanta-dudo$,../corvanta-dudo,");
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails, "outside its folder"},
        {"link member",
         [&](Kit& k, TlsServer& s, auto p) {
             // Builds a release folder whose notes file is a link to an absolute system path. The
             // archive then carries a link member, which is refused.
             auto folder = k.dir() / "with-link";
             k.make_program(folder, "new");
             fs::remove(folder / "share" / "notes.txt");
             fs::create_symlink("/etc/passwd", folder / "share" / "notes.txt");
             auto bad = k.pack(folder);
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails, "holds a link"},
        {"no engine in the archive",
         [&](Kit& k, TlsServer& s, auto p) {
             // The archive has the program and share but no engine file.
             auto bad = k.pack(k.dir() / "release", "corvanta-dudo share");
             return serve_signed(k, s, p, bad, k.sign(bad));
         },
         Outcome::InstallFails, "no program file corvantalink-engine"},
        {"server stalls",
         [&](Kit& k, TlsServer& s, auto p) {
             // The reply's last field makes the server stop sending. The stall limit of one second
             // passed to the install below turns that into the "nothing arrived" error.
             return serve_signed(k, s, p, good, k.sign(good), Reply{"", std::nullopt, 100, true});
         },
         Outcome::InstallFails, "nothing arrived"},
        // A signed release whose program cannot start here would leave every copy it reaches
        // unable to restart: it is tried from the unpacked folder before the swap.
        {"a program this computer cannot run",
         [&](Kit& k, TlsServer& s, auto p) {
             // A fixed byte pattern, the same on every run, that the kernel cannot execute. exec
             // fails with "Exec format error" while the program is tried from the unpacked folder.
             std::string noise(1000, '\0');
             for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251);
             return serve_release_with(k, s, p, noise);
         },
         Outcome::InstallFails,
         "the new version's program cannot run on this computer: Exec format error"},
        {"a program that fails at once",
         [&](Kit& k, TlsServer& s, auto p) {
             // A script that starts but exits with status 3, which the trial reports.
             return serve_release_with(k, s, p, "#!/bin/sh\nexit 3\n");
         },
         Outcome::InstallFails, "the new version's program does not run: it ended with status 3"},
        {"a program that names another version",
         [&](Kit& k, TlsServer& s, auto p) {
             // Runs and prints a version line that differs from the one the manifest announced.
             return serve_release_with(k, s, p, "#!/bin/sh\necho 'corvanta-dudo 0.1.9'\n");
         },
         Outcome::InstallFails, "says it is \"corvanta-dudo 0.1.9\", not 0.2.0"},
        {"a program that never answers",
         [&](Kit& k, TlsServer& s, auto p) {
             // Never finishes. The case's trial limit of 300 ms keeps the test short, and the
             // error names that same limit.
             return serve_release_with(k, s, p, "#!/bin/sh\nsleep 600\n");
         },
         Outcome::InstallFails,
         "the new version's program did not answer within 300 ms",
         {},
         300ms},
    };
    // n numbers both the installed folder and the server prefix, so no two cases share either one.
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // prepare runs before the snapshots, so "before" already contains the user's files that
        // must survive a refusal.
        auto program = installed(std::to_string(n));
        if (c.prepare) c.prepare(program);
        auto before = snapshot(program);
        auto beside_before = snapshot(program.parent_path());
        // n is used and then incremented: the first case uses root-0 and /case0.
        auto endpoint = c.serve(*kit_, *server_, "/case" + std::to_string(n++));
        // A zero limit returns the updater to its usual trial time.
        updater::set_trial_limit(c.trial);
        // Every check runs as version 0.1.0, so 0.2.0 is newer and 0.1.0 or 0.1.0-rc.1 are not.
        auto found = rt::block_on(updater::check(endpoint, "0.1.0"));
        std::optional<std::uint64_t> announced;
        std::uint64_t received = 0;
        if (c.outcome == Outcome::CheckFails) {
            ASSERT_FALSE(found);
            EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
        } else if (c.outcome == Outcome::NoUpdate) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_FALSE(*found);
        } else {
            ASSERT_TRUE(found) << found.error();
            ASSERT_TRUE(*found);
            EXPECT_EQ((*found)->version, "0.2.0");
            updater::Progress progress;
            // Records the length the server announced, to compare with the archive size on
            // success.
            progress.started = [&](std::optional<std::uint64_t> len) { announced = len; };
            // The download's file has no name beside the program while it arrives.
            std::vector<std::string> beside_while, names_before = names_beside(program);
            // Sums every reported length. The folder is listed only on the first report, which is
            // when a visible download file would already exist.
            progress.chunk = [&](std::size_t k) {
                received += k;
                if (beside_while.empty()) beside_while = names_beside(program);
            };
            // The last argument is the stall limit that the "server stalls" case depends on.
            auto r = updater::download_and_install(**found, kit_->pubkey(), program, progress, 1s);
            // Only when something arrived was the folder listed during the download, so only then
            // is the comparison meaningful.
            if (received > 0) {
                EXPECT_EQ(beside_while, names_before);
            }
            if (c.outcome == Outcome::InstallFails) {
                ASSERT_FALSE(r);
                EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            } else {
                ASSERT_TRUE(r) << r.error();
            }
        }
        // Nothing is left beside the program's folder, whatever happened.
        std::vector<std::string> beside;
        // "elsewhere" is created by the link case itself and is left out; anything else beside
        // "app" is a leftover of the install.
        for (auto& e : fs::directory_iterator(program.parent_path()))
            if (e.path().filename() != "elsewhere") beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"app"});
        if (c.outcome == Outcome::Installed) {
            // Success means the installed tree equals the release exactly, the new program runs,
            // and progress covered the archive: announced and received both equal its size.
            EXPECT_EQ(snapshot(program), snapshot(kit_->dir() / "release"));
            EXPECT_EQ(sh(quote(program / "corvanta-dudo")), "new\n");
            EXPECT_EQ(announced, good_->size());
            EXPECT_EQ(received, good_->size());
        } else {
            // A refusal leaves both the program folder and its holding folder exactly as they were
            // before the server was even set up.
            EXPECT_EQ(snapshot(program), before);
            EXPECT_EQ(snapshot(program.parent_path()), beside_before);
            EXPECT_EQ(sh(quote(program / "corvanta-dudo")), "old\n");
        }
    }
}

// A file system that cannot swap two folders in one step answers EINVAL.
TEST_F(Updates, AFolderSwapTheFileSystemRefusesLeavesTheProgram) {
    // The swap hook fails the way a file system without atomic exchange does, so everything up to
    // the swap succeeds and only the swap itself is refused.
    auto program = installed("einval");
    auto before = snapshot(program);
    updater::set_exchange(+[](int, const char*, const char*) {
        errno = EINVAL;
        return -1;
    });
    auto endpoint = serve_signed(*kit_, *server_, "/einval", *good_, kit_->sign(*good_));
    auto found = rt::block_on(updater::check(endpoint, "0.1.0"));
    ASSERT_TRUE(found && *found);
    auto r = updater::download_and_install(**found, kit_->pubkey(), program, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cannot swap the program's folder in one step"), std::string::npos)
        << r.error();
    // The tree is unchanged and the holding folder contains one entry only, so the unpacked new
    // tree was removed as well.
    EXPECT_EQ(snapshot(program), before);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
}

// A flush that fails (a full or failing disk) fails the install before the swap: the new tree
// is not known to be on the disk. Folders are flushed too, not only files.
TEST_F(Updates, AFailingFlushFailsTheInstallAndLeavesTheProgram) {
    // Runs twice with a fresh installed folder each time. One flush hook fails only for folders
    // and the other only for regular files, which proves both kinds are flushed before the swap.
    for (bool folders : {true, false}) {
        SCOPED_TRACE(folders ? "a folder's flush fails" : "a file's flush fails");
        auto program = installed(folders ? "sync-dir" : "sync-file");
        auto before = snapshot(program);
        if (folders)
            updater::set_sync(+[](int fd) {
                // fstat tells folders from files. Every other descriptor still goes to the real
                // fsync, so only the chosen kind fails.
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                    errno = EIO;
                    return -1;
                }
                return ::fsync(fd);
            });
        else
            updater::set_sync(+[](int fd) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    errno = ENOSPC;
                    return -1;
                }
                return ::fsync(fd);
            });
        auto endpoint = serve_signed(*kit_, *server_, std::string("/sync-") + (folders ? "d" : "f"),
                                     *good_, kit_->sign(*good_));
        auto found = rt::block_on(updater::check(endpoint, "0.1.0"));
        ASSERT_TRUE(found && *found);
        auto r = updater::download_and_install(**found, kit_->pubkey(), program, {});
        ASSERT_FALSE(r);
        // The system's texts for EIO and ENOSPC, carried into the updater's error.
        EXPECT_NE(r.error().find(folders ? "Input/output error" : "No space left"),
                  std::string::npos)
            << r.error();
        EXPECT_EQ(snapshot(program), before);
        EXPECT_EQ(names_beside(program), std::vector<std::string>{"app"});
    }
}

// A download that takes a while: its progress is told a few times a second, not once a read,
// and the lengths told add up to the download's.
TEST_F(Updates, ProgressIsToldAFewTimesASecondAndAddsUpToTheDownload) {
    // 1 MiB sent in 64 KiB pieces with an 80 ms pause: 16 pieces take about 1.2 seconds or more,
    // long enough for several timed reports.
    std::string blob = incompressible(1 << 20);
    Reply paced{};
    paced.piece = 64 * 1024;
    paced.pause = 80ms;
    auto endpoint = serve_signed(*kit_, *server_, "/paced", blob, kit_->sign(blob), paced);
    auto found = rt::block_on(updater::check(endpoint, "0.1.0"));
    ASSERT_TRUE(found && *found);
    std::vector<std::size_t> told;
    updater::Progress progress;
    progress.chunk = [&](std::size_t n) { told.push_back(n); };
    auto start = std::chrono::steady_clock::now();
    // Not an archive: the install fails once the whole download has arrived and was verified.
    auto r = updater::download_and_install(**found, kit_->pubkey(), installed("paced"), progress);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The paced pauses must not trip the stall limit. Any other error, such as the body not being
    // an archive, is expected here.
    EXPECT_EQ(r.error().find("nothing arrived"), std::string::npos) << r.error();
    std::size_t sum = 0;
    for (auto n : told) sum += n;
    EXPECT_EQ(sum, blob.size());
    // The first bytes at once, then at most one a quarter second, and the rest at the end.
    EXPECT_LE(told.size(), static_cast<std::size_t>(took / updater::kProgressEvery) + 2);
    // Along the way too, not only once at the end (the download takes over a second).
    EXPECT_GE(told.size(), 3u);
}

TEST_F(Updates, ADownloadAddressOverPlainHttpIsRefused) {
    auto program = installed("http");
    // Builds the update by hand, skipping the check that already refuses http, so the install's
    // own scheme check is what refuses it.
    updater::Update u;
    u.version = "0.2.0";
    u.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/case0/update.tar.gz";
    u.signature = base64(kit_->sign(*good_));
    auto r = updater::download_and_install(u, kit_->pubkey(), program, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not https"), std::string::npos) << r.error();
    // The refusal happens before anything is written, so the old program still runs.
    EXPECT_EQ(sh(quote(program / "corvanta-dudo")), "old\n");
}

TEST(UpdateSource, TheEnvironmentChoosesOnlyInATestBuild) {
    // The endpoint and key as they would be compiled in. The environment may override them only in
    // a test build.
    nlohmann::ordered_json config = {
        {"endpoints", {"https://app.corvanta.example/desktop/latest.json"}},
        {"pubkey", "COMPILED"}};
    setenv("CORVANTALINK_UPDATE_URL", "https://127.0.0.1:1/latest.json", 1);
    setenv("CORVANTALINK_UPDATE_PUBKEY", "FROMTEST", 1);
    auto s = updater::source_from(config);
    // The variables are unset before the expectations run, so a failed expectation cannot leave
    // them set for other tests.
    unsetenv("CORVANTALINK_UPDATE_URL");
    unsetenv("CORVANTALINK_UPDATE_PUBKEY");
#ifdef DUDO_TEST_UPDATES
    EXPECT_EQ(s.endpoint, "https://127.0.0.1:1/latest.json");
    EXPECT_EQ(s.pubkey, "FROMTEST");
#else
    EXPECT_EQ(s.endpoint, "https://app.corvanta.example/desktop/latest.json");
    EXPECT_EQ(s.pubkey, "COMPILED");
#endif
    // Another deployment of the web application never moves the updates.
    setenv("VESKO_WEB_URL", "https://elsewhere.example", 1);
    // Setting the web application's address must leave both values as compiled.
    auto unset = updater::source_from(config);
    unsetenv("VESKO_WEB_URL");
    EXPECT_EQ(unset.endpoint, "https://app.corvanta.example/desktop/latest.json");
    EXPECT_EQ(unset.pubkey, "COMPILED");
}

TEST(UpdateVersions, SemanticVersionOrder) {
    // order is -1, 0 or 1, the sign of compare(a, b).
    struct C {
        const char *a, *b;
        int order;
    };
    // Numeric parts compare as numbers (0.10.0 is newer than 0.9.9, beta.2 older than beta.11) and
    // text parts as text (rc is newer than beta). Build metadata after "+" is ignored.
    for (auto c : std::vector<C>{{"0.1.0", "0.1.0", 0},
                                 {"0.1.0", "0.2.0", -1},
                                 {"0.10.0", "0.9.9", 1},
                                 {"1.0.0-alpha", "1.0.0", -1},
                                 {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                                 {"1.0.0-beta.2", "1.0.0-beta.11", -1},
                                 {"1.0.0-rc.1", "1.0.0-beta.11", 1},
                                 {"1.0.0+build.5", "1.0.0", 0},
                                 {"2.0.0", "10.0.0", -1}}) {
        auto a = updater::parse_semver(c.a), b = updater::parse_semver(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(updater::compare(*a, *b), c.order) << c.a << " vs " << c.b;
    }
    // Refused forms: a missing part, a leading zero, an empty pre-release, a numeric pre-release
    // part with a leading zero, a "v" prefix, a fourth part, and the empty string.
    for (auto bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.0.0", ""})
        EXPECT_FALSE(updater::parse_semver(bad)) << bad;
}

TEST(UpdateManifest, APlatformWithoutAnEntryIsNoUpdate) {
    // A newer version with an entry only for another platform. The result is a successful "no
    // update", not an error.
    auto r = updater::judge_manifest(
        R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"AA"}}})",
        "0.1.0");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(UpdateKey, TheCompiledFormReadsAndAWrongOneDoesNot) {
    Kit kit;
    // The kit's compiled key form must parse, and its key id must equal bytes 2 to 9 of the
    // decoded second line of a.pub.
    auto key = updater::parse_public_key(kit.pubkey());
    ASSERT_TRUE(key) << key.error();
    auto id = base64_decode(line(read_file(kit.dir() / "a.pub"), 1)).substr(2, 8);
    EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), id);
    EXPECT_FALSE(updater::parse_public_key("not base64!"));
    // Base64 that decodes to a key-file-shaped text is still not the compiled form.
    EXPECT_FALSE(updater::parse_public_key(base64("untrusted comment: x\nAAAA\n")));
}

}  // namespace

namespace {

// Runs `ask` as an ordinary user (root may write anywhere, so as root in a child that gave root
// up, whose standard error is caught too) and gives what it answered, then what it wrote to
// standard error.
std::pair<std::string, std::string> as_ordinary_user(const std::function<std::string()>& ask) {
    // When not root, runs `ask` in this process and captures standard error through gtest. As
    // root, it forks, because dropping privileges cannot be undone in the test's own process.
    if (::geteuid() != 0) {
        ::testing::internal::CaptureStderr();
        auto text = ask();
        return {text, ::testing::internal::GetCapturedStderr()};
    }
    // One pipe carries the answer and the other carries the child's standard error.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::close(err[0]);
        ::dup2(err[1], 2);
        // The group is dropped before the user, because after setuid the child no longer has the
        // right to change its group. Status 2 marks any failure, which the parent turns into an
        // exception.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        auto text = ask();
        if (::write(out[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Reads until end of file, which comes once the child has exited and every write end is
    // closed.
    auto drain = [](int fd) {
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(fd);
        return text;
    };
    auto text = drain(out[0]);
    auto said = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any status other than a clean 0 means the child could not drop privileges or answer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cannot become an ordinary user");
    return {text, said};
}

// A program installed where this user cannot write (a system package) is not to be replaced.
// Answers the page's text, or "" when the folder may be updated.
std::string why_not_updatable_by_this_user(const fs::path& program) {
    // An empty string means updatable; otherwise it is the refusal's page text.
    return as_ordinary_user([&] {
               auto r = updater::updatable(program);
               return r ? std::string() : r.error().text;
           })
        .first;
}

// Everything below `dir` belongs to the ordinary user of as_ordinary_user (when root).
void give_to_ordinary_user(const fs::path& dir) {
    // Only root needs this, because otherwise the ordinary user is the current user. lchown
    // changes the links themselves, not whatever they point to.
    if (::geteuid() != 0) return;
    if (::chown(dir.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
    for (auto& f : fs::recursive_directory_iterator(dir))
        if (::lchown(f.path().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
}

TEST(UpdateInstall, OnlyAWritableFolderHoldingExactlyItsListIsUpdatable) {
    struct C {
        std::string name;
        std::function<void(const fs::path& program)> change;
        std::string text;
    };
    // Mode 0555: readable and enterable, with no write for anyone.
    auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    std::vector<C> cases = {
        {"as installed", [](auto&) {}, ""},
        // The swap renames inside the holding folder: without write there, no update.
        {"holding folder not writable",
         [&](const fs::path& p) { fs::permissions(p.parent_path(), read_only); },
         updater::kPackageManagerText},
        {"a user's file", [](const fs::path& p) { write_file(p / "letter.txt", "dear"); },
         updater::kForeignFilesText},
        {"no file list", [](const fs::path& p) { fs::remove(p / ".corvanta-dudo.files"); },
         updater::kForeignFilesText},
        // Every click would download the whole archive and then fail at the swap.
        {"a file system that cannot exchange two folders",
         [](auto&) {
             // Makes atomic exchange look unsupported, so the updatable check refuses the folder
             // before any download. The hook is reset after each case.
             updater::set_exchange(+[](int, const char*, const char*) {
                 errno = EINVAL;
                 return -1;
             });
         },
         updater::kCannotSwapText},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_test::Kit kit;
        // The program sits at lib/<program name>. Everything is opened to full permissions so the
        // dropped-privilege child can write there; otherwise even the as-installed case would be
        // refused.
        auto holder = kit.dir() / "lib";
        auto program = kit.make_program(holder / "corvanta-dudo", "old");
        for (auto& p : {kit.dir(), holder}) fs::permissions(p, fs::perms::all);
        fs::permissions(program, fs::perms::all);
        fs::permissions(program / "share", fs::perms::all);
        for (auto& f : fs::recursive_directory_iterator(program))
            if (f.is_regular_file()) fs::permissions(f.path(), fs::perms::all);
        // The change is applied after the permissions are opened, so the read-only case's
        // restriction is the one that sticks.
        c.change(program);
        EXPECT_EQ(why_not_updatable_by_this_user(program), c.text);
        updater::set_exchange(nullptr);
        // Gives write back to the holding folder that the read-only case took away.
        fs::permissions(holder, fs::perms::all);
        // Asking leaves nothing beside the program.
        EXPECT_EQ(names_beside(program), std::vector<std::string>{"corvanta-dudo"});
    }
}

}  // namespace

namespace {

// A leftover unpacked folder from an interrupted install sits beside the program, with a file list
// naming only "share/". The exclusive flock on the holding folder stands for another updater at
// work.
TEST_F(Updates, OneInstallAtATimeAndWhatAnInterruptedOneLeftIsCleared) {
    auto program = installed("lock");
    auto leftover = program.parent_path() / ".app.update-Ab12Cd";
    fs::create_directories(leftover / "share");
    write_file(leftover / ".corvanta-dudo.files", "share/\n");
    auto endpoint = serve_signed(*kit_, *server_, "/lock", *good_, kit_->sign(*good_));
    auto found = rt::block_on(updater::check(endpoint, "0.1.0"));
    ASSERT_TRUE(found && *found);

    // Another program holds the lock while it installs.
    int other = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock is on the holding folder, the same one the updater locks.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto before = snapshot(program);
    auto busy = updater::download_and_install(**found, kit_->pubkey(), program, {});
    ASSERT_FALSE(busy);
    // A held lock refuses the install at once and leaves the tree untouched.
    EXPECT_NE(busy.error().find("another update"), std::string::npos) << busy.error();
    EXPECT_EQ(snapshot(program), before);
    ::close(other);

    // Once the lock is released the install succeeds, and it clears the leftover folder on the
    // way.
    auto r = updater::download_and_install(**found, kit_->pubkey(), program, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sh(quote(program / "corvanta-dudo")), "new\n");
    EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace

namespace {

// Sorted names directly inside `dir`, so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// What an interrupted install leaves beside the program: the start clears only what the
// updater's lists name; a user's file left in an old folder is kept in sight, a link is not
// followed.
TEST(UpdateInstall, ALeftoverFromAnInterruptedInstallGoesButNothingElse) {
    update_test::Kit kit;
    auto root = kit.dir() / "lib";
    auto program = kit.make_program(root / "app", "old");
    // Unpacking stopped halfway: the list came first, a part of what it names followed.
    auto unpacked = root / ".app.update-Ab12Cd";
    // The list names four entries but only the folder and half of the program exist. The clearing
    // works from the list, so a partial tree must still go entirely.
    fs::create_directories(unpacked / "share");
    write_file(unpacked / ".corvanta-dudo.files",
               "corvanta-dudo\ncorvantalink-engine\nshare/\nshare/notes.txt\n");
    write_file(unpacked / "corvanta-dudo", "half");
    // Stopped after the swap: the old program, with a file dropped in at the last moment.
    auto old = kit.make_program(root / ".app.update-Zz99Yy", "older");
    write_file(old / "diary.txt", "mine");
    // Not a folder of ours at all.
    fs::create_directories(kit.dir() / "docs");
    write_file(kit.dir() / "docs" / "keep.txt", "keep");
    // A leftover-looking name that is a link to a folder elsewhere. It is neither followed nor
    // removed.
    fs::create_directory_symlink("../docs", root / ".app.update-Lnk123");
    write_file(root / "other.txt", "other");
    // A kill between making a download's file and unlinking it leaves the name; only that form.
    write_file(root / ".corvanta-dudo-download-Q1w2E3", "half a download");
    write_file(root / ".corvanta-dudo-download-notes.txt", "someone's");
    fs::create_directories(root / ".corvanta-dudo-download-Dir123");

    updater::clear_leftovers(program);

    // The half-unpacked folder and the download file are gone, the old folder became
    // app.kept-Zz99Yy, and everything not of the updater's making is untouched.
    EXPECT_EQ(names_in(root),
              (std::vector<std::string>{".app.update-Lnk123", ".corvanta-dudo-download-Dir123",
                                        ".corvanta-dudo-download-notes.txt", "app",
                                        "app.kept-Zz99Yy", "other.txt"}));
    EXPECT_EQ(names_in(root / "app.kept-Zz99Yy"), std::vector<std::string>{"diary.txt"});
    EXPECT_EQ(read_file(root / "app.kept-Zz99Yy" / "diary.txt"), "mine");
    EXPECT_EQ(read_file(kit.dir() / "docs" / "keep.txt"), "keep");
    EXPECT_EQ(sh(quote(program / "corvanta-dudo")), "old\n");

    // While an install holds the lock, its folder is not touched.
    auto busy = root / ".app.update-Bu5y00";
    // An empty list, so once it is free to clear, the folder goes completely.
    fs::create_directories(busy);
    write_file(busy / ".corvanta-dudo.files", "");
    int lock = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // While the lock is held, clearing must skip this folder, since it may be a live install's
    // tree.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    updater::clear_leftovers(program);
    EXPECT_TRUE(fs::exists(busy));
    ::close(lock);
    // With the lock released, the same call now removes it.
    updater::clear_leftovers(program);
    EXPECT_FALSE(fs::exists(busy));
}

// The old program's own files that cannot be removed (a read-only folder of it) stay in sight
// beside the program, and standard error says where, which and why, apart from a user's file.
TEST(UpdateInstall, WhatCannotBeRemovedIsKeptAndSaidWhy) {
    update_test::Kit kit;
    auto root = kit.dir() / "lib";
    auto program = kit.make_program(root / "app", "old");
    // An old folder with a user's file added. Its share is made read-only below, so the ordinary
    // user cannot delete share/notes.txt.
    auto old = kit.make_program(root / ".app.update-Zz99Yy", "older");
    write_file(old / "diary.txt", "mine");
    for (auto& p : {kit.dir(), root}) fs::permissions(p, fs::perms::all);
    // As root, the tree must belong to the user that the child becomes, or else every removal
    // would fail and not just the one in share.
    give_to_ordinary_user(root);
    fs::permissions(old / "share", fs::perms(0555));
    auto said = as_ordinary_user([&] {
                    updater::clear_leftovers(program);
                    return std::string();
                }).second;
    auto kept = root / "app.kept-Zz99Yy";
    // Gives share its write back after the child has finished.
    fs::permissions(kept / "share", fs::perms::all);
    // One line names the kept folder, the program's file that could not go with its error text,
    // and the user's file, kept as not the program's.
    EXPECT_EQ(said, "updates: kept " + kept.string() +
                        ": the program's own share/notes.txt (Permission denied) could not be "
                        "removed; diary.txt is not the program's\n");
    // The program's other files were removed; only the user's file and the undeletable folder
    // remain.
    EXPECT_EQ(names_in(kept), (std::vector<std::string>{"diary.txt", "share"}));
    EXPECT_EQ(read_file(kept / "share" / "notes.txt"), "notes of older\n");
    EXPECT_EQ(sh(quote(program / "corvanta-dudo")), "old\n");
}

// A file put into the program's folder between the last look and the swap goes with the old
// folder: it is kept, not deleted with it.
TEST_F(Updates, AFileAddedDuringTheSwapIsKept) {
    auto program = installed("race");
    // The hook is a plain function pointer, so the lambda cannot capture. A static gives it the
    // path instead.
    static fs::path dropped;
    dropped = program / "dropped-in.txt";
    // Writes into the program's folder just before the real exchange, the latest moment a file can
    // appear. After the swap that file sits in the old folder.
    updater::set_exchange(+[](int dir_fd, const char* a, const char* b) {
        write_file(dropped, "just saved");
        return ::renameat2(dir_fd, a, dir_fd, b, RENAME_EXCHANGE);
    });
    auto endpoint = serve_signed(*kit_, *server_, "/race", *good_, kit_->sign(*good_));
    auto found = rt::block_on(updater::check(endpoint, "0.1.0"));
    ASSERT_TRUE(found && *found);
    auto r = updater::download_and_install(**found, kit_->pubkey(), program, {});
    ASSERT_TRUE(r) << r.error();
    // The swap still succeeds, and the program folder equals the release exactly, without the
    // dropped file.
    EXPECT_EQ(snapshot(program), snapshot(kit_->dir() / "release"));
    auto beside = names_in(program.parent_path());
    // The old folder is kept under "app.kept-" followed by its suffix, and it holds only the file
    // that came too late.
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_EQ(beside[0], "app");
    EXPECT_TRUE(beside[1].starts_with("app.kept-")) << beside[1];
    EXPECT_EQ(names_in(program.parent_path() / beside[1]),
              std::vector<std::string>{"dropped-in.txt"});
}

// The release script: its archive starts with the folder's file list, and a program built with
// the test switch or naming another version is refused before anything is written.
TEST(Release, TheArchiveStartsWithItsListAndATestBuildIsRefused) {
    update_test::Kit kit;
    auto release = fs::path(DUDO_SOURCE_DIR) / "scripts/release";
    // Runs the script from the kit's folder with the key, version 0.2.0, a download address and
    // the output archive.
    auto run = [&](const fs::path& folder, const fs::path& archive) {
        return "cd " + quote(kit.dir()) + " && " + quote(release) + " " + quote(folder) + " " +
               quote(kit.dir() / "a.key") + " 0.2.0 https://127.0.0.1/u.tar.gz " + quote(archive);
    };
    auto good = kit.make_program(kit.dir() / "good", "new");
    // A stale list in the folder. The script writes the real one, as the expected tar contents
    // show.
    write_file(good / ".corvanta-dudo.files", "stale\n");
    // Named from where the script runs, as a maker types it.
    sh(run("good", "good.tar.gz") + " >/dev/null");
    // tar lists members in archive order, so the file list coming first is checked directly.
    EXPECT_EQ(
        sh("tar -tzf " + quote(kit.dir() / "good.tar.gz")),
        ".corvanta-dudo.files\ncorvanta-dudo\ncorvantalink-engine\nshare/\nshare/notes.txt\n");
    EXPECT_EQ(sh("tar -xOzf " + quote(kit.dir() / "good.tar.gz") + " .corvanta-dudo.files"),
              "corvanta-dudo\ncorvantalink-engine\nshare/\nshare/notes.txt\n");

    auto test_build = kit.make_program(kit.dir() / "test-build", "new", {}, true);
    // "2>&1 >/dev/null" sends the script's errors into the captured output and discards its normal
    // output. "echo $?" then appends the exit status, expected to be 1.
    auto refused = sh(run(test_build, kit.dir() / "test.tar.gz") + " 2>&1 >/dev/null; echo $?");
    EXPECT_NE(refused.find("is a test build"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with("1\n")) << refused;
    // Refused before anything is written: no archive exists.
    EXPECT_FALSE(fs::exists(kit.dir() / "test.tar.gz"));

    // Every updater would refuse a program that is not the release's version.
    auto other = kit.make_program(kit.dir() / "other-version", "new");
    // The fake program prints a different version on its first line, followed by a second line.
    write_file(other / "corvanta-dudo",
               "#!/bin/sh\necho 'corvanta-dudo 0.1.9'\necho 'updates: compiled endpoint and key "
               "only'\n",
               fs::perms(0755));
    auto mismatch = sh(run(other, kit.dir() / "other.tar.gz") + " 2>&1 >/dev/null; echo $?");
    EXPECT_NE(mismatch.find("is not version 0.2.0 (--build-info says: corvanta-dudo 0.1.9)"),
              std::string::npos)
        << mismatch;
    // A mismatched version likewise leaves no archive.
    EXPECT_FALSE(fs::exists(kit.dir() / "other.tar.gz"));
}

}  // namespace

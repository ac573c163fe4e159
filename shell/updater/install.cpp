#include "shell/updater/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

int real_exchange(int dir_fd, const char* a, const char* b) {
    return ::renameat2(dir_fd, a, dir_fd, b, RENAME_EXCHANGE);
}
std::atomic<ExchangeFn> g_exchange{nullptr};
std::atomic<SyncFn> g_sync{nullptr};
std::atomic<std::chrono::milliseconds> g_trial_limit{kTrialLimit};

ExchangeFn exchange_fn() {
    ExchangeFn f = g_exchange.load();
    return f ? f : real_exchange;
}

// Every flush of the install goes through here, so tests can make one fail.
int sync_fd(int fd) {
    SyncFn f = g_sync.load();
    return f ? f(fd) : ::fsync(fd);
}

// Holds a descriptor; closes it when dropped.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
};

// The archive's bytes, inflated as they are read.
class Gunzip {
  public:
    explicit Gunzip(int fd) : fd_(fd) {
        zs_.zalloc = Z_NULL;
        zs_.zfree = Z_NULL;
        zs_.opaque = Z_NULL;
        // 16 + window bits: a gzip wrapper, not zlib's own.
        ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    }
    ~Gunzip() {
        if (ok_) inflateEnd(&zs_);
    }
    // Fills `out` completely; fails at a premature end or corrupt data.
    Result<void> read_exact(std::uint8_t* out, size_t n) {
        if (!ok_) return std::unexpected("the update archive cannot be read");
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(n);
        while (zs_.avail_out > 0) {
            if (ended_) return std::unexpected("the update archive ends early");
            if (zs_.avail_in == 0) {
                ssize_t got = ::read(fd_, in_.data(), in_.size());
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(errno_text(errno));
                }
                if (got == 0) return std::unexpected("the update archive ends early");
                zs_.next_in = in_.data();
                zs_.avail_in = static_cast<uInt>(got);
            }
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return std::unexpected("the update archive is not a valid gzip file");
            }
        }
        return {};
    }

  private:
    int fd_;
    z_stream zs_{};
    bool ok_ = false;
    bool ended_ = false;
    std::array<std::uint8_t, 64 * 1024> in_{};
};

std::uint64_t octal(const std::uint8_t* p, size_t n, bool& ok) {
    std::uint64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (std::uint64_t(1) << 60)) {
            ok = false;
            return 0;
        }
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != 0) ok = false;
    if (!any) ok = false;
    return v;
}

std::string field(const std::uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// The member's path inside the folder, checked: relative, no "..", no empty or "." parts (a
// leading "./" is allowed). Empty for the archive's own top folder.
Result<std::string> member_path(const std::string& raw) {
    if (raw.empty()) return std::unexpected("the update archive has a member without a name");
    if (raw.front() == '/')
        return std::unexpected("the update archive has an absolute name: " + raw);
    std::string out;
    std::string_view rest = raw;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..")
            return std::unexpected("the update archive has a name outside its folder: " + raw);
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

Result<void> write_all(int fd, const std::uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

using FileList = std::map<std::string, bool>;  // relative path → whether it is a folder

constexpr std::size_t kMaxFileList = 1 << 20;

// Checks one name of the list or the archive: relative, no empty, "." or ".." parts.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The list's entries, or why it is not valid ("it names …").
Result<FileList> parse_file_list(std::string_view text) {
    auto bad = [](std::string why) -> Result<FileList> { return std::unexpected(std::move(why)); };
    FileList out;
    size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return bad("its last line has no line break");
        auto line = text.substr(start, nl - start);
        start = nl + 1;
        bool folder = line.ends_with('/');
        if (folder) line.remove_suffix(1);
        if (!plain_relative(line) || line == kFileListName)
            return bad("it names \"" + std::string(line) + "\"");
        if (!out.emplace(std::string(line), folder).second)
            return bad("it names " + std::string(line) + " twice");
    }
    // A listed entry's folder is listed too, so removing listed entries empties every folder.
    for (auto& [path, folder] : out) {
        auto slash = path.rfind('/');
        if (slash == std::string::npos) continue;
        auto it = out.find(path.substr(0, slash));
        if (it == out.end() || !it->second) return bad("it names " + path + " but not its folder");
    }
    return out;
}

Result<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit) {
    Fd f(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected("too large");
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > limit) return std::unexpected("too large");
    }
    return text;
}

// The folder's own list; an error reads after "its " or "the program's ".
Result<FileList> read_file_list(int dir_fd) {
    auto text = read_small_file(dir_fd, kFileListName, kMaxFileList);
    if (!text)
        return std::unexpected(std::string("file list ") + kFileListName +
                               " cannot be read: " + text.error());
    auto list = parse_file_list(*text);
    if (!list)
        return std::unexpected(std::string("file list ") + kFileListName +
                               " is not valid: " + list.error());
    return list;
}

// Whether the folder holds exactly the listed entries (and the list), each of its kind. Links
// are never followed: a link is never a listed file or folder.
Result<void> walk_exact(int dir_fd, const std::string& prefix, const FileList& list,
                        std::size_t& seen) {
    int copy = ::dup(dir_fd);
    if (copy < 0) return std::unexpected(errno_text(errno));
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return std::unexpected(errno_text(errno));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = prefix + std::string(name);
        if (prefix.empty() && name == kFileListName) continue;
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected("holds " + rel + ", which cannot be read: " + errno_text(errno));
        auto it = list.find(rel);
        bool folder = S_ISDIR(st.st_mode);
        if (it == list.end() || it->second != folder || (!folder && !S_ISREG(st.st_mode)))
            return std::unexpected("holds " + rel + ", which its file list does not name");
        ++seen;
        if (folder) {
            Fd sub(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0)
                return std::unexpected("holds " + rel +
                                       ", which cannot be read: " + errno_text(errno));
            if (auto r = walk_exact(sub.fd, rel + "/", list, seen); !r) return r;
        }
    }
    return {};
}

Result<void> holds_exactly(int dir_fd, const FileList& list) {
    std::size_t seen = 0;
    if (auto r = walk_exact(dir_fd, "", list, seen); !r) return r;
    if (seen != list.size()) {
        for (auto& [path, folder] : list) {
            struct stat st {};
            if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected("lacks " + path + ", which its file list names");
        }
        return std::unexpected("does not hold what its file list names");
    }
    return {};
}

// Opens the folder that holds `path` inside `dir_fd`, one part at a time and never through a
// link, so a listed name cannot reach outside the folder.
int open_holder(int dir_fd, const std::string& path, std::string& base) {
    int fd = ::dup(dir_fd);
    size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) {
            base = path.substr(start);
            return fd;
        }
        auto part = path.substr(start, slash - start);
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return -1;
        fd = next;
        start = slash + 1;
    }
}

// Deletes the listed entries of a folder (a folder only when it is empty) and the list itself;
// anything the list does not name stays. Gives the listed entries that could not go, with why
// (a folder left because it holds something unlisted is not one of them).
std::vector<std::string> remove_listed(int dir_fd, const FileList& list) {
    std::vector<std::string> stuck;
    // Reverse order: a folder's entries sort after the folder.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        std::string base;
        Fd holder(open_holder(dir_fd, it->first, base));
        int e = 0;
        if (holder.fd < 0)
            e = errno;
        else if (::unlinkat(holder.fd, base.c_str(), it->second ? AT_REMOVEDIR : 0) != 0)
            e = errno;
        if (e != 0 && e != ENOENT && !(it->second && (e == ENOTEMPTY || e == EEXIST)))
            stuck.push_back(it->first + " (" + errno_text(e) + ")");
    }
    ::unlinkat(dir_fd, kFileListName, 0);
    return stuck;
}

// The entries of a folder that `list` does not name (every entry when there is no list), at most
// `limit` of them; listed folders are looked into.
void unlisted(int dir_fd, const std::string& prefix, const FileList* list,
              std::vector<std::string>& out, std::size_t limit) {
    int copy = ::dup(dir_fd);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
        if (copy >= 0) ::close(copy);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = prefix + std::string(name);
        auto it = list ? list->find(rel) : FileList::const_iterator();
        if (!list || it == list->end()) {
            if (out.size() < limit) out.push_back(rel);
            continue;
        }
        if (!it->second) continue;  // one of the program's files that could not go
        Fd sub(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd >= 0) unlisted(sub.fd, rel + "/", list, out, limit);
    }
    ::closedir(d);
}

// "a and b", "a, b, c and 4 more": a few names of a long list.
std::string some_of(const std::vector<std::string>& names) {
    std::size_t shown = std::min<std::size_t>(names.size(), 3);
    std::string out;
    for (std::size_t i = 0; i < shown; ++i)
        out += (i == 0 ? "" : i + 1 == shown && names.size() <= 3 ? " and " : ", ") + names[i];
    if (names.size() > 3) out += " and " + std::to_string(names.size() - 3) + " more";
    return out;
}

// Clears a folder this updater made beside the program's: unpacked content, or the old program
// after a swap. Both carry a file list naming everything the updater put there (an archive's list
// is unpacked first); what is left moves to a visible folder beside the program, and standard
// error says what stayed and why.
void clear_staging(int parent_fd, const fs::path& parent, const std::string& staging,
                   const std::string& program) {
    std::vector<std::string> stuck, foreign;
    {
        Fd dir(
            ::openat(parent_fd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) return;
        auto list = read_file_list(dir.fd);
        if (list)
            stuck = remove_listed(dir.fd, *list);
        else
            ::unlinkat(dir.fd, kFileListName, 0);
        unlisted(dir.fd, "", list ? &*list : nullptr, foreign, 64);
    }
    if (::unlinkat(parent_fd, staging.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    int rmdir_error = errno;
    std::string why;
    if (!stuck.empty()) why = "the program's own " + some_of(stuck) + " could not be removed";
    if (!foreign.empty())
        why += (why.empty() ? "" : "; ") + some_of(foreign) +
               (foreign.size() == 1 ? " is" : " are") + " not the program's";
    if (why.empty()) why = "it could not be removed (" + errno_text(rmdir_error) + ")";
    auto kept = program + ".kept-" + staging.substr(staging.size() - 6);
    if (::renameat2(parent_fd, staging.c_str(), parent_fd, kept.c_str(), RENAME_NOREPLACE) == 0)
        fprintf(stderr, "updates: kept %s: %s\n", (parent / kept).c_str(), why.c_str());
    else
        fprintf(stderr, "updates: left %s as it is: %s\n", (parent / staging).c_str(), why.c_str());
}

void remove_leftovers(int parent_fd, const fs::path& parent, const std::string& name) {
    std::string prefix = "." + name + ".update-";
    int copy = ::dup(parent_fd);
    if (copy < 0) return;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return;
    }
    std::vector<std::string> found, downloads;
    const std::string_view download = kDownloadPrefix;
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string entry = e->d_name;
        struct stat st {};
        if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix) &&
            ::fstatat(parent_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            found.push_back(entry);
        // A download's name lives only until the unlink that follows its creation; a download
        // still running keeps its data through its descriptor.
        else if (entry.size() == download.size() + 6 && entry.starts_with(download) &&
                 ::fstatat(parent_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            downloads.push_back(entry);
    }
    ::closedir(d);
    for (auto& entry : found) clear_staging(parent_fd, parent, entry, name);
    for (auto& entry : downloads) ::unlinkat(parent_fd, entry.c_str(), 0);
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " ms";
}

// Runs `program --build-info` (standard input and error the null device, in a process group of
// its own) and checks that it answers as the release `version`: its first line is
// "corvanta-dudo <version>". Blocks for at most the trial's time limit.
Result<void> try_new_program(const fs::path& program, std::string_view version) {
    const std::string what = "the new version's program";
    int out[2], failed[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected("cannot try " + what + ": " + errno_text(errno));
    if (::pipe2(failed, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected("cannot try " + what + ": " + errno_text(e));
    }
    Fd out_r(out[0]), failed_r(failed[0]);
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    std::string path = program.string();
    std::string flag = "--build-info";
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: another thread may hold any lock.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(null.fd, 0);
        ::dup2(out[1], 1);
        ::dup2(null.fd, 2);
        ::execv(path.c_str(), argv);
        int e = errno;
        (void)!::write(failed[1], &e, sizeof e);
        ::_exit(127);
    }
    int fork_error = errno;
    ::close(out[1]);
    ::close(failed[1]);
    if (pid < 0) return std::unexpected("cannot try " + what + ": " + errno_text(fork_error));

    // The exec's own failure arrives at once; a started program closes this pipe.
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(failed_r.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    auto deadline = std::chrono::steady_clock::now() + g_trial_limit.load();
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
    };
    std::string answer;
    bool timed_out = false;
    if (n != sizeof exec_error) {
        char buf[4096];
        for (;;) {
            pollfd p{out_r.fd, POLLIN, 0};
            int ready = ::poll(&p, 1, left_ms());
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                timed_out = true;
                break;
            }
            ssize_t got = ::read(out_r.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (answer.size() < 64 * 1024) answer.append(buf, static_cast<size_t>(got));
        }
    }
    int status = 0;
    while (!timed_out) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (w == 0 && left_ms() == 0) timed_out = true;
        if (w == 0 && !timed_out) ::usleep(5000);
    }
    if (timed_out) {
        // The program and whatever it started.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (n == sizeof exec_error)
        return std::unexpected(what + " cannot run on this computer: " + errno_text(exec_error));
    if (timed_out)
        return std::unexpected(what + " did not answer within " +
                               duration_text(g_trial_limit.load()));
    if (WIFSIGNALED(status))
        return std::unexpected(what + " does not run: it ended with signal " +
                               std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(what + " does not run: it ended with status " +
                               std::to_string(WEXITSTATUS(status)));
    auto first = answer.substr(0, answer.find('\n'));
    auto expected = std::string(kExecutableName) + " " + std::string(version);
    if (first != expected)
        return std::unexpected(what + " says it is \"" + first + "\", not " + std::string(version));
    return {};
}

// Whether the program's folder can be swapped where it is: a folder that is the root of a mount
// cannot be renamed (EBUSY), and some file systems cannot exchange two folders (EINVAL). The
// exchange is tried on two empty folders of our own, named like an unpacked update so that a kill
// leaves them to the next start's clearing; holding the install lock, so no install clears them
// meanwhile. While another program installs, the try is skipped.
Result<void> can_swap(const fs::path& program_dir) {
    auto parent = program_dir.parent_path();
    struct statx self {
    }, holder{};
    if (::statx(AT_FDCWD, program_dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &self) !=
            0 ||
        ::statx(AT_FDCWD, parent.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &holder) != 0)
        return std::unexpected("cannot read " + program_dir.string() + ": " + errno_text(errno));
    bool mount_root = (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                      (self.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (mount_root || self.stx_dev_major != holder.stx_dev_major ||
        self.stx_dev_minor != holder.stx_dev_minor)
        return std::unexpected(program_dir.string() +
                               " is a mount point, which cannot be swapped for a new folder");
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.fd < 0 || ::flock(parent_fd.fd, LOCK_EX | LOCK_NB) != 0) return {};
    auto name = program_dir.filename().string();
    std::string a = (parent / ("." + name + ".update-XXXXXX")).string(), b = a;
    if (!::mkdtemp(a.data())) return {};
    if (!::mkdtemp(b.data())) {
        ::rmdir(a.c_str());
        return {};
    }
    auto a_name = fs::path(a).filename().string(), b_name = fs::path(b).filename().string();
    int rc = exchange_fn()(parent_fd.fd, a_name.c_str(), b_name.c_str());
    int e = errno;
    ::unlinkat(parent_fd.fd, a_name.c_str(), AT_REMOVEDIR);
    ::unlinkat(parent_fd.fd, b_name.c_str(), AT_REMOVEDIR);
    if (rc != 0)
        return std::unexpected("the file system of " + parent.string() +
                               " cannot exchange two folders (" + errno_text(e) + ")");
    return {};
}

// Flushes every listed folder of a new tree and the tree itself, so what the swap makes visible
// is on the disk.
Result<void> sync_folders(int dir_fd, const FileList& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!it->second) continue;
        Fd sub(
            ::openat(dir_fd, it->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0 || sync_fd(sub.fd) != 0)
            return std::unexpected("cannot flush " + it->first + ": " + errno_text(errno));
    }
    if (sync_fd(dir_fd) != 0)
        return std::unexpected("cannot flush the new folder: " + errno_text(errno));
    return {};
}

}  // namespace

void set_exchange(ExchangeFn f) {
    g_exchange = f;
}

void set_sync(SyncFn f) {
    g_sync = f;
}

Result<void> unpack(int archive_fd, int dir_fd, std::uint64_t max_bytes) {
    Gunzip gz(archive_fd);
    std::array<std::uint8_t, 512> block{};
    std::vector<std::uint8_t> data(64 * 1024);
    std::uint64_t total = 0;
    int zero_blocks = 0;
    // The list comes first, so whatever an interrupted unpack leaves is named by it.
    std::optional<FileList> list;
    for (;;) {
        if (auto r = gz.read_exact(block.data(), block.size()); !r) return r;
        bool zero = true;
        for (auto b : block)
            if (b) zero = false;
        if (zero) {
            // Two zero blocks end the archive.
            if (++zero_blocks < 2) continue;
            if (!list) return std::unexpected("the update archive has no file list");
            if (auto r = holds_exactly(dir_fd, *list); !r)
                return std::unexpected("the update archive " + r.error());
            return sync_folders(dir_fd, *list);
        }
        if (zero_blocks) return std::unexpected("the update archive is not a valid tar file");
        bool ok = true;
        auto checksum = octal(block.data() + 148, 8, ok);
        std::uint64_t sum = 0;
        for (size_t i = 0; i < block.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
        if (!ok || sum != checksum)
            return std::unexpected("the update archive is not a valid tar file");
        auto size = octal(block.data() + 124, 12, ok);
        auto mode = static_cast<mode_t>(octal(block.data() + 100, 8, ok) & 0777);
        if (!ok) return std::unexpected("the update archive is not a valid tar file");
        std::string name = field(block.data(), 100);
        if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
            std::string prefix = field(block.data() + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        char type = static_cast<char>(block[156]);
        auto path = member_path(name);
        if (!path) return std::unexpected(path.error());
        if (type == '1' || type == '2')
            return std::unexpected("the update archive holds a link: " + name);
        if (type != '5' && type != '0' && type != '\0')
            return std::unexpected(
                "the update archive holds something that is not a file or folder: " + name);
        if (type == '5' && path->empty()) {
            if (size != 0) return std::unexpected("the update archive is not a valid tar file");
            continue;
        }
        bool is_list = !list && *path == kFileListName && type != '5';
        if (!list && !is_list)
            return std::unexpected("the update archive does not start with its file list");
        if (!is_list) {
            auto it = list->find(*path);
            if (it == list->end() || it->second != (type == '5'))
                return std::unexpected("the update archive holds " + *path +
                                       ", which its file list does not name");
        }
        if (type == '5') {
            if (size != 0) return std::unexpected("the update archive is not a valid tar file");
            if (::mkdirat(dir_fd, path->c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
            struct stat st {};
            if (::fstatat(dir_fd, path->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                return std::unexpected("the update archive holds " + *path + " twice");
            if (::fchmodat(dir_fd, path->c_str(), mode | 0700, 0) != 0)
                return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
            continue;
        }
        total += size;
        if (total > max_bytes)
            return std::unexpected("the update archive unpacks to more than allowed");
        if (is_list && size > kMaxFileList)
            return std::unexpected("the update archive's file list is too large");
        // Nothing in the new folder is a link (they are refused), so no part of the path can
        // lead outside it; O_EXCL refuses a name given twice.
        Fd out(::openat(dir_fd, path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
        if (out.fd < 0) return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
        std::string list_text;
        std::uint64_t left = size;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, data.size()));
            if (auto r = gz.read_exact(data.data(), n); !r) return r;
            if (auto r = write_all(out.fd, data.data(), n); !r)
                return std::unexpected("cannot unpack " + *path + ": " + r.error());
            if (is_list) list_text.append(reinterpret_cast<const char*>(data.data()), n);
            left -= n;
        }
        if (auto pad = (512 - size % 512) % 512; pad > 0)
            if (auto r = gz.read_exact(block.data(), pad); !r) return r;
        if (::fchmod(out.fd, mode) != 0 || sync_fd(out.fd) != 0)
            return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
        if (is_list) {
            auto parsed = parse_file_list(list_text);
            if (!parsed)
                return std::unexpected("the update archive's file list is not valid: " +
                                       parsed.error());
            list = std::move(*parsed);
            // The list's own entry is durable before anything it names is made.
            if (sync_fd(dir_fd) != 0)
                return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
        }
    }
}

bool can_replace(const fs::path& program_dir) {
    return ::access(program_dir.c_str(), W_OK | X_OK) == 0 &&
           ::access(program_dir.parent_path().c_str(), W_OK | X_OK) == 0;
}

std::expected<void, NotUpdatable> updatable(const fs::path& program_dir) {
    auto where = program_dir.empty() ? std::string("the program's folder") : program_dir.string();
    if (program_dir.empty() || !can_replace(program_dir))
        return std::unexpected(
            NotUpdatable{kPackageManagerText,
                         where + " cannot be replaced by this user, so no update is offered"});
    Fd dir(::open(program_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0)
        return std::unexpected(
            NotUpdatable{kForeignFilesText, "cannot read " + where + ": " + errno_text(errno)});
    auto list = read_file_list(dir.fd);
    Result<void> exact = list ? holds_exactly(dir.fd, *list) : std::unexpected(list.error());
    if (!exact)
        return std::unexpected(
            NotUpdatable{kForeignFilesText,
                         where + ": " + (list ? "it " : "its ") + exact.error() +
                             "; only a folder holding exactly the program's files is updated"});
    if (auto swap = can_swap(program_dir); !swap)
        return std::unexpected(
            NotUpdatable{kCannotSwapText, swap.error() + ", so no update is offered"});
    return {};
}

void set_trial_limit(std::chrono::milliseconds limit) {
    g_trial_limit = limit.count() > 0 ? limit : kTrialLimit;
}

void clear_leftovers(const fs::path& program_dir) {
    auto parent = program_dir.parent_path();
    auto name = program_dir.filename().string();
    if (name.empty() || parent.empty()) return;
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.fd < 0) return;
    // An install running now owns what is beside the folder.
    if (::flock(parent_fd.fd, LOCK_EX | LOCK_NB) != 0) return;
    remove_leftovers(parent_fd.fd, parent, name);
}

Result<void> install(int archive_fd, const fs::path& program_dir, std::string_view version) {
    auto parent = program_dir.parent_path();
    auto name = program_dir.filename().string();
    if (name.empty() || parent.empty()) return std::unexpected("the program's folder is not known");
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.fd < 0)
        return std::unexpected("cannot open " + parent.string() + ": " + errno_text(errno));
    // One install at a time per folder, also between two running programs; holding the lock,
    // any unpacked folder left beside ours is what an interrupted install left behind.
    if (::flock(parent_fd.fd, LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(
            errno == EWOULDBLOCK ? std::string("another update of this program is being installed")
                                 : "cannot lock " + parent.string() + ": " + errno_text(errno));
    remove_leftovers(parent_fd.fd, parent, name);
    struct stat old_st {};
    if (::fstatat(parent_fd.fd, name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(old_st.st_mode))
        return std::unexpected("the program's folder " + program_dir.string() + " is not a folder");
    Fd old_dir(
        ::openat(parent_fd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old_dir.fd < 0)
        return std::unexpected("cannot open " + program_dir.string() + ": " + errno_text(errno));
    // The swap hands the whole folder over: only one that holds nothing but the program is swapped.
    auto old_list = read_file_list(old_dir.fd);
    if (!old_list) return std::unexpected("the program's " + old_list.error());
    if (auto r = holds_exactly(old_dir.fd, *old_list); !r)
        return std::unexpected("the program's folder " + r.error());

    std::string tmpl = (parent / ("." + name + ".update-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return std::unexpected("cannot make a folder beside the program: " + errno_text(errno));
    auto staging_name = fs::path(tmpl).filename().string();
    auto discard = [&](std::string why) -> Result<void> {
        clear_staging(parent_fd.fd, parent, staging_name, name);
        return std::unexpected(std::move(why));
    };
    {
        Fd dir(::openat(parent_fd.fd, staging_name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) return discard("cannot open " + tmpl + ": " + errno_text(errno));
        if (auto r = unpack(archive_fd, dir.fd, std::uint64_t(2) << 30); !r)
            return discard(r.error());
        for (const char* exe : {kExecutableName, kEngineName}) {
            struct stat st {};
            if (::fstatat(dir.fd, exe, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                !(st.st_mode & S_IXUSR))
                return discard(std::string("the update archive has no program file ") + exe);
        }
        if (::fchmod(dir.fd, old_st.st_mode & 07777) != 0 || sync_fd(dir.fd) != 0)
            return discard("cannot prepare the new program folder: " + errno_text(errno));
    }
    // The restart runs the new file: one that cannot run here, or is not the release it claims
    // to be, would leave this copy unable to start.
    if (auto r = try_new_program(fs::path(tmpl) / kExecutableName, version); !r)
        return discard(r.error());
    if (sync_fd(parent_fd.fd) != 0)
        return discard("cannot flush " + parent.string() + ": " + errno_text(errno));
    // Asked again at the last moment: a file put there since would go with the old folder.
    if (auto r = holds_exactly(old_dir.fd, *old_list); !r)
        return discard("the program's folder " + r.error());
    if (exchange_fn()(parent_fd.fd, staging_name.c_str(), name.c_str()) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS)
            return discard("this file system cannot swap the program's folder in one step: " +
                           errno_text(e));
        return discard("cannot swap in the new program folder: " + errno_text(e));
    }
    if (sync_fd(parent_fd.fd) != 0)
        fprintf(stderr, "updates: cannot flush %s after the swap: %s\n", parent.c_str(),
                errno_text(errno).c_str());
    // The staging name now holds the old folder: its listed entries go, anything else stays.
    clear_staging(parent_fd.fd, parent, staging_name, name);
    return {};
}

}  // namespace updater

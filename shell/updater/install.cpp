#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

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

void remove_leftovers(const fs::path& parent, const std::string& name) {
    std::string prefix = "." + name + ".update-";
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        auto entry = it->path().filename().string();
        if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix) && !it->is_symlink(ec) &&
            it->is_directory(ec)) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
    }
}

}  // namespace

void set_exchange(ExchangeFn f) {
    g_exchange = f;
}

Result<void> unpack(int archive_fd, int dir_fd, std::uint64_t max_bytes) {
    Gunzip gz(archive_fd);
    std::array<std::uint8_t, 512> block{};
    std::vector<std::uint8_t> data(64 * 1024);
    std::uint64_t total = 0;
    int zero_blocks = 0;
    for (;;) {
        if (auto r = gz.read_exact(block.data(), block.size()); !r) return r;
        bool zero = true;
        for (auto b : block)
            if (b) zero = false;
        if (zero) {
            // Two zero blocks end the archive.
            if (++zero_blocks == 2) return {};
            continue;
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
        if (type == '5') {
            if (size != 0) return std::unexpected("the update archive is not a valid tar file");
            if (path->empty()) continue;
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
        if (type != '0' && type != '\0')
            return std::unexpected(
                "the update archive holds something that is not a file or folder: " + name);
        if (path->empty()) return std::unexpected("the update archive has a file without a name");
        total += size;
        if (total > max_bytes)
            return std::unexpected("the update archive unpacks to more than allowed");
        // Nothing in the new folder is a link (they are refused), so no part of the path can
        // lead outside it; O_EXCL refuses a name given twice.
        Fd out(::openat(dir_fd, path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
        if (out.fd < 0) return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
        std::uint64_t left = size;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, data.size()));
            if (auto r = gz.read_exact(data.data(), n); !r) return r;
            if (auto r = write_all(out.fd, data.data(), n); !r)
                return std::unexpected("cannot unpack " + *path + ": " + r.error());
            left -= n;
        }
        if (auto pad = (512 - size % 512) % 512; pad > 0)
            if (auto r = gz.read_exact(block.data(), pad); !r) return r;
        if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
            return std::unexpected("cannot unpack " + *path + ": " + errno_text(errno));
    }
}

bool can_replace(const fs::path& program_dir) {
    return ::access(program_dir.c_str(), W_OK | X_OK) == 0 &&
           ::access(program_dir.parent_path().c_str(), W_OK | X_OK) == 0;
}

Result<void> install(int archive_fd, const fs::path& program_dir) {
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
    remove_leftovers(parent, name);
    struct stat old_st {};
    if (::fstatat(parent_fd.fd, name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(old_st.st_mode))
        return std::unexpected("the program's folder " + program_dir.string() + " is not a folder");

    std::string tmpl = (parent / ("." + name + ".update-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return std::unexpected("cannot make a folder beside the program: " + errno_text(errno));
    fs::path staging = tmpl;
    auto discard = [&](std::string why) -> Result<void> {
        std::error_code ec;
        fs::remove_all(staging, ec);
        return std::unexpected(std::move(why));
    };
    {
        Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            return discard("cannot open " + staging.string() + ": " + errno_text(errno));
        if (auto r = unpack(archive_fd, dir.fd, std::uint64_t(2) << 30); !r)
            return discard(r.error());
        for (const char* exe : {kExecutableName, kEngineName}) {
            struct stat st {};
            if (::fstatat(dir.fd, exe, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                !(st.st_mode & S_IXUSR))
                return discard(std::string("the update archive has no program file ") + exe);
        }
        ::fchmod(dir.fd, old_st.st_mode & 07777);
        ::fsync(dir.fd);
    }
    auto staging_name = staging.filename().string();
    ExchangeFn exchange = g_exchange.load();
    if (!exchange) exchange = real_exchange;
    if (exchange(parent_fd.fd, staging_name.c_str(), name.c_str()) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS)
            return discard("this file system cannot swap the program's folder in one step (" +
                           errno_text(e) + ")");
        return discard("cannot swap in the new program folder: " + errno_text(e));
    }
    ::fsync(parent_fd.fd);
    // The staging name now holds the old folder.
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec)
        fprintf(stderr, "updates: the old program folder %s was left behind: %s\n", staging.c_str(),
                ec.message().c_str());
    return {};
}

}  // namespace updater

// The updater's readers of what a server sends: the manifest, the signature file, and the tar
// archive (gzip-compressed here). A manifest's update is always newer and https; an archive,
// whatever it holds, leaves nothing outside the folder it is unpacked into and no link inside.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "shell/updater/fetch.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/update.hpp"

using fuzz::check;
namespace fs = std::filesystem;

namespace {

// Compresses at level 1 into a single gzip stream: 16 + MAX_WBITS asks zlib for a gzip header and
// trailer, and the buffer, sized from deflateBound plus 64 bytes, holds the whole output of one
// Z_FINISH call.
std::string gzip(std::string_view bytes) {
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // total_out counts the bytes actually written, so the unused tail of the buffer is dropped.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One folder per process, made by mkdtemp on the first call, which fills in the six X's; every
// later run reuses it.
const fs::path& sandbox() {
    static fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "update-fuzz-XXXXXX").string();
        return fs::path(::mkdtemp(tmpl.data()));
    }();
    return root;
}

void unpack_checks(std::string_view text) {
    // The parent folder holds only "folder", so any other entry beside it after unpacking was made
    // outside the target.
    auto parent = sandbox();
    auto dir = parent / "folder";
    std::error_code ec;
    // Clears what the previous input unpacked, so each run starts empty; ec absorbs the error when
    // the folder does not exist yet.
    fs::remove_all(dir, ec);
    fs::create_directory(dir);
    auto packed = gzip(text);
    // The archive reaches unpack as a descriptor with no file on disk; the lseek rewinds it so
    // reading starts at the first byte.
    int fd = ::memfd_create("archive", MFD_CLOEXEC);
    check(fd >= 0, "a memory file");
    check(::write(fd, packed.data(), packed.size()) == static_cast<ssize_t>(packed.size()),
          "the archive is written");
    ::lseek(fd, 0, SEEK_SET);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto r = updater::unpack(fd, dfd, 1 << 20);
    ::close(dfd);
    ::close(fd);
    check(r || !r.error().empty(), "a failure names what is wrong", text);
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(parent)) beside.push_back(e.path().filename().string());
    check(beside == std::vector<std::string>{"folder"}, "nothing is made outside the folder", text);
    // symlink_status does not follow links, so a link is seen as a link and fails the check below.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        auto st = e.symlink_status();
        check(fs::is_regular_file(st) || fs::is_directory(st), "only files and folders are made",
              text);
        // 07000 covers the setuid, setgid and sticky bits.
        check((static_cast<unsigned>(st.permissions()) & 07000) == 0, "no set-id bits", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto running = updater::parse_semver("0.1.0");
    auto judged = updater::judge_manifest(text, "0.1.0");
    check(judged || !judged.error().empty(), "a failure names what is wrong", text);
    // The outer test is a successful reading, the inner one that an update is offered; an empty
    // inner value means none.
    if (judged && *judged) {
        auto v = updater::parse_semver((*judged)->version);
        check(v && updater::compare(*v, *running) > 0,
              "an update is newer than the running version", text);
        check(updater::parse_https_url((*judged)->url).has_value(), "an update's address is https",
              text);
        check(!(*judged)->signature.empty(), "an update has a signature", text);
    }

    auto sig = updater::parse_signature(text);
    if (sig)
        check(sig->trusted_comment.find('\n') == std::string::npos, "a trusted comment is one line",
              text);
    (void)updater::parse_public_key(text);

    // Inputs are capped at 64 KiB for this step, as each one writes to the file system.
    if (size <= 64 * 1024) unpack_checks(text);
    return 0;
}

// Installing a downloaded (and already verified) update archive: a gzip-compressed tar archive
// holding the program's folder is unpacked into a new folder beside the installed one, checked,
// and the two folders are swapped in one step, so the executable and its engine always match.
// Any failure leaves the installed folder as it was and removes what was unpacked.
//
// The program's folder carries the list of its own files (kFileListName, written by the install
// step and by every release). Only a folder that holds exactly what its list names is replaced,
// and only listed entries are ever deleted: a user's file beside the program is never lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr const char* kExecutableName = "corvanta-dudo";
inline constexpr const char* kEngineName = "corvantalink-engine";
// One entry a line, relative, "/" between parts, a folder's line ending in "/"; it does not name
// itself. In an update archive it is the first member.
inline constexpr const char* kFileListName = ".corvanta-dudo.files";
// A download's file beside the program's folder, when the file system cannot make one without a
// name; six random characters follow.
inline constexpr const char* kDownloadPrefix = ".corvanta-dudo-download-";

// What the page is told when this copy is not updated here.
inline constexpr const char* kPackageManagerText =
    "Updates for this copy come from its package manager.";
inline constexpr const char* kForeignFilesText =
    "This copy doesn't update itself: its folder holds files that aren't the program's.";
inline constexpr const char* kCannotSwapText =
    "This copy doesn't update itself: its folder can't be swapped for a new version where it is.";

// Unpacks the archive read from `archive_fd` (from its current offset) into the empty folder
// `dir_fd`. Refuses absolute names, "..", links and anything but files and folders, an archive
// that does not start with its file list, and members the list does not name; keeps the
// permission bits and flushes every file and folder. `max_bytes` bounds the unpacked size.
Result<void> unpack(int archive_fd, int dir_fd, std::uint64_t max_bytes);

// Replaces `program_dir` with the archive's content (see above), once the unpacked program has
// run (`--build-info`, within kTrialLimit) and named itself as release `version`.
Result<void> install(int archive_fd, const std::filesystem::path& program_dir,
                     std::string_view version);
inline constexpr std::chrono::milliseconds kTrialLimit{10000};
void set_trial_limit(std::chrono::milliseconds limit);  // tests; 0: kTrialLimit

// Whether this user can replace `program_dir` (it and the folder holding it are writable).
bool can_replace(const std::filesystem::path& program_dir);

struct NotUpdatable {
    std::string text;    // for the page: kPackageManagerText or kForeignFilesText
    std::string detail;  // for standard error: which folder and why
};
// Whether `program_dir` may be updated: this user can replace it, it holds exactly what its file
// list names, and it can be swapped where it is (not a mount point, on a file system that
// exchanges two folders; the exchange is tried on two empty folders beside it).
std::expected<void, NotUpdatable> updatable(const std::filesystem::path& program_dir);

// Removes what an interrupted install left beside `program_dir` (only entries its lists name;
// anything else stays) and a download's file a kill left named. Skipped while another install
// holds the lock.
void clear_leftovers(const std::filesystem::path& program_dir);

// The one-step swap of two entries of a folder (renameat2 with RENAME_EXCHANGE); tests put in
// one that fails like a file system without it.
using ExchangeFn = int (*)(int dir_fd, const char* a, const char* b);
void set_exchange(ExchangeFn f);  // null: the real one

// The flush (fsync) of every file and folder of the new tree; tests put in one that fails.
using SyncFn = int (*)(int fd);
void set_sync(SyncFn f);  // null: the real one

}  // namespace updater

// Installing a downloaded (and already verified) update archive: a gzip-compressed tar archive
// holding the program's folder is unpacked into a new folder beside the installed one, checked,
// and the two folders are swapped in one step, so the executable and its engine always match.
// Any failure leaves the installed folder as it was and removes what was unpacked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace updater {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr const char* kExecutableName = "corvanta-dudo";
inline constexpr const char* kEngineName = "corvantalink-engine";

// Unpacks the archive read from `archive_fd` (from its current offset) into the empty folder
// `dir_fd`. Refuses absolute names, "..", links and anything but files and folders; keeps the
// permission bits. `max_bytes` bounds the unpacked size.
Result<void> unpack(int archive_fd, int dir_fd, std::uint64_t max_bytes);

// Replaces `program_dir` with the archive's content (see above).
Result<void> install(int archive_fd, const std::filesystem::path& program_dir);

// Whether this user can replace `program_dir` (it and the folder holding it are writable).
bool can_replace(const std::filesystem::path& program_dir);

// The one-step swap of two entries of a folder (renameat2 with RENAME_EXCHANGE); tests put in
// one that fails like a file system without it.
using ExchangeFn = int (*)(int dir_fd, const char* a, const char* b);
void set_exchange(ExchangeFn f);  // null: the real one

}  // namespace updater

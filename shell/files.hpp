// Writing a file so that readers see either its old or its new content, never a part.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace files {

// Writes `bytes` to a temporary file in the same folder (so a name planted there, such as a
// symbolic link, is never followed), gives it `mode`, then renames it over `path`. The error is
// the errno of the step that failed; nothing is left behind on failure.
std::expected<void, int> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode);

}  // namespace files

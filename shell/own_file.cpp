#include "shell/own_file.hpp"

#include <unistd.h>

#include <cerrno>

namespace shell {

namespace {

std::expected<std::string, int> read_own_file() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(ENAMETOOLONG);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Read while the program loads, before anything could have replaced it.
[[maybe_unused]] const bool read_at_load = own_file().has_value();

}  // namespace

const std::expected<std::string, int>& own_file() {
    static const std::expected<std::string, int> file = read_own_file();
    return file;
}

}  // namespace shell

/*
 * Answers the command line before the program starts: the arguments after the program's name are
 * read in order, and the first one that ends the run decides the reply, either help, version or
 * build text with status 0, or a refusal on standard error with status 2. Start flags and links
 * are passed over, so a line holding only those gives none and the program starts.
 */
#include "command_line.hpp"

#include <string_view>

#include "config.hpp"
#include "shell/updater/update.hpp"
#include "shell/url_pattern.hpp"

namespace command_line {

namespace {

constexpr std::string_view kUsage =
    "Usage: corvanta-dudo [OPTION] [LINK]\n"
    "Puts this computer's AI coding tools on your organisation's AI account.\n"
    "\n"
    "  LINK            a corvantalink:// link to open (the program starts, or the running one\n"
    "                  opens it)\n"
    "  --autostart     start as at login: the window stays hidden while the status item shows\n"
    "  --automation    let a WebDriver drive the window (for tests)\n"
    "  --build-info    print the version and where updates come from, then exit\n"
    "  --version       print the version, then exit\n"
    "  -h, --help      print this help, then exit\n";

// Flags that change how the program starts; they do not stop it from starting.
bool start_flag(std::string_view a) {
    return a == "--autostart" || a == "--automation";
}

std::string version_line() {
    return "corvanta-dudo " + std::string(config::kVersion) + "\n";
}

}  // namespace

std::optional<Reply> reply(std::span<const std::string> args) {
    // Index 0 is the program's name; with nothing after it the loop does not run and the program
    // starts.
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") return Reply{0, std::string(kUsage), {}};
        if (a == "--version") return Reply{0, version_line(), {}};
        // For the release script: how this file was built.
        if (a == "--build-info")
            return Reply{0, version_line() + std::string(updater::update_source_text()) + "\n", {}};
        if (start_flag(a) || shell::looks_like_link(a)) continue;
        // A refusal stops the scan, so with "x --help" the help is never printed and the reply
        // says 'x' is not a link.
        std::string what = a.starts_with("-") ? "unknown option '" + std::string(a) + "'"
                                              : "'" + std::string(a) + "' is not a link";
        return Reply{2, {}, "corvanta-dudo: " + what + "\nTry 'corvanta-dudo --help'.\n"};
    }
    return std::nullopt;
}

}  // namespace command_line

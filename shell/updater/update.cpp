/*
 * Implements the self-update on top of the minisign and install code: parse_semver and compare
 * order versions, judge_manifest decides from a manifest's JSON whether a newer release exists for
 * a platform, and check fetches and judges one. download_and_install takes the resulting Update,
 * checks its key, signature form and trusted comment before fetching anything, streams the archive
 * into an unnamed file while hashing it, verifies the digest and hands the rewound file to
 * install.
 */
#include "shell/updater/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "shell/updater/fetch.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"

namespace updater {

namespace {

// The manifest's size cap, 1 MiB, passed to fetch_text.
constexpr std::size_t kMaxManifest = 1 << 20;

template <class T>
rt::Result<T> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// A version core number: digits only, "0" but no leading zero such as "01", nothing past the
// digits; from_chars refuses anything above 2^64-1.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool numeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Dot-separated identifiers of letters, digits and "-", none empty: "rc.1" passes, "rc..1" and
// "rc." fail.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        auto id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

// Build metadata after the first "+" is checked, then dropped; the pre-release is everything after
// the first "-" of the rest. Example "1.2.3-rc.1+b.5": "b.5" is checked and dropped, pre is
// "rc.1", and the core gives 1, 2, 3.
std::optional<SemVer> parse_semver(std::string_view text) {
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        // Numeric identifiers have no leading zeros.
        size_t start = 0;
        for (;;) {
            auto dot = v.pre.find('.', start);
            std::string_view id(v.pre.data() + start,
                                (dot == std::string::npos ? v.pre.size() : dot) - start);
            if (numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        text = text.substr(0, dash);
    }
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    v.major = parts[0];
    v.minor = parts[1];
    v.patch = parts[2];
    return v;
}

int compare(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A version without a pre-release comes after every pre-release of it.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    // Identifiers are compared pairwise: numeric ones by value, others by byte order, and numeric
    // ones rank below alphanumeric.
    std::string_view x = a.pre, y = b.pre;
    for (;;) {
        auto dx = x.find('.'), dy = y.find('.');
        auto ix = x.substr(0, dx), iy = y.substr(0, dy);
        bool nx = numeric(ix), ny = numeric(iy);
        int c = 0;
        if (nx && ny) {
            // Without leading zeros a longer number is larger, so "2" < "10" holds without
            // converting and numbers of any length compare.
            c = ix.size() != iy.size() ? (ix.size() < iy.size() ? -1 : 1) : ix.compare(iy);
        } else if (nx != ny) {
            c = nx ? -1 : 1;  // numeric identifiers come first
        } else {
            c = ix.compare(iy);
        }
        if (c != 0) return c < 0 ? -1 : 1;
        bool ex = dx == std::string_view::npos, ey = dy == std::string_view::npos;
        // When all identifiers so far are equal, the list that ends first is lower: "alpha" <
        // "alpha.1"; both ending means equal.
        if (ex || ey) return ex == ey ? 0 : (ex ? -1 : 1);
        x = x.substr(dx + 1);
        y = y.substr(dy + 1);
    }
}

// For version "1.4.0" and the default platform: "corvanta-dudo 1.4.0 linux-x86_64".
std::string trusted_comment(std::string_view version, std::string_view platform) {
    return std::string(kExecutableName) + " " + std::string(version) + " " + std::string(platform);
}

// Parses without exceptions, so invalid JSON comes back discarded and is reported as not an
// object. The manifest's fields and the platform entry are checked before the version comparison,
// so a malformed entry fails even when the release is not newer; only a missing entry or a version
// not above `current` gives none. The URL must parse as HTTPS before an update is returned, and
// `raw` keeps the whole manifest.
rt::Result<std::optional<Update>> judge_manifest(std::string_view text, std::string_view current,
                                                 std::string_view platform) {
    auto bad = [](std::string why) {
        return fail<std::optional<Update>>("the update manifest is not valid: " + why);
    };
    nlohmann::ordered_json m = nlohmann::ordered_json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return bad("not a JSON object");
    auto version = m.find("version");
    if (version == m.end() || !version->is_string()) return bad("no version");
    auto v = parse_semver(version->get<std::string>());
    if (!v) return bad("the version is not a semantic version");
    auto running = parse_semver(current);
    if (!running)
        return fail<std::optional<Update>>("the running version is not a semantic version");
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object()) return bad("no platforms");
    Update u;
    // "notes" and "pub_date" are optional: absent or null leaves the field empty, any other
    // non-string fails.
    for (auto [key, out] : {std::pair{"notes", &u.notes}, std::pair{"pub_date", &u.date}}) {
        auto it = m.find(key);
        if (it == m.end() || it->is_null()) continue;
        if (!it->is_string()) return bad(std::string(key) + " is not a text");
        *out = it->get<std::string>();
    }
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return std::optional<Update>();
    if (!entry->is_object()) return bad("the platform entry is not an object");
    auto url = entry->find("url");
    auto sig = entry->find("signature");
    if (url == entry->end() || !url->is_string()) return bad("the platform entry has no url");
    if (sig == entry->end() || !sig->is_string() || sig->get_ref<const std::string&>().empty())
        return bad("the platform entry has no signature");
    if (compare(*v, *running) <= 0) return std::optional<Update>();
    if (auto parsed = parse_https_url(url->get<std::string>()); !parsed)
        return fail<std::optional<Update>>(parsed.error());
    u.current_version = std::string(current);
    u.version = version->get<std::string>();
    u.url = url->get<std::string>();
    u.signature = sig->get<std::string>();
    u.raw = std::move(m);
    return std::optional<Update>(std::move(u));
}

// Judged for the default platform, kPlatform.
rt::Task<rt::Result<std::optional<Update>>> check(std::string endpoint, std::string current) {
    auto text = co_await fetch_text(std::move(endpoint), kMaxManifest);
    if (!text) co_return fail<std::optional<Update>>(text.error());
    co_return judge_manifest(*text, current);
}

rt::Result<void> download_and_install(const Update& update, std::string_view pubkey,
                                      const std::filesystem::path& program_dir,
                                      const Progress& progress, rt::Clock::duration stall) {
    auto key = parse_public_key(pubkey);
    if (!key) return fail<void>(key.error());
    auto sig_text = base64_decode(update.signature);
    if (!sig_text) return fail<void>("the update's signature is not valid: " + sig_text.error());
    auto sig = parse_signature(
        std::string_view(reinterpret_cast<const char*>(sig_text->data()), sig_text->size()));
    if (!sig) return fail<void>(sig.error());
    // The signed comment names the release: a genuine older archive served under a newer
    // version is refused (checked here already; its signature is checked after the download).
    auto expected_comment = trusted_comment(update.version);
    if (sig->trusted_comment != expected_comment)
        return fail<void>("the update's signature is for \"" + sig->trusted_comment + "\", not \"" +
                          expected_comment + "\"");

    // The download waits beside the program's folder in a file without a name: nothing of it
    // stays behind, whatever happens. Where the file system has no such files, a named one is
    // unlinked at once, and the next start clears it when a kill came first.
    auto beside = program_dir.parent_path();
    // O_TMPFILE makes a file with no name in `beside`; the fallback runs only when the open is
    // refused with one of these three errors, and mkostemp fills in the six X's.
    int fd = ::open(beside.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string tmpl = (beside / (std::string(kDownloadPrefix) + "XXXXXX")).string();
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(tmpl.c_str());
    }
    if (fd < 0)
        return fail<void>("cannot store the download: " + std::string(std::strerror(errno)));
    // Closes the download's file on every return, including after install has read it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    Blake2b512 hash;
    // The first bytes are told at once, then at most every kProgressEvery; whatever happens, the
    // lengths told add up to what was received.
    std::size_t untold = 0;
    // Backdated by one interval, so the first chunk is told at once: its elapsed time is already
    // at least 250 ms.
    auto told_at = rt::Clock::now() - kProgressEvery;
    auto tell = [&] {
        if (untold > 0 && progress.chunk) progress.chunk(untold);
        untold = 0;
        told_at = rt::Clock::now();
    };
    DownloadSink sink;
    sink.started = [&](std::optional<std::uint64_t> length) {
        if (progress.started) progress.started(length);
    };
    // Each piece is hashed, then written in full, looping over short writes and retrying after
    // EINTR; a write error is returned as the chunk's error.
    sink.chunk = [&](std::span<const std::uint8_t> piece) -> rt::Result<void> {
        hash.update(piece);
        const std::uint8_t* p = piece.data();
        size_t left = piece.size();
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail<void>("cannot store the download: " +
                                  std::string(std::strerror(errno)));
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        untold += piece.size();
        if (rt::Clock::now() - told_at >= kProgressEvery) tell();
        return {};
    };
    auto got = rt::block_on(download(update.url, std::move(sink), kMaxDownload, stall));
    // Runs before the result is checked, so a failed download still reports its last bytes.
    tell();
    if (!got) return got;
    auto digest = hash.finish();
    // The digest covers exactly the bytes written, so a verified signature vouches for the file's
    // content.
    if (auto v = verify(*key, *sig, digest); !v) return v;
    // install reads from the current offset, which the writes left at the end; rewinding makes it
    // read the whole archive.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return fail<void>("cannot read the download: " + std::string(std::strerror(errno)));
    return install(fd, program_dir, update.version);
}

}  // namespace updater

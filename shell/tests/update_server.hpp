// Test support for updates: a TLS server on loopback with a test authority made at test time,
// minisign signing keys, and update archives with small stand-in programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;

// Reads the whole file through rdbuf. A file that cannot be opened gives an empty string.
inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Truncates and rewrites the file, then sets exactly the given permission bits. Callers pass
// execute bits for scripts.
inline void write_file(const fs::path& p, const std::string& text,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, perms);
}

// Runs a shell command; its standard output, or throws when it fails.
inline std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run: " + cmd);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    // A command ended by a signal also throws, because WIFEXITED is false then.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + cmd);
    return out;
}

// Single quotes make the shell take spaces, $ and backquotes in the path literally.
inline std::string quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Base64 with padding. Each group of three bytes becomes four characters. For example, the
// two-byte tail "ab" packs as 0x616200 and gives "YWI=".
inline std::string base64(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The condition stops before a final group of one or two bytes; the branches below encode that
    // tail and pad it with '='.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// Shifts six bits per character into acc and emits a byte whenever eight are ready. '=' and any
// character outside the alphabet are skipped, so padding and line breaks need no handling. Fewer
// than eight leftover bits are dropped. High bits lost when acc overflows do not matter, because
// only its low 13 bits are read.
inline std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) continue;
        acc = acc << 6 | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Bytes that do not compress (a fixed sequence), so a download of them takes its full length.
inline std::string incompressible(size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& ch : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return out;
}

// What the server answers for one path.
struct Reply {
    std::string body;
    std::optional<size_t> content_length;  // default: the body's size
    // Content-Length still announces the full size, so the client sees a body cut short.
    std::optional<size_t> send_only;       // send this many body bytes, then close
    bool stall = false;                    // after what was sent, hold the connection silently
    // Goes into the status line, followed by the fixed reason text "X".
    int status = 200;
    size_t piece = 0;  // when set, the body goes in pieces of this size, `pause` apart
    // Waited only between pieces, never before the first one.
    std::chrono::milliseconds pause{0};
};

// Serves HTTPS on a free loopback port with one thread per connection. Each request path is
// answered from the route table set by the test, and requests are counted per path.
class TlsServer {
  public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The
    // acceptor thread starts only after listen.
    TlsServer(const fs::path& cert, const fs::path& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("test server certificate");
        // SOCK_CLOEXEC keeps the socket out of programs that a test starts.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Shutting down the listening socket makes the blocked accept4 fail, so the acceptor sees
    // stopping_ and returns. Joining it first means no connection thread is added while the others
    // are joined. Stalled connections leave hold_until_stopped once stopping_ is set.
    ~TlsServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::lock_guard lk(mu_);
        for (auto& t : threads_) t.join();
        SSL_CTX_free(ctx_);
    }
    TlsServer(const TlsServer&) = delete;

    // Uses the IP literal that the test certificate's subjectAltName names.
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    void set(const std::string& path, Reply r) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(r);
    }
    // Gives 0 for a path never requested. operator[] inserts that zero entry.
    int requests(const std::string& path) {
        std::lock_guard lk(mu_);
        return hits_[path];
    }

  private:
    // An accept failure is retried unless the server is stopping.
    void accept_loop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lk(mu_);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }

    void hold_until_stopped() {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The 5 s receive timeout bounds each SSL_read, so a client that never finishes its header
    // releases the thread.
    void serve(int c) {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char ch;
            // Reads one byte at a time up to the blank line that ends the header, so nothing past
            // the header is read. Any request body is ignored.
            while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &ch, 1) == 1)
                head += ch;
            // The path is the text between the first two spaces: "GET /m.json HTTP/1.1" gives
            // "/m.json". A header with no space gives "".
            auto sp1 = head.find(' ');
            auto sp2 = head.find(' ', sp1 + 1);
            std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
            Reply r;
            bool found = false;
            {
                std::lock_guard lk(mu_);
                // Every request is counted, whether it is routed or not.
                ++hits_[path];
                if (auto it = routes_.find(path); it != routes_.end()) {
                    r = it->second;
                    found = true;
                }
            }
            // An unrouted path gets 404 with the body "not found".
            if (!found) r = Reply{"not found", std::nullopt, std::nullopt, false, 404};
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                              std::to_string(r.content_length.value_or(r.body.size())) +
                              "\r\nConnection: close\r\n\r\n";
            std::string body = r.body.substr(0, r.send_only.value_or(r.body.size()));
            // Without pieces, the header and body go out in one write. With pieces, the header
            // goes alone and the body follows in the loop.
            if (r.piece == 0) out += body;
            SSL_write(ssl, out.data(), static_cast<int>(out.size()));
            // Example: a 10-byte body with piece 4 is written as 4, 4 and 2 bytes, with a pause
            // before the second and third writes. Stopping the server ends the loop early.
            for (size_t at = 0; r.piece > 0 && at < body.size() && !stopping_; at += r.piece) {
                if (at > 0) std::this_thread::sleep_for(r.pause);
                std::string_view p = std::string_view(body).substr(at, r.piece);
                SSL_write(ssl, p.data(), static_cast<int>(p.size()));
            }
            // With send_only and no stall, no TLS close_notify is sent and the socket is just
            // closed, so the client sees the stream end abruptly.
            if (r.stall)
                hold_until_stopped();
            else if (!r.send_only)
                SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, int> hits_;
};

// A test authority with a certificate for 127.0.0.1, two minisign key pairs, and helpers to
// build signed update archives. Everything lives in one temporary folder.
class Kit {
  public:
    Kit() {
        std::string tmpl = (fs::temp_directory_path() / "dudo-update-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in tmpl's buffer and creates a new folder, which holds all
        // keys and files of this kit.
        dir_ = ::mkdtemp(tmpl.data());
        auto d = quote(dir_);
        // A self-signed P-256 authority valid for two days, marked as a CA that may sign
        // certificates, so clients can use ca.pem as their trust anchor.
        sh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
           "ca.key "
           "-out ca.pem -days 2 -subj '/CN=Dudo Test Authority' -addext "
           "basicConstraints=critical,CA:TRUE "
           "-addext keyUsage=critical,keyCertSign 2>/dev/null >/dev/null");
        sh("cd " + d +
           " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
           "-out server.csr -subj '/CN=127.0.0.1' 2>/dev/null >/dev/null");
        write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        sh("cd " + d +
           " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
           "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null >/dev/null");
        // Key pairs "a" and "b" without a password (-W), so a test can sign with one key and trust
        // the other.
        for (const char* k : {"a", "b"})
            sh("cd " + d + " && minisign -G -W -p " + k + ".pub -s " + k + ".key >/dev/null 2>&1");
    }
    ~Kit() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    fs::path ca() const { return dir_ / "ca.pem"; }
    fs::path cert() const { return dir_ / "server.pem"; }
    fs::path server_key() const { return dir_ / "server.key"; }
    // The key in the program's form: base64 of the public key file.
    std::string pubkey(const std::string& which = "a") const {
        return base64(read_file(dir_ / (which + ".pub")));
    }

    // A program folder with stand-ins that say `word` when run (and record their start in
    // `record` when given), with its file list. The stand-in answers `--build-info` as a program
    // built with (`test_build`) or without the test switch does.
    fs::path make_program(const fs::path& where, const std::string& word,
                          const std::string& record = {}, bool test_build = false) const {
        fs::create_directories(where);
        auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
        std::string script =
            std::string(
                "#!/bin/sh\nif [ \"$1\" = --build-info ]; then echo 'corvanta-dudo 0.2.0'; ") +
            (test_build ? "echo 'updates: test build, CORVANTALINK_UPDATE_URL and "
                          "CORVANTALINK_UPDATE_PUBKEY apply'"
                        : "echo 'updates: compiled endpoint and key only'") +
            "; exit 0; fi\necho " + word + "\n";
        // Appended after the echo, so each ordinary run logs $0 and its arguments. --build-info
        // exits before reaching it.
        if (!record.empty()) script += "echo \"$0 $*\" >> '" + record + "'\n";
        write_file(where / "corvanta-dudo", script, exec);
        write_file(where / "corvantalink-engine", "#!/bin/sh\necho engine-" + word + "\n", exec);
        fs::create_directories(where / "share");
        write_file(where / "share" / "notes.txt", "notes of " + word + "\n");
        // Lists files and directories (with a trailing slash), the same text that pack's default
        // find produces for these members.
        write_file(where / ".corvanta-dudo.files",
                   "corvanta-dudo\ncorvantalink-engine\nshare/\nshare/notes.txt\n");
        return where;
    }

    // Packs a folder as the release does, its file list first (`list`: the list's text, by
    // default the members' entries); `extra_tar_args` go before the member list.
    std::string pack(const fs::path& folder,
                     const std::string& members = "corvanta-dudo corvantalink-engine share",
                     const std::string& extra_tar_args = {},
                     std::optional<std::string> list = std::nullopt) const {
        auto out = dir_ / "pack.tar.gz";
        auto list_dir = dir_ / "pack-list";
        fs::remove_all(list_dir);
        fs::create_directories(list_dir);
        // The default list marks directories with a trailing slash and sorts in byte order, giving
        // "corvanta-dudo", "corvantalink-engine", "share/", "share/notes.txt".
        if (!list)
            list = sh("cd " + quote(folder) + " && find " + members +
                      " \\( -type d -printf '%p/\\n' -o -printf '%p\\n' \\) | LC_ALL=C sort");
        write_file(list_dir / ".corvanta-dudo.files", *list);
        // The list comes from its own folder and is named first, so it is the first member of the
        // ustar archive.
        sh("tar --format=ustar " + extra_tar_args + " -czf " + quote(out) + " -C " +
           quote(list_dir) + " .corvanta-dudo.files -C " + quote(folder) + " " + members);
        return read_file(out);
    }

    // The signature file's text for `bytes` with key `which` (legacy: the old "Ed" form).
    std::string sign(const std::string& bytes, const std::string& which = "a", bool legacy = false,
                     const std::string& trusted = "corvanta-dudo 0.2.0 linux-x86_64") const {
        auto file = dir_ / "signed.bin";
        write_file(file, bytes);
        auto sig = dir_ / "signed.bin.minisig";
        // Removing the old signature means the read below cannot return the one from a previous
        // call.
        fs::remove(sig);
        sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
           quote(dir_ / (which + ".key")) + " -m " + quote(file) + " -x " + quote(sig) + " -t '" +
           trusted + "' >/dev/null 2>&1");
        return read_file(sig);
    }

    // The signature field holds base64 of the whole signature file, under one platform entry.
    std::string manifest(const std::string& version, const std::string& url,
                         const std::string& signature_text) const {
        return std::string("{\"version\":\"") + version +
               "\",\"notes\":\"Fixes\",\"pub_date\":\"2026-12-01T10:00:00Z\"," +
               "\"platforms\":{\"linux-x86_64\":{\"url\":\"" + url + "\",\"signature\":\"" +
               base64(signature_text) + "\"}}}";
    }

  private:
    fs::path dir_;
};

// Every entry below `root` with its kind, permission bits and content, to compare a folder
// before and after.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, so it compares equal to an empty folder.
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root).string();
        auto st = e.symlink_status();
        std::string v = std::to_string(static_cast<int>(st.type())) + ":" +
                        std::to_string(static_cast<unsigned>(st.permissions()));
        if (fs::is_regular_file(st)) v += ":" + read_file(e.path());
        out[rel] = v;
    }
    return out;
}

}  // namespace update_test

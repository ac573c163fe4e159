// A loopback TCP server for stream tests, with plain blocking sockets: each accepted connection
// runs a handler on a thread of its own; afterwards the server holds the connection until the
// client closes it, so tests can see whether the client left it open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FakeServer {
public:
    // Gets the connection and its number (from 0); true: keep it open until the client closes
    // it; false: close it.
    using Handler = std::function<bool(int fd, int index)>;

    explicit FakeServer(Handler handler, int backlog = 64, bool accept = true)
        : handler_(std::move(handler)) {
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
        ::listen(fd_, backlog);
        if (accept) acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(fd_);
        std::lock_guard lk(mu_);
        for (auto& t : threads_) t.join();
    }
    FakeServer(const FakeServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    int connections() const { return accepted_; }
    int open_connections() const { return open_; }
    bool stopping() const { return stopping_; }

    // Reads up to the end of a request head; empty when the client went away first.
    static std::string read_head(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return {};
            if (::recv(fd, &c, 1, 0) != 1) return {};
            head += c;
        }
        return head;
    }
    static void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

    // Waits until the client closes the connection or the server stops; true when the client did.
    bool wait_client_close(int fd) const {
        char buf[256];
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            int index = accepted_++;
            ++open_;
            std::lock_guard lk(mu_);
            threads_.emplace_back([this, c, index] {
                bool keep = handler_(c, index);
                if (keep) wait_client_close(c);
                ::close(c);
                --open_;
            });
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0}, open_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

}  // namespace test_support

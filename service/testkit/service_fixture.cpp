/*
 * Runs the development account service as a child process for tests and talks to it over HTTP. The
 * Service constructor forks and execs the binary on port 0, then reads the first line of its
 * standard output to learn the URL. stop, which the destructor also runs, terminates and reaps it.
 * http_request makes one blocking request by running a Boost.Asio coroutine to completion on its
 * own io_context, and it turns any std::exception into error text. admin and admin_get are built
 * on it and throw unless the service answers 2xx.
 */
#include "service/testkit/service_fixture.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace dudo::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpAnswer http_request(const std::string& base_url, const std::string& method,
                        const std::string& target, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::chrono::milliseconds timeout) {
    HttpAnswer answer;
    std::string rest = base_url.starts_with("http://") ? base_url.substr(7) : base_url;
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        answer.error = "bad base url";
        return answer;
    }
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    while (!port.empty() && port.back() == '/') port.pop_back();

    asio::io_context io;
    // The coroutine writes into `answer` by reference. This works because io.run below does not
    // return until the coroutine has finished.
    auto run = [&]() -> asio::awaitable<void> {
        asio::ip::tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        // One deadline, set before connecting, bounds the connect, write and read on the stream
        // together rather than each step on its own.
        stream.expires_after(timeout);
        auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
        co_await stream.async_connect(endpoints, asio::use_awaitable);
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, host + ":" + port);
        for (auto& [name, value] : headers) req.set(name, value);
        // A body is labelled JSON only when the caller supplied no Content-Type of its own.
        if (!body.empty() && req[http::field::content_type].empty()) {
            req.set(http::field::content_type, "application/json");
        }
        req.body() = body;
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        answer.status = res.result_int();
        answer.body = res.body();
        beast::error_code ec;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    };
    // Any std::exception from resolving, connecting or the exchange, including the timeout, ends
    // here as status 0 plus its message.
    asio::co_spawn(io, run(), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            answer.status = 0;
            answer.error = ex.what();
        }
    });
    io.run();
    return answer;
}

std::string bin_path(const std::string& name) {
    return std::string(DUDO_BIN_DIR) + "/" + name;
}

Service::Service(std::vector<std::string> extra_args) {
    int out[2];
    // With O_CLOEXEC the exec'd program keeps only the duplicated standard output, not the pipe
    // ends. Closing the write end in the parent lets read return 0 if the child exits early.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string program = bin_path("dudo-service");
    std::vector<std::string> args = {program, "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The first line names the port.
    std::string line;
    // Reading stops at the first newline, at the end of output or when the ten-second budget runs
    // out, whichever comes first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    // A constructor that throws never reaches the destructor, so the child is stopped here
    // explicitly.
    if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
        stop();
        throw std::runtime_error("dudo-service did not start: " + line);
    }
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

Service::~Service() {
    stop();
}

void Service::stop() {
    // pid_ is reset to -1 after reaping, so a second call does nothing, for example from the
    // destructor after an explicit stop.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

Json Service::admin(const std::string& path, const Json& body) {
    auto answer = http_request(url_, "POST", path, body.dump());
    // A transport failure has status 0 and so throws too, with its error text appended after the
    // empty body.
    if (answer.status < 200 || answer.status > 299) {
        throw std::runtime_error("admin " + path + " answered " + std::to_string(answer.status) +
                                 " " + answer.body + answer.error);
    }
    return answer.json();
}

Json Service::admin_get(const std::string& path) {
    auto answer = http_request(url_, "GET", path);
    if (answer.status < 200 || answer.status > 299) {
        throw std::runtime_error("admin " + path + " answered " + std::to_string(answer.status) +
                                 " " + answer.body + answer.error);
    }
    return answer.json();
}

}  // namespace dudo::testkit

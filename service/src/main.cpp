// dudo-service: a development account service on loopback for local runs and tests.
//   dudo-service [--port N] [--host 127.0.0.1] [--state FILE] [--keepalive-ms N]
//                [--poll-interval-ms N] [--code-ttl-ms N]
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "service/src/server.hpp"
#include "service/src/state.hpp"

namespace {

// Prints the reason and the usage line to stderr and ends the process with status 2, so a bad
// command line fails before anything is bound.
[[noreturn]] void usage_exit(const std::string& why) {
    std::cerr << "dudo-service: " << why << "\n"
              << "usage: dudo-service [--port N] [--host ADDRESS] [--state FILE] [--keepalive-ms N]"
                 " [--poll-interval-ms N] [--code-ttl-ms N]\n";
    std::exit(2);
}

// Accepts only a whole non-negative decimal that uses up the entire argument: "12x" parses 2 of
// its 3 characters and is refused, as is "-5". The catch also covers the exceptions std::stol
// throws for text that is not a number or does not fit in a long.
long number_arg(const std::string& name, const char* value) {
    try {
        std::size_t used = 0;
        long n = std::stol(value, &used);
        if (used != std::char_traits<char>::length(value) || n < 0)
            throw std::invalid_argument(name);
        return n;
    } catch (...) {
        usage_exit(name + " needs a number");
    }
}

}  // namespace

int main(int argc, char** argv) {
    service::Options options;
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    // Every option takes a value, so arguments are read two at a time and a flag left at the end
    // with no value is an error.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) usage_exit("missing value for " + arg);
        const char* value = argv[++i];
        if (arg == "--port")
            port = static_cast<unsigned short>(number_arg(arg, value));
        else if (arg == "--host")
            host = value;
        else if (arg == "--state")
            options.state_file = value;
        else if (arg == "--keepalive-ms")
            options.keepalive = std::chrono::milliseconds(number_arg(arg, value));
        else if (arg == "--poll-interval-ms")
            options.poll_interval = std::chrono::milliseconds(number_arg(arg, value));
        else if (arg == "--code-ttl-ms")
            options.code_ttl = std::chrono::milliseconds(number_arg(arg, value));
        else
            usage_exit("unknown option " + arg);
    }
    // The event stream waits until the next keepalive comment is due; with a zero interval it
    // would wait zero time and send a comment on every pass.
    if (options.keepalive.count() == 0) usage_exit("--keepalive-ms must be above 0");

    // Signals are taken by one thread so the state file is written before the process ends.
    sigset_t signals;
    // These signals are blocked before any other thread starts, so every thread inherits the
    // blocked mask and only the sigwait call below ever receives them.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Loading a state file with a member of the wrong type throws; the process reports it and
    // exits with status 1 instead of starting.
    std::unique_ptr<service::State> owned;
    try {
        owned = std::make_unique<service::State>(options);
    } catch (const std::exception& e) {
        std::cerr << "dudo-service: " << e.what() << '\n';
        return 1;
    }
    service::State& state = *owned;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    try {
        // A port of 0 lets the system choose a free one; the port actually bound is read back from
        // local_endpoint below.
        boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "dudo-service: cannot listen on " << host << ":" << port << ": " << e.what()
                  << '\n';
        return 1;
    }
    auto bound = acceptor.local_endpoint();
    // An IPv6 address has to be bracketed inside a URL so that its colons are not read as the port
    // separator.
    std::string host_text = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                    : bound.address().to_string();
    std::string base_url = "http://" + host_text + ":" + std::to_string(bound.port());
    // The line is flushed at once because stdout may be a pipe, where output is buffered and a
    // process watching for the URL would otherwise not see it.
    std::printf("listening on %s\n", base_url.c_str());
    std::fflush(stdout);

    // State is captured by reference; this is sound because main never returns. _Exit ends the
    // process without running destructors, so the state file is saved first and stdout flushed
    // explicitly.
    std::thread([&state, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        state.save();
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();

    // A failed accept never ends the loop: interrupted or try-again errors are retried at once,
    // and any other error is logged and retried after 50 ms, so a lasting error does not spin the
    // CPU.
    for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) {
            if (ec == boost::asio::error::interrupted || ec == boost::asio::error::try_again)
                continue;
            std::cerr << "dudo-service: accept: " << ec.message() << '\n';
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Setting no-delay is best effort; a failure is left in ec and otherwise ignored.
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        // Each connection gets its own detached thread. The socket is moved into it, base_url is
        // copied, and the one State is shared by reference and does its own locking.
        std::thread(service::serve_connection, std::move(socket), std::ref(state), base_url)
            .detach();
    }
}

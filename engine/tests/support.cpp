/*
 * Runs the engine binary as a child process for the tests and captures what it prints. TempDir
 * gives a scratch folder that is removed with its contents. Running forks the engine with pipes on
 * its three standard streams and an environment built only from Env, and Finished holds its output
 * and how it ended. A test either calls run_engine, which closes input at once and waits, or keeps
 * a Running, reads lines as they arrive, may close input, and then waits. read_line and wait
 * append to the same captured output, so a Finished also holds lines already read. The file
 * helpers write plain files and a signed-in session in the layout the engine reads.
 */
#include "engine/tests/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/testkit/service_fixture.hpp"

namespace engine_test {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX suffix in place, which is why the template lives in a mutable
// string; failure throws instead of leaving path empty.
TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "engine-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The answer is the last stdout line that starts with "{", so earlier lines such as the sign-in's
// pending event are skipped. With no such line, last stays empty, and parsing without exceptions
// gives a discarded value rather than throwing.
Json Finished::answer() const {
    std::istringstream lines(out);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.starts_with("{")) last = line;
    }
    return Json::parse(last, nullptr, false);
}

Running::Running(const std::vector<std::string>& args, const Env& env) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the pipe ends from staying open in the engine after exec; dup2 below copies
    // them onto 0, 1 and 2 without that flag, so those three survive.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    std::string program = dudo::testkit::bin_path("corvantalink-engine");
    // env.wrapper, when not empty, goes in front of the engine path, and its first element becomes
    // the program executed, with the engine as its argument; with no wrapper the engine itself is
    // run.
    std::vector<std::string> argv_s = env.wrapper;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    program = argv_s.front();
    // The child gets only these variables plus env.extra, nothing inherited from the test process.
    std::vector<std::string> env_s = {"HOME=" + env.home, "PATH=" + env.path,
                                      "CORVANTALINK_WEB_URL=" + env.web_url,
                                      "CORVANTALINK_GATEWAY_URL=" + env.gateway_url};
    for (auto& [k, v] : env.extra) env_s.push_back(k + "=" + v);
    // argv and envp point into argv_s and env_s, so those strings must stay alive and unchanged
    // until execve.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    // In the child, standard input, output and error come from the pipes; exit code 127 marks an
    // execve that failed.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the write end of the engine's input and the read ends of its output and
    // error.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

// pid_ is still positive only if wait was never called, since wait sets it to -1; a run abandoned
// early is killed and reaped here.
Running::~Running() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

// Returns a complete line already buffered if there is one, otherwise polls stdout until the
// deadline. Timeout, end of output and read errors all give nullopt, and a partial line stays in
// out_buffer_ for the next call.
std::optional<std::string> Running::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
            std::string line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buf[4096];
        auto n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        out_buffer_.append(buf, static_cast<std::size_t>(n));
        // Bytes also go to out_all_, so the Finished from wait still contains lines handed out
        // here.
        out_all_.append(buf, static_cast<std::size_t>(n));
    }
}

// Closing the write end gives the engine end of input; setting in_ to -1 keeps a second call and
// the destructor from closing it again.
void Running::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Reads stdout and stderr together until both reach end of file, so a child that fills one pipe
// cannot stall. At the deadline it kills the child, stops reading and still reaps it below.
Finished Running::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> fds = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            break;
        }
        // A poll that times out or fails loops back, and the deadline check above then ends the
        // wait.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP and POLLERR are included so a closed pipe is still read, returns 0 and is
            // counted as finished.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? out_all_ : err_all_).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Finished f;
    // A child killed by a signal reports 128 plus the signal number, e.g. SIGKILL (9) at the
    // deadline gives 137.
    f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = out_all_;
    f.err = err_all_;
    return f;
}

Finished run_engine(const std::vector<std::string>& args, const Env& env,
                    std::chrono::milliseconds timeout) {
    // Input is closed before waiting, so a run of "login" through this helper sees end of input
    // straight away.
    Running r(args, env);
    r.close_stdin();
    return r.wait(timeout);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Parent folders are created first, and trunc replaces any earlier contents completely.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void write_session(const fs::path& home, const std::string& web_url, const std::string& key,
                   const std::string& device_id) {
    // Writes the two files the sign-in tests find after a real approval: auth-session.json with
    // store "file", webUrl and deviceId, and auth.json with the deviceKey.
    write_text(home / ".corvantalink" / "auth-session.json",
               Json{{"store", "file"}, {"webUrl", web_url}, {"deviceId", device_id}}.dump());
    write_text(home / ".corvantalink" / "auth.json", Json{{"deviceKey", key}}.dump());
}

}  // namespace engine_test

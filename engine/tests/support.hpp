// Runs the built engine as a real child process with a chosen environment, for tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A temporary folder removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    std::filesystem::path path;
};

struct Env {
    std::string home;
    std::string web_url = "http://127.0.0.1:9";  // discard port: nothing listens there
    std::string gateway_url = "http://127.0.0.1:9/gateway";
    std::string path = "/usr/bin:/bin";
    std::vector<std::pair<std::string, std::string>> extra;
    // A program (absolute path first) that runs the engine: its path and arguments follow these.
    std::vector<std::string> wrapper;
};

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
    // The last line of standard output that begins with "{", parsed.
    Json answer() const;
};

// A running engine whose standard input stays open until closed (as the program does for "login").
class Running {
  public:
    Running(const std::vector<std::string>& args, const Env& env);
    ~Running();
    Running(const Running&) = delete;

    // The next line of standard output, or none after the time-out or at its end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    void close_stdin();
    // Waits for the end (killing the engine after the time-out) and gives all that was left.
    Finished wait(std::chrono::milliseconds timeout = 20s);

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_, out_all_, err_all_;
};

// Runs the engine to its end with standard input empty.
Finished run_engine(const std::vector<std::string>& args, const Env& env,
                    std::chrono::milliseconds timeout = 20s);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Writes session files as a signed-in engine would.
void write_session(const std::filesystem::path& home, const std::string& web_url,
                   const std::string& key = "cvd_testkey0123",
                   const std::string& device_id = "dev_test");

}  // namespace engine_test

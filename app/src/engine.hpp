// Running the engine, `corvantalink-engine`: one run per operation, its answer read from the last
// line of its standard output that begins with "{".
#pragma once

#include "rt/process.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

using Json = shell::Json;
template <class T>
using Result = shell::Result<T>;
using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kFileName = "corvantalink-engine";

// The engine's path: beside the program's file as it was at start. Not checked for existence.
Result<std::string> path();
// The CORVANTALINK_ variables of this process (valid UTF-8 only, the two URL variables left
// out), then CORVANTALINK_WEB_URL and CORVANTALINK_GATEWAY_URL with this program's base URLs.
EnvList environment();
// The prepared engine process (not started): stdin the null device, stdout a pipe, stderr
// inherited, killed when dropped.
Result<rt::Command> command(const std::vector<std::string>& args);
// Runs the engine to its end and gives its answer or an error text. No time-out; abandoning the
// call kills the child at once.
rt::Task<Result<Json>> call(std::vector<std::string> args);
// One line of engine output as an answer.
Result<Json> parse(std::string_view line);

// The answer line of an output read as it arrives: keeps only the last line whose first
// character after white space is "{" and the line in progress, so memory stays bounded however
// much the engine prints. An answer line longer than kMaxAnswerLine is not kept: when it is the
// last one, the answer is "engine: unreadable answer".
inline constexpr size_t kMaxAnswerLine = 16 * 1024 * 1024;
class AnswerScanner {
  public:
    void push(std::string_view bytes);
    // Parses the answer line ("engine: no answer" when there is none).
    Result<Json> finish();

  private:
    enum class Line { Undecided, Answer, Other };
    void take(std::string_view bytes);
    void end_line();

    std::string current_, last_;
    Line line_ = Line::Undecided;
    bool overlong_ = false, foreign_space_ = false, last_unreadable_ = false, have_last_ = false;
};

// Picks the answer line of a whole output and parses it ("engine: no answer" when none).
Result<Json> answer_of(std::string_view output);
// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Strips leading Unicode white space.
std::string_view trim_start_unicode(std::string_view s);

// Tests run fake engines: this replaces the path lookup (never used by the program itself).
void set_path_for_tests(std::optional<std::string> p);

}  // namespace engine

// Messages for one page that wait for the main thread. However fast they are sent, what waits
// stays bounded: a message equal to the last one still waiting is merged into it (a flood of
// one event costs one delivery), and past the bounds a message is refused. At most one drain is
// scheduled at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

class Outbox {
  public:
    static constexpr size_t kMaxMessages = 8192;
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

    enum class Sent {
        ScheduleDrain,  // queued, and no drain is scheduled: the caller schedules one
        Queued,         // queued or merged; the scheduled drain takes it
        Refused,        // past the bounds: dropped
    };
    // Any thread.
    Sent send(std::string message);
    // Takes everything waiting, in order; the next send schedules a new drain.
    std::vector<std::string> take();

  private:
    std::mutex mu_;
    std::vector<std::string> waiting_;
    size_t bytes_ = 0;
    bool scheduled_ = false;
};

}  // namespace shell

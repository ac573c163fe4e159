// Messages for one page that wait for the main thread. However fast they are sent, what waits
// stays bounded: past the bounds a message is refused, and a message whose sender says a later
// one replaces it (an "it changed") is merged into an equal one still waiting at the end, so a
// flood of one event costs one delivery. Every other message (an answer, a channel's piece of
// data) is kept. At most one drain is scheduled at a time.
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
    // Any thread. `replaceable`: an equal later message may stand for this one.
    Sent send(std::string message, bool replaceable = false);
    // Takes everything waiting, in order; the next send schedules a new drain.
    std::vector<std::string> take();
    bool empty();

  private:
    std::mutex mu_;
    std::vector<std::string> waiting_;
    size_t bytes_ = 0;
    bool last_replaceable_ = false;  // the last message waiting
    bool scheduled_ = false;
};

}  // namespace shell

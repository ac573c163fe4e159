/*
 * Keeps one page's waiting messages under a mutex: send appends or merges and tells the caller
 * when to schedule a drain; take empties the queue and re-arms scheduling.
 */
#include "shell/outbox.hpp"

#include <utility>

namespace shell {

Outbox::Sent Outbox::send(std::string message, bool replaceable) {
    std::lock_guard lk(mu_);
    // Merges only when the last waiting message was also replaceable and equal, so sending one
    // "changed" twice queues it once.
    if (replaceable && last_replaceable_ && !waiting_.empty() && waiting_.back() == message)
        return Sent::Queued;
    if (waiting_.size() >= kMaxMessages || bytes_ + message.size() > kMaxBytes)
        return Sent::Refused;
    bytes_ += message.size();
    waiting_.push_back(std::move(message));
    last_replaceable_ = replaceable;
    if (scheduled_) return Sent::Queued;
    scheduled_ = true;
    return Sent::ScheduleDrain;
}

std::vector<std::string> Outbox::take() {
    std::lock_guard lk(mu_);
    // A send after this schedules a fresh drain, even while the caller still handles this batch.
    scheduled_ = false;
    bytes_ = 0;
    last_replaceable_ = false;
    return std::exchange(waiting_, {});
}

bool Outbox::empty() {
    std::lock_guard lk(mu_);
    return waiting_.empty();
}

}  // namespace shell

// What waits for the main thread on its way to a page stays bounded however fast it comes.
#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using shell::Outbox;
using Sent = Outbox::Sent;

TEST(Outbox, OneDrainAtATimeAndOnlyReplaceableEqualMessagesInARowAreMerged) {
    struct Msg {
        const char* text;
        bool replaceable;
    };
    struct Case {
        const char* name;
        std::vector<Msg> sent;
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        // Pieces of data (a download's progress, answers) are never merged, however alike.
        {"equal plain messages", {{"p", false}, {"p", false}, {"p", false}}, {"p", "p", "p"}},
        {"a burst of one change", {{"c", true}, {"c", true}, {"c", true}}, {"c"}},
        {"changes apart are kept in order",
         {{"c", true}, {"b", true}, {"c", true}, {"c", true}},
         {"c", "b", "c"}},
        // Each side must say so: a change does not stand for equal data, nor data for a change.
        {"data, then an equal change", {{"x", false}, {"x", true}}, {"x", "x"}},
        {"a change, then equal data", {{"x", true}, {"x", false}}, {"x", "x"}},
        {"a change after an answer", {{"c", true}, {"a", false}, {"c", true}}, {"c", "a", "c"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox box;
        for (size_t i = 0; i < c.sent.size(); ++i)
            EXPECT_EQ(box.send(c.sent[i].text, c.sent[i].replaceable),
                      i == 0 ? Sent::ScheduleDrain : Sent::Queued);
        EXPECT_EQ(box.take(), c.taken);
        // After a drain the next message schedules the next one; nothing merges with what has
        // gone.
        EXPECT_EQ(box.send(c.sent.back().text, c.sent.back().replaceable), Sent::ScheduleDrain);
        EXPECT_EQ(box.take().size(), 1u);
        EXPECT_TRUE(box.take().empty());
    }
}

TEST(Outbox, PastTheBoundsMessagesAreRefusedUntilADrain) {
    Outbox box;
    for (size_t i = 0; i + 1 < Outbox::kMaxMessages; ++i)
        EXPECT_NE(box.send(std::to_string(i)), Sent::Refused);
    EXPECT_EQ(box.send("changed", true), Sent::Queued);
    EXPECT_EQ(box.send("one more"), Sent::Refused);
    EXPECT_EQ(box.send("changed", true), Sent::Queued);  // still merges
    EXPECT_EQ(box.take().size(), Outbox::kMaxMessages);
    EXPECT_EQ(box.send(std::string(Outbox::kMaxBytes + 1, 'x')), Sent::Refused);
    EXPECT_EQ(box.send(std::string(Outbox::kMaxBytes / 2, 'x')), Sent::ScheduleDrain);
    EXPECT_EQ(box.send(std::string(Outbox::kMaxBytes / 2, 'y')), Sent::Queued);
    EXPECT_EQ(box.send("z"), Sent::Refused);
}

// Many senders and a slow drain: exactly one drain is asked for per take, and every message is
// either taken or refused.
TEST(Outbox, ConcurrentSendersScheduleOneDrainPerTake) {
    Outbox box;
    std::atomic<int> schedules{0}, refused{0}, queued{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // Half the messages are the same event, as in a flood; the rest differ.
                auto r = i % 2 ? box.send("account-changed", true)
                               : box.send(std::to_string(t) + ":" + std::to_string(i));
                if (r == Sent::ScheduleDrain) ++schedules;
                if (r == Sent::Refused) ++refused;
                if (r != Sent::Refused) ++queued;
            }
        });
    int takes = 0;
    size_t taken = 0;
    std::thread drainer([&] {
        while (!done) {
            if (schedules > takes) {
                taken += box.take().size();
                ++takes;
            }
            std::this_thread::yield();
        }
    });
    for (auto& s : senders) s.join();
    done = true;
    drainer.join();
    if (schedules > takes) {
        taken += box.take().size();
        ++takes;
    }
    EXPECT_EQ(schedules, takes);
    EXPECT_LE(taken, static_cast<size_t>(queued.load()));
    EXPECT_EQ(refused + queued, 80000);
    EXPECT_TRUE(box.take().empty());
}

}  // namespace

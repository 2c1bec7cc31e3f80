// The outbox against an output whose new session lost what was in flight: nothing is resent
// by it, so the outbox must hand those messages again itself, and a stop must not wait on
// them for ever. A broker cannot be made to do this on request; the output here is scripted.
#include "delivery/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.hpp"

namespace varneld::test {
namespace {

// Takes every message while connected and acknowledges nothing by itself.
class ScriptedOutput final : public Output {
  public:
    bool connected() const override {
        looks_.fetch_add(1);
        return connected_.load();
    }
    std::optional<int> publish(const Message& message) override {
        std::lock_guard lock(mutex_);
        if (!connected_) return std::nullopt;
        handed_.emplace_back(++lastToken_, message.id);
        return lastToken_;
    }
    std::vector<std::pair<int, std::string>> handed() const {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    // Connects or disconnects and waits until the outbox's sender has looked since.
    void setConnected(bool connected, Outbox& outbox) {
        connected_ = connected;
        outbox.linkChanged();
        const auto looked = looks_.load();
        waitUntil([&] { return looks_.load() > looked + 2; }, 5s);
    }

  private:
    std::atomic<bool> connected_{true};
    mutable std::atomic<std::uint64_t> looks_{0};
    mutable std::mutex mutex_;
    int lastToken_ = 0;
    std::vector<std::pair<int, std::string>> handed_;
};

Message message(int sequence) {
    return Message{.topic = "varnel/dock1/door1/tags",
                   .id = "dock1/door1/1-" + std::to_string(sequence),
                   .payload = "{}",
                   .events = 3,
                   .oldestMicros = 1};
}

class OutboxTest : public GatewayTest {
  protected:
    OutboxOptions options(std::chrono::milliseconds stallAfter) const {
        return OutboxOptions{.path = (directory_ / "queue.db").string(), .stallAfter = stallAfter};
    }
    // Five messages handed, then a session that ends and a new one that resends none of them.
    void lostInFlight(ScriptedOutput& output, Outbox& outbox) {
        for (int i = 1; i <= 5; ++i) outbox.push(message(i));
        ASSERT_TRUE(waitUntil([&] { return output.handed().size() == 5; }, 5s));
        output.setConnected(false, outbox);
        output.setConnected(true, outbox);
    }
};

TEST_F(OutboxTest, WhatANewSessionLostInFlightIsHandedAgainInOrder) {
    ScriptedOutput output;
    Outbox outbox(options(200ms), output);
    outbox.start();
    lostInFlight(output, outbox);
    ASSERT_TRUE(waitUntil([&] { return output.handed().size() == 10; }, 5s))
        << output.handed().size() << " handed";
    const auto handed = output.handed();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(handed[5 + i].second, handed[i].second);
    // Newer messages follow them; what is acknowledged is counted once.
    outbox.push(message(6));
    ASSERT_TRUE(waitUntil([&] { return output.handed().size() == 11; }, 5s));
    const auto all = output.handed();
    EXPECT_EQ(all.back().second, "dock1/door1/1-6");
    for (std::size_t i = 5; i < all.size(); ++i) outbox.acknowledged(all[i].first, 0);
    ASSERT_TRUE(waitUntil([&] { return outbox.statistics().messagesPublished.load() == 6; }, 5s));
    EXPECT_EQ(outbox.stop(200ms), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(outbox.statistics().eventsPublished.load(), 18u);
}

// An outage longer than the stall bound, with messages in flight when it began: what the
// readers make meanwhile goes to disk and leaves memory, and all of it arrives once the output
// is back, in order (the ones in flight first).
TEST_F(OutboxTest, AnOutageLongerThanTheStallBoundLeavesTheReadersRoom) {
    ScriptedOutput output;
    Outbox outbox(options(200ms), output);
    outbox.start();
    for (int i = 1; i <= 5; ++i) outbox.push(message(i));
    ASSERT_TRUE(waitUntil([&] { return output.handed().size() == 5; }, 5s));
    output.setConnected(false, outbox);
    // The outage outlasts the stall bound before the readers go on.
    const auto outage = std::chrono::steady_clock::now();
    waitUntil([&] { return std::chrono::steady_clock::now() > outage + 600ms; }, 5s);
    constexpr int total = 605;  // more than memory holds
    std::atomic<int> pushed{5};
    std::thread reader([&] {
        for (int i = 6; i <= total; ++i, ++pushed) outbox.push(message(i));
    });
    const bool pushedAll = waitUntil([&] { return pushed.load() == total; }, 20s);
    output.setConnected(true, outbox);  // unblocks the reader either way
    reader.join();
    ASSERT_TRUE(pushedAll) << pushed.load() << " pushed";
    std::size_t acknowledged = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto handed = output.handed();
            for (; acknowledged < handed.size(); ++acknowledged)
                outbox.acknowledged(handed[acknowledged].first, 0);
            return outbox.statistics().messagesPublished.load() == total;
        },
        20s))
        << outbox.statistics().messagesPublished.load() << " acknowledged";
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    for (const auto& [token, id] : output.handed())
        if (seen.insert(id).second) firsts.push_back(id);
    ASSERT_EQ(firsts.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) EXPECT_EQ(firsts[i], message(i + 1).id);
    EXPECT_EQ(outbox.stop(200ms), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(OutboxTest, AStopWithMessagesNeverResentEndsInItsBoundAndKeepsThem) {
    ScriptedOutput output;
    {
        Outbox outbox(options(60s), output);  // no hand again before the stop
        outbox.start();
        lostInFlight(output, outbox);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(outbox.stop(300ms), (std::pair<std::int64_t, std::int64_t>{5, 15}));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_EQ(outbox.statistics().messagesPublished.load(), 0u);
    }
    // The next start finds them on disk, to be sent first.
    DiskQueue queue((directory_ / "queue.db").string());
    EXPECT_EQ(queue.count(), (std::pair<std::int64_t, std::int64_t>{5, 15}));
}

}  // namespace
}  // namespace varneld::test

// Store and forward: the tag messages of every reader, in the order they were made, to the
// broker. Messages wait in memory while the broker takes them; while it is unreachable (or
// slow) they go to a bounded SQLite queue and are published from there, oldest first, when it
// is back. A full queue drops its oldest messages and counts them; a queue that cannot be
// written is an error the log, /healthz and /metrics show, and messages then wait in memory
// (bounded the same way) rather than vanish. At shutdown whatever the broker has not
// acknowledged is kept in the queue for the next start.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varneld {

// Where the outbox hands messages: the MQTT link, or a test's fake.
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    virtual bool connected() const = 0;
    // QoS 1 publish; the id its acknowledgement will carry, or nullopt when not taken now.
    virtual std::optional<int> publish(const std::string& topic, const std::string& payload) = 0;
};

class QueueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct OutboxMessage {
    std::uint64_t sequence = 0;  // order of making, across restarts
    std::string topic;
    std::string payload;
    std::uint32_t events = 0;
    std::int64_t oldestMicros = 0;  // wall clock of the earliest read in it
    bool onDisk = false;
};

// The SQLite file: one table, rows in sequence order, held exclusively by one process.
class DiskQueue {
  public:
    explicit DiskQueue(const std::string& path);  // QueueError when it cannot be opened
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    void begin();
    void commit();  // QueueError on failure (then rolled back)
    void rollback();
    void append(const OutboxMessage& message);
    std::vector<OutboxMessage> readAfter(std::uint64_t sequence, std::size_t limit);
    // Deletes the rows of these sequences (sorted), a contiguous run per statement.
    void remove(std::span<const std::uint64_t> sequences);
    // Deletes the `count` oldest rows after `sequence`; their message and event counts.
    std::pair<std::int64_t, std::int64_t> dropOldest(std::uint64_t after, std::int64_t count);
    std::uint64_t highestSequence();
    std::pair<std::int64_t, std::int64_t> countAfter(std::uint64_t sequence);  // rows, events
    const std::string& path() const { return path_; }

  private:
    std::string errorText(std::string_view what) const;
    [[noreturn]] void fail(std::string_view what);
    sqlite3_stmt* prepare(const char* sql);
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
};

struct OutboxOptions {
    std::string path;
    std::int64_t maxMessages = 100000;  // on disk; memory holds at most as many
    std::size_t memoryMessages = 4096;  // beyond this, while connected, messages go to disk
    std::size_t window = 256;           // messages handed to the link and not yet acknowledged
};

struct OutboxStatistics {
    std::atomic<std::uint64_t> messagesPublished{0};
    std::atomic<std::uint64_t> eventsPublished{0};
    std::atomic<std::uint64_t> messagesDroppedFull{0};
    std::atomic<std::uint64_t> eventsDroppedFull{0};
    std::atomic<std::uint64_t> messagesDroppedError{0};
    std::atomic<std::uint64_t> eventsDroppedError{0};
    std::atomic<std::uint64_t> messagesRefused{0};  // the broker answered with an error code
    std::atomic<std::uint64_t> eventsRefused{0};
    std::atomic<std::uint64_t> queueErrors{0};
    std::atomic<std::int64_t> depthMessages{0};  // waiting: memory, disk, in flight
    std::atomic<std::int64_t> depthEvents{0};
    std::atomic<std::int64_t> diskMessages{0};
    std::atomic<bool> queueFailing{false};
    // Publish latency, read to acknowledgement: a histogram over these bounds in seconds.
    static constexpr double latencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10};
    std::atomic<std::uint64_t> latencyBuckets[std::size(latencyBounds) + 1]{};
    std::atomic<std::uint64_t> latencyCount{0};
    std::atomic<std::uint64_t> latencyMicrosSum{0};
};

class Outbox {
  public:
    Outbox(OutboxOptions options, MessageSink& sink);  // QueueError when the file cannot be used
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void start();
    // From any thread.
    void push(std::string topic, std::string payload, std::uint32_t events,
              std::int64_t oldestMicros);
    // From the link's thread.
    void acknowledged(int id, int reasonCode);
    void linkChanged();
    // Publishes what it can within `flushTimeout`, then keeps the rest on disk and stops.
    // Returns the messages kept.
    std::int64_t stop(std::chrono::milliseconds flushTimeout);

    const OutboxStatistics& statistics() const { return statistics_; }
    std::string lastError() const;

  private:
    void run();
    void settleAcknowledgements(std::vector<std::pair<int, int>>& acks);
    // Deletes the acknowledged rows from disk: with `now`, whatever is waiting; otherwise only a
    // full batch or one that has waited long enough. False when the queue cannot be written.
    bool removeAcknowledged(bool now);
    bool spill(std::size_t count);  // the oldest `count` of memory_ to disk
    void mirrorInFlight();
    void sendSome();
    void makeRoom(std::int64_t needed);
    void queueFailed(const std::string& what);
    void queueRecovered();
    void updateDepth();

    OutboxOptions options_;
    MessageSink& sink_;
    DiskQueue disk_;
    OutboxStatistics statistics_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable room_;
    std::deque<OutboxMessage> intake_;
    std::vector<std::pair<int, int>> acks_;
    std::uint64_t nextSequence_ = 1;
    bool linkChanged_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point flushDeadline_{};
    bool done_ = false;
    std::string lastError_;
    std::thread thread_;

    // The publishing thread's own.
    std::deque<OutboxMessage> memory_;
    std::map<int, OutboxMessage> inFlight_;
    std::uint64_t handedUpTo_ = 0;  // the highest sequence handed to the link
    std::int64_t diskUnsent_ = 0;
    std::int64_t diskUnsentEvents_ = 0;
    std::int64_t diskRows_ = 0;
    // Acknowledged rows still on disk, deleted in batches: one transaction per ack would cap
    // the rate of the disk path. A crash before the delete resends them (at least once).
    std::vector<std::uint64_t> toRemove_;
    std::chrono::steady_clock::time_point removeDueAt_{};
    bool wasConnected_ = false;
    bool drainBeforeSending_ = false;
    std::chrono::steady_clock::time_point retryDiskAt_{};
    std::uint64_t droppedUnreported_ = 0;
    std::chrono::steady_clock::time_point nextDropReport_{};
};

}  // namespace varneld

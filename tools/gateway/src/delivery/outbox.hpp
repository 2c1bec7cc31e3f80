// delivery/: how tag messages leave the gateway: the message model and the output seam
// (message.hpp), the outbox with its SQLite queue, and the outputs behind the seam, the MQTT link
// and the JetStream output on the NATS link. It uses base/ and commands/; it never knows readers or
// what serves them, so a new output or document format lands here without touching them.
//
// Store and forward: the tag messages of every reader, in the order they were made, to the
// output. While the output keeps up, messages go from the readers to it from memory, a window of
// them unacknowledged at a time; the disk is not touched. A message the output has not
// acknowledged within `spoolAfter` of its making is written to the SQLite queue by the queue's
// own thread (batched transactions, WAL), so a crash loses at most that much; while the output
// is away (not connected, or not acknowledging) what is on disk leaves memory and is replayed
// from there, in order, at `replayRate`, when it is back; newer messages wait behind the replay
// so that every reader's order holds. Memory is bounded: beyond `memoryMessages` the readers
// wait (their next round starts later). A full queue drops its oldest messages and counts them;
// a queue that cannot be written is an error the log, /healthz and /metrics show, and messages
// then wait in memory. At shutdown whatever is not acknowledged is kept for the next start.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delivery/message.hpp"
#include "delivery/outbox_statistics.hpp"

namespace varneld {

class QueueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A message as the queue file keeps it, under its place in the order of making.
struct QueuedMessage {
    std::uint64_t order = 0;
    Message message;
};

// The SQLite file: the messages in order of making, and the gateway's epoch, held exclusively
// by one process.
class DiskQueue {
  public:
    explicit DiskQueue(const std::string& path);  // QueueError when it cannot be opened
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // Stores and returns the epoch of this run: above every earlier one and at least
    // `atLeast`; on the disk (fully synced) before it is returned.
    std::uint64_t nextEpoch(std::uint64_t atLeast);
    void begin();
    void commit();  // QueueError on failure (then rolled back)
    void rollback();
    void append(std::uint64_t order, const Message& message);
    // Rows with after < order <= upTo, in order, at most `limit`.
    std::vector<QueuedMessage> read(std::uint64_t after, std::uint64_t upTo, std::size_t limit);
    // Deletes the rows of these orders (sorted), a contiguous run per statement.
    void remove(std::span<const std::uint64_t> orders);
    // Deletes the `count` oldest rows with after < order <= upTo; their message and event counts.
    std::pair<std::int64_t, std::int64_t> dropOldest(std::uint64_t after, std::uint64_t upTo,
                                                     std::int64_t count);
    std::uint64_t highestOrder();
    std::pair<std::int64_t, std::int64_t> count();  // rows, events
    // From any one thread beside the writer's: moves the WAL into the file.
    bool checkpoint();
    const std::string& path() const { return path_; }

  private:
    std::string errorText(std::string_view what) const;
    [[noreturn]] void fail(std::string_view what);
    sqlite3_stmt* prepare(const char* sql);
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3* checkpointer_ = nullptr;
    int lockFd_ = -1;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
};

struct OutboxOptions {
    std::string path;
    std::int64_t maxMessages = 100000;           // on disk
    std::size_t memoryMessages = 256;            // held in memory at most; beyond, the readers wait
    std::size_t window = 128;                    // handed to the output and not yet acknowledged
    std::chrono::milliseconds spoolAfter{100};   // unacknowledged this long: written to disk
    std::chrono::milliseconds stallAfter{1000};  // no acknowledgement this long: output away
    double replayRate = 0;  // messages/s handed from the disk; 0: as fast as acknowledged
};

class Outbox {
  public:
    Outbox(OutboxOptions options, Output& output);  // QueueError when the file cannot be used
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The epoch of this run (stored in the queue file at construction).
    std::uint64_t epoch() const { return epoch_; }
    void start();
    // From any thread; waits while memory is full.
    void push(Message message);
    // At shutdown, before the readers' last rounds: push waits no more, so that a reader
    // waiting on a memory that cannot drain (no broker, no writable queue) ends; stop() then
    // keeps what it can and counts the rest.
    void stopWaiting();
    // From the output's thread.
    void acknowledged(int token, int reasonCode);
    void linkChanged();
    // Publishes what it can within `flushTimeout`, then keeps the rest on disk and stops.
    // Returns the messages and events kept.
    std::pair<std::int64_t, std::int64_t> stop(std::chrono::milliseconds flushTimeout);

    const OutboxStatistics& statistics() const { return statistics_; }
    std::string lastError() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        // Kept until acknowledged, so that what an output loses in flight is handed again.
        std::shared_ptr<const Message> message;
        std::uint32_t events = 0;
        std::int64_t oldestMicros = 0;
        Clock::time_point came;
        int token = -1;  // handed to the output: the token its acknowledgement carries
        bool onDisk = false;
        bool spooling = false;
    };
    struct Loaded {
        std::uint64_t order;
        std::shared_ptr<const Message> message;
    };
    struct Handing {
        std::uint64_t order;
        std::shared_ptr<const Message> message;
        bool fromDisk;
    };

    void runSender();
    void runDisk();
    void settle(std::vector<std::pair<int, int>>& acks, Clock::time_point now);
    // The next messages to hand, in order; empty when none may go now.
    std::vector<Handing> nextToHand(Clock::time_point now);
    void handBack(std::vector<Handing>& batch, std::size_t from);
    void reclaimInFlight();
    // The disk thread's pass: spools, deletes, loads, evicts. `all` spools everything.
    void diskPass(std::unique_lock<std::mutex>& lock, bool all);
    // Not connected, or connected and acknowledging nothing for stallAfter.
    bool unreachable(Clock::time_point now) const;
    // Unreachable, or replaying at a set rate.
    bool away(Clock::time_point now) const;
    void wakeReaders(std::size_t room);
    void queueFailed(const std::string& what);
    void queueRecovered();

    OutboxOptions options_;
    Output& output_;
    DiskQueue disk_;
    std::uint64_t epoch_ = 0;
    OutboxStatistics statistics_;

    mutable std::mutex mutex_;
    std::condition_variable senderWake_;
    std::condition_variable diskWake_;
    std::condition_variable room_;
    std::condition_variable checkpointWake_;
    bool senderWork_ = false;
    std::size_t waitingReaders_ = 0;
    std::map<std::uint64_t, Held> held_;   // every message in memory, by order of making
    std::map<int, std::uint64_t> tokens_;  // handed and unacknowledged
    std::deque<Loaded> loaded_;            // read back from the disk, not yet handed
    std::vector<std::pair<int, int>> acks_;
    std::vector<std::uint64_t> toRemove_;  // acknowledged rows to delete from the disk
    std::uint64_t nextOrder_ = 1;
    std::uint64_t lastHanded_ = 0;  // every order up to here was handed (or dropped)
    std::uint64_t lastLoaded_ = 0;  // rows up to here were read back (or handed)
    std::uint64_t backlogEnd_ = 0;  // rows up to here may be on disk only
    std::int64_t backlogRows_ = 0;  // rows on disk only in (lastLoaded_, backlogEnd_]
    bool loadWanted_ = false;
    bool handing_ = false;  // the sender is publishing a batch without the lock
    bool linkChanged_ = false;
    bool draining_ = false;  // after a reconnect: the resent ones first
    bool wasConnected_ = false;
    Clock::time_point lastAck_{};
    double replayTokens_ = 0;
    Clock::time_point replayClock_{};
    bool stopping_ = false;
    bool unbounded_ = false;  // stopWaiting(): memory takes whatever comes
    bool senderDone_ = false;
    bool diskDone_ = false;
    Clock::time_point flushDeadline_{};
    std::string lastError_;
    Clock::time_point retryDiskAt_{};
    std::uint64_t droppedUnreported_ = 0;
    Clock::time_point nextDropReport_{};
    std::int64_t diskRows_ = 0;  // the disk thread's count of rows in the file
    std::pair<std::int64_t, std::int64_t> kept_{0, 0};
    std::thread sender_;
    std::thread diskThread_;
    std::thread checkpointThread_;
};

}  // namespace varneld

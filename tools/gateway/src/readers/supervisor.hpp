// readers/: a reader's supervisor, its rounds, the tag events they make and the per-tag caches.
// It uses commands/, fleet/'s fence, base/ and of delivery/ only the message model (message.hpp):
// readers hand messages to the seam and never know which output takes them.
//
// One reader's supervisor, on its own thread: connect, inventory round after round, turn the
// reads into tag events, run the commands that arrive between rounds, and after a dead link
// reconnect with capped exponential backoff and jitter, then resume.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "commands/commands.hpp"
#include "fleet/fence.hpp"
#include "readers/reader_counters.hpp"
#include "readers/tag_events.hpp"
#include "varnel.h"

namespace varneld {

// What a supervisor hands on; the gateway implements it.
class SupervisorHost {
  public:
    virtual ~SupervisorHost() = default;
    // A round's events, on the reader's thread: the host encodes them into the reader's stream.
    virtual void publishTags(const std::string& reader, const RoundStamp& round,
                             std::span<const TagEvent> events, const ReportOptions& report) = 0;
    // Every round the reader answered, on the reader's thread, with all its reads (whatever the
    // reader's report policy): where zones are judged.
    virtual void observeRound(const std::string& reader, const RoundStamp& round,
                              std::span<const TagRead> reads) {
        (void)reader, (void)round, (void)reads;
    }
    virtual void publishStatus(const std::string& reader, const std::string& status) = 0;
    virtual void answer(const CommandRequest& request, const nlohmann::json& reply) = 0;
};

// Where a reader's rounds stand: a reader restarted by a reload goes on counting from here (its
// messages' sequence goes on in the gateway's stream of that reader).
struct ReaderNumbering {
    std::uint64_t round = 0;
};

class Supervisor {
  public:
    Supervisor(ReaderConfig reader, ReconnectConfig reconnect, CaptureConfig capture,
               std::string gateway, SupervisorHost& host);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Before start(): go on from where an earlier supervisor of this reader stopped, with its
    // message numbering and, for a restart, its counters.
    void continueNumbering(const ReaderNumbering& numbering);
    void continueCounters(const ReaderCounters& earlier);
    // Before start(), when gateways share readers: the reader is driven only while its lease
    // allows, and its messages carry the lease's fencing number in place of the epoch.
    void setFence(std::shared_ptr<Fence> fence) { fence_ = std::move(fence); }
    void start();
    void requestStop();
    void join();
    // After join(): where its numbering stopped.
    ReaderNumbering numbering() const { return {round_}; }
    // Applies to the next backoff and the next failed call.
    void setReconnect(const ReconnectConfig& reconnect);

    // From the MQTT thread: false when too many are waiting.
    bool submit(CommandRequest request);
    ReaderCounters counters() const;
    std::string statusJson() const;
    const std::string& name() const { return reader_.name; }

  private:
    static void onTag(TagReport* report, int reportKind, void* self);
    void run();
    bool connect();
    void disconnect();
    // One pass over the configured antennas; false when the link is dead.
    bool inventoryRound();
    void publishEvents(std::vector<TagEvent>& events, std::int64_t now);
    // Waits until the lease is held; false once stopping.
    bool awaitLease();
    // Whether the lease still covers what may take `micros` from now (true without leases).
    bool leaseAllows(std::int64_t micros) const;
    // The longest a round and a close take: nothing starts that would cross the deadline.
    std::int64_t roundBoundMicros() const;
    void runCommands();
    void answerAll(int result, std::string_view why);
    void setState(ReaderState state, std::string lastError = {});
    void openFailed(int result);
    ReconnectConfig reconnect() const;
    void sampleLink();
    // Waits up to `duration`, waking for commands and stop; false once stopping.
    bool pause(std::chrono::milliseconds duration, bool forCommands);
    std::chrono::milliseconds nextBackoff();

    ReaderConfig reader_;
    ReconnectConfig reconnect_;  // under mutex_: a reload may change it
    std::string gateway_;
    SupervisorHost& host_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<CommandRequest> commands_;
    ReaderCounters counters_;
    std::string since_;

    // The supervisor thread's own.
    int handle_ = -1;
    unsigned char address_ = 0xFF;
    bool inventoryRunning_ = true;
    int failuresInRow_ = 0;
    int backoffStep_ = 0;
    bool opened_ = false;    // an open was tried before
    ReaderCapture capture_;  // ends with the connection it captures
    // The cause of the failed opens last logged; cleared once the reader runs.
    std::optional<varnel::tools::OpenFailure> loggedFailure_;
    std::vector<TagRead> reads_;
    PresenceTracker presence_;
    std::uint64_t round_ = 0;
    LinkTotals linkBefore_;        // totals of the connections before this one
    VarnelLinkStatistics link_{};  // the current connection's, as last sampled
    std::mt19937 random_;
    std::shared_ptr<Fence> fence_;   // null unless readers are shared between gateways
    std::uint64_t leaseNumber_ = 0;  // the fencing number the reader is open under
};

}  // namespace varneld

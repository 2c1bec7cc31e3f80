// What the operator's console shows, kept beside the gateway: each reader's tags in the field
// now, its read rate over the last minutes, and the live feed to the pages that watch (Server-Sent
// Events). The readers' threads only update a board under its own lock; an aggregator thread
// turns boards and counters into at most two updates a second, and a page that cannot keep up is
// dropped, never waited for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/config.hpp"
#include "commands/commands.hpp"
#include "readers/tag_events.hpp"
#include "serve/snapshot.hpp"

namespace varneld {

// One reader's tags in the field, per tag and antenna: from every read, or from arrive and
// depart events. Bounded: beyond maxTags new tags are counted, not kept.
class TagBoard {
  public:
    static constexpr std::size_t maxTags = 4096;
    static constexpr std::size_t maxChanges = 200;  // arrivals or departures told per update

    // On the reader's thread.
    void observe(std::span<const TagEvent> events, const ReportOptions& report);
    // Read tags unseen for the gone time-out leave (arrive and depart events say so themselves).
    void expire(std::int64_t nowMicros);
    std::size_t size() const;
    // The tags, most recently seen first, at most `limit`.
    nlohmann::json tags(std::size_t limit);

    struct Changes {
        bool changed = false;
        std::vector<std::string> arrived, departed;  // "EPC/antenna"
        bool more = false;                           // more than maxChanges of either
    };
    Changes takeChanges();

  private:
    struct Tag {
        std::string epc;
        int antenna = 0;
        int rssi = 0;
        std::uint64_t readCount = 0;
        std::int64_t firstSeen = 0;
        std::int64_t lastSeen = 0;
        std::optional<nlohmann::json> identity;  // decoded when first shown, not when read
    };
    void note(std::vector<std::string>& list, const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Tag> tags_;
    bool everyRead_ = true;
    std::chrono::milliseconds goneTimeout_{3000};
    Changes changes_;
    std::uint64_t refused_ = 0;
    std::string key_;
};

// One page watching: what waits to be sent to it, bounded.
struct FeedClient {
    static constexpr std::size_t maxPending = 64;
    static constexpr std::size_t maxPendingBytes = 4 << 20;

    std::string reader;  // whose tags it follows; "" for none
    std::mutex mutex;
    // Called, outside the lock, when a message waits or the client closes: the HTTP port's
    // event loop writes then, holding no thread while a page waits.
    std::function<void()> ready;
    std::deque<std::shared_ptr<const std::string>> pending;
    std::size_t pendingBytes = 0;
    bool closed = false;  // dropped (too slow) or the gateway stops

    // Never blocks: a client whose queue is full is closed instead.
    void push(const std::shared_ptr<const std::string>& message);
    void close();
    // Sets `ready` and calls it once at once, for what waited before it was set.
    void onReady(std::function<void()> callback);

  private:
    void signal();
};

// A read rate over the last few seconds of samples of a growing count: a reader's rounds end
// between the feed's ticks, so a rate per tick would swing by a round's reads each time.
class RateWindow {
  public:
    static constexpr std::int64_t spanMicros = 5'000'000;

    void add(std::int64_t micros, std::uint64_t count);
    double perSecond() const;

  private:
    std::deque<std::pair<std::int64_t, std::uint64_t>> samples_;
};

class ConsoleFeed {
  public:
    static constexpr std::size_t maxClients = 16;
    static constexpr int historyPoints = 150;  // of historySeconds each: the last five minutes
    static constexpr int historySeconds = 2;
    static constexpr std::chrono::milliseconds tick{500};

    explicit ConsoleFeed(HttpHost& host) : host_(host) {}
    ~ConsoleFeed() { stop(); }

    void start();
    void stop();

    // On a reader's thread, for each round's events.
    void observe(const std::string& reader, std::span<const TagEvent> events,
                 const ReportOptions& report);

    // The bodies of GET /api/v1/gateway, /api/v1/readers[/NAME] and .../tags.
    nlohmann::json gatewayJson(const GatewaySnapshot& snapshot) const;
    nlohmann::json readersJson(const GatewaySnapshot& snapshot) const;
    std::optional<nlohmann::json> readerJson(const GatewaySnapshot& snapshot,
                                             std::string_view reader) const;
    nlohmann::json tagsJson(std::string_view reader, std::size_t limit);

    // A page that watches, following one reader's tags (or none); null when too many watch.
    std::shared_ptr<FeedClient> subscribe(std::string reader);
    void unsubscribe(const std::shared_ptr<FeedClient>& client);

  private:
    struct Rate {
        std::int64_t micros = 0;
        RateWindow window;
        std::uint64_t pointReads = 0;
        std::int64_t pointMicros = 0;
        std::deque<double> history;
    };
    void run();
    void update(bool full);
    std::shared_ptr<TagBoard> board(std::string_view reader) const;
    nlohmann::json row(const std::string& name, const ReaderCounters& counters,
                       std::int64_t nowMicros, bool history) const;

    HttpHost& host_;
    mutable std::mutex boardsMutex_;
    std::map<std::string, std::shared_ptr<TagBoard>, std::less<>> boards_;

    mutable std::mutex mutex_;  // rates, clients, last rows
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Rate, std::less<>> rates_;
    std::map<std::string, std::string, std::less<>> lastRows_;  // what the pages were told
    std::vector<std::shared_ptr<FeedClient>> clients_;
    std::thread thread_;
};

// One Server-Sent Event: "event: NAME\ndata: JSON\n\n".
std::shared_ptr<const std::string> feedEvent(std::string_view name, const nlohmann::json& data);

}  // namespace varneld

// From the reads of an inventory round to the tag events a reader publishes: every read, or
// arrive and depart per tag and antenna; and from events to the JSON messages of its topic
// (schema: tools/gateway/schema/tag-events.schema.json).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.hpp"

namespace varneld {

struct TagRead {
    std::string epc;
    int antenna = 0;
    int rssi = 0;
    std::int64_t micros = 0;  // wall clock, when the library handed the record over
};

enum class EventKind { Read, Arrive, Depart };

struct TagEvent {
    EventKind kind = EventKind::Read;
    std::string epc;
    int antenna = 0;
    int rssi = 0;
    std::int64_t micros = 0;  // read: its time; arrive: first seen; depart: when judged gone
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
    std::uint64_t readCount = 0;
    int peakRssi = 0;
};

// Which tags are in the field of one reader, per tag and antenna.
class PresenceTracker {
  public:
    explicit PresenceTracker(std::chrono::milliseconds goneTimeout) : goneTimeout_(goneTimeout) {}

    // The reads of one round: arrive events for new tags, then depart events for those unseen
    // for the gone time-out at `nowMicros`.
    void round(const std::vector<TagRead>& reads, std::int64_t nowMicros,
               std::vector<TagEvent>& events);
    // Departs only (no round ran, for example while the inventory is stopped).
    void expire(std::int64_t nowMicros, std::vector<TagEvent>& events);
    std::size_t present() const { return tags_.size(); }

  private:
    struct Presence {
        std::string epc;
        int antenna = 0;
        int lastRssi = 0;
        int peakRssi = 0;
        std::int64_t firstSeen = 0;
        std::int64_t lastSeen = 0;
        std::uint64_t readCount = 0;
    };
    std::chrono::milliseconds goneTimeout_;
    std::unordered_map<std::string, Presence> tags_;
};

// Builds the message payloads of a round's events (one per event, or per round split at
// maxEventsPerMessage). `sequence` numbers the reader's messages and advances per message.
struct MessageHeader {
    std::string_view gateway;
    std::string_view reader;
    std::uint64_t round = 0;
    std::int64_t micros = 0;
};
struct Payload {
    std::string text;
    std::uint32_t events = 0;
    std::int64_t oldestMicros = 0;  // of the earliest read the message reports
};
void buildMessages(const MessageHeader& header, const std::vector<TagEvent>& events,
                   const ReportOptions& options, std::uint64_t& sequence,
                   std::vector<Payload>& out);

}  // namespace varneld

// From the reads of an inventory round to the tag events a reader publishes: every read, or
// arrive and depart per tag and antenna; and from events to the messages of the reader's
// stream (schema: tools/gateway/schema/tag-events.schema.json), with the GS1 identity of each
// EPC that decodes. Encoding allocates per message, never per event (the cache of identities
// grows its texts only while it fills).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/config.hpp"
#include "delivery/message.hpp"
#include "epc_cache.hpp"
#include "varnel.h"

namespace varneld {

// An EPC as uppercase hex: held inline up to 64 digits (a 256-bit EPC), so that a round's reads
// and events cost no allocation each; longer ones (up to the 510 digits a record may carry) on
// the heap.
class EpcText {
  public:
    EpcText() = default;
    EpcText(const char* text) { assign(text ? std::string_view(text) : std::string_view()); }
    EpcText(std::string_view text) { assign(text); }
    EpcText(const std::string& text) { assign(text); }
    void assign(std::string_view text);
    std::string_view view() const {
        return size_ <= inlineCapacity ? std::string_view(inline_, size_) : std::string_view(long_);
    }
    operator std::string_view() const { return view(); }
    friend bool operator==(const EpcText& a, const EpcText& b) { return a.view() == b.view(); }
    friend auto operator<=>(const EpcText& a, const EpcText& b) { return a.view() <=> b.view(); }

  private:
    static constexpr std::size_t inlineCapacity = 64;
    std::uint16_t size_ = 0;
    char inline_[inlineCapacity];
    std::string long_;
};

struct TagRead {
    EpcText epc;
    int antenna = 0;
    int rssi = 0;
    std::int64_t micros = 0;  // wall clock, when the library handed the record over
};

enum class EventKind { Read, Arrive, Depart };

struct TagEvent {
    EventKind kind = EventKind::Read;
    EpcText epc;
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
        EpcText epc;
        int antenna = 0;
        int lastRssi = 0;
        int peakRssi = 0;
        std::int64_t firstSeen = 0;
        std::int64_t lastSeen = 0;
        std::uint64_t readCount = 0;
    };
    std::chrono::milliseconds goneTimeout_;
    std::unordered_map<std::string, Presence> tags_;
    std::string key_;
};

// One round as the supervisor hands it on.
struct RoundStamp {
    std::uint64_t round = 0;
    std::int64_t micros = 0;  // when the round ended: the messages' time
    // The fencing number of the lease the reader was read under (readers shared between
    // gateways); 0: the gateway run's epoch.
    std::uint64_t epoch = 0;
};

// Whether events carry the GS1 identity of EPCs that decode (uri, scheme, key and serial).
enum class IdentityFields { Decoded, Off };

// `text` as the content of a JSON string (quotes, backslashes and control characters escaped),
// appended to `out`. The events are written by hand: nlohmann-json building the same messages
// costs about 30 times as much per event (varneld_encoding_bench).
void appendJsonEscaped(std::string& out, std::string_view text);

// An EPC as uppercase or lowercase hex decoded into `identity` (its size set by the caller, as
// much as it needs); false when it is not hex or does not decode (a '+' EPC whose texts outgrow
// their fields decodes: its AIs are all there).
bool decodeEpc(std::string_view epcHex, VarnelEpcIdentity& identity);

// The GS1 identity of an EPC (hex) as the events carry it, as a JSON object's text: {"uri",
// "scheme", the key and serial}; "{}" when it does not decode.
std::string identityObject(std::string_view epcHex);

// The CloudEvents 1.0 envelope of every message the gateway makes, up to its data's value
// (`..."time":"...","data":`): the caller writes the data and the closing '}'. The id, source
// and type are plain (topic-name characters and '/').
void appendCloudEventHead(std::string& payload, std::string_view id, std::string_view source,
                          std::string_view type, std::int64_t micros);

// One reader's stream of tag messages: its identity (source varnel/<gateway>/<reader>, the
// gateway run's epoch) and the sequence of its messages within the run. The gateway keeps one
// per reader name for the whole run, so a reader restarted by a reload continues its sequence.
// The order key (epoch, sequence) never goes back: the epoch grows at every start.
class TagStream {
  public:
    TagStream(std::string_view topicPrefix, std::string_view gateway, std::string_view reader,
              std::uint64_t epoch, IdentityFields identities = IdentityFields::Decoded);

    // The round's events as messages (one per event, or per round split at
    // maxEventsPerMessage), each with the next sequence, appended to `out`.
    void encode(const RoundStamp& round, std::span<const TagEvent> events,
                const ReportOptions& options, std::vector<Message>& out);

    const std::string& source() const { return source_; }
    std::uint64_t epoch() const { return epoch_; }

  private:
    std::string gateway_;
    std::string reader_;
    std::string topic_;
    std::string source_;
    std::uint64_t epoch_;
    IdentityFields identities_;
    std::mutex mutex_;  // a reader and its replacement after a reload never encode at once
    std::uint64_t sequence_ = 0;
    // The identity fields of the EPCs the reader showed last, as the events' JSON: a reader
    // reports the same tags round after round. Made at the first event that needs it.
    using IdentityCache = varnel::tools::EpcCache<std::string, 256>;
    std::unique_ptr<IdentityCache> identityCache_;
};

}  // namespace varneld

// events/: what the reads mean for the site: zones made of reader antennas, and per tag the one
// zone it is in, with an event when it arrives, moves or departs. It stands on readers/' reads
// and tag events (tag_events.hpp: the reads, the CloudEvents form) and base/, and hands delivery/
// messages through the message model only (message.hpp), like readers/.
//
// The zone engine: per tag and zone a moving mean of the RSSI over the zone's window; the tag's
// location is the zone it arrived in (the loudest, once the holdoff has passed since its first
// read), and changes only to a zone whose mean has led by the margin
// for the holdoff (the whole margin for the holdoff after each change, then decaying to three
// quarters of it: no lower, so that noise at a border never trades a tag back and forth), or
// when the location has not seen it for departed_after_ms while another zone has, well after
// the location last did (a tag leaving the site is a departure, not a move to the zone that
// heard it last). A zone judges
// nobody departed until one of its readers has inventoried it after the time ran out, so a reader
// that is down or a gateway that was stopped makes no departures. No clock of its own: every call
// says the time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/config.hpp"
#include "events/zone_statistics.hpp"
#include "readers/tag_events.hpp"

namespace varneld {

enum class ZoneEventKind { Arrived, Moved, Departed };

// A tag where it is, as the presence store keeps it and the API lists it: its zone, and its
// first and latest read there, their count, mean and peak RSSI.
struct ZonePresence {
    std::string zone;
    EpcText epc;
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
    std::uint64_t readCount = 0;
    double meanRssi = 0;
    int peakRssi = 0;
};

// What changed: the tag in `zone` (arrived in, moved to, departed from).
struct ZoneEvent : ZonePresence {
    ZoneEventKind kind = ZoneEventKind::Arrived;
    std::string from;         // moves: the zone it left
    std::int64_t micros = 0;  // when it was judged
};

class ZoneEngine {
  public:
    // `startMicros`: the start of the run; a tag restored is given departed_after_ms from then.
    ZoneEngine(std::vector<ZoneConfig> zones, std::int64_t startMicros);

    // A reload: zones kept by name keep their tags (under their new settings); the tags of a zone
    // gone are forgotten without events.
    void configure(std::vector<ZoneConfig> zones);
    // The tags present when the gateway stopped (the presence store), before any round.
    void restore(std::span<const ZonePresence> present);

    // One inventory round of a reader at `nowMicros`: its reads (those of antennas in no zone, or
    // below the zone's min_rssi, count for nothing), the events they make, and the departures due.
    void round(std::string_view reader, std::span<const TagRead> reads, std::int64_t nowMicros,
               std::vector<ZoneEvent>& events);

    // Every tag with its location, by zone then EPC.
    std::vector<ZonePresence> present() const;
    std::size_t tagsPresent() const;
    // Per zone, in the configuration's order.
    std::vector<ZoneStatistics> statistics() const;
    std::vector<std::string> zoneNames() const;

  private:
    static constexpr std::size_t maxWindow = 32;
    static constexpr int noZone = -1;
    // A tag as one zone sees it: the window of its latest RSSIs (a ring) and its totals there.
    struct Track {
        std::int64_t firstSeen = 0;
        std::int64_t lastSeen = 0;
        std::uint32_t reads = 0;
        std::uint16_t sum = 0;  // of the window: 32 x 255 at most
        std::uint16_t zone = 0;
        std::uint8_t count = 0;
        std::uint8_t next = 0;
        std::uint8_t peak = 0;
        std::array<std::uint8_t, maxWindow> window{};
        double mean() const { return count ? static_cast<double>(sum) / count : 0.0; }
        void add(int rssi, std::size_t size, std::int64_t micros);
    };
    struct Tag {
        std::vector<Track> tracks;       // one per zone that saw it lately; usually one
        std::int64_t changedMicros = 0;  // its last arrival or move: where the holdoff starts
        std::int64_t leadSince = 0;      // since when `challenger` has led by the margin
        int location = noZone;
        int challenger = noZone;
        std::uint32_t touched = 0;  // the round that saw it last
    };
    struct Zone {
        ZoneConfig config;
        std::int64_t observedMicros = 0;  // the end of the latest round of one of its readers
        ZoneStatistics counts;            // its events (present is counted when asked)
    };

    bool stale(const Track& track, std::int64_t nowMicros) const;
    double requiredLead(const Zone& location, std::int64_t sinceChange) const;
    // The tag's location after its latest reads and at `nowMicros`: events, and false when it
    // has gone from every zone (the caller erases it).
    bool judge(std::string_view epc, Tag& tag, std::int64_t nowMicros,
               std::vector<ZoneEvent>& events);
    // The event, counted in its zone.
    ZoneEvent eventOf(ZoneEventKind kind, std::string_view epc, const Track& track,
                      std::int64_t nowMicros);
    void index();

    mutable std::mutex mutex_;
    std::int64_t startMicros_;
    std::vector<Zone> zones_;
    // Per reader: the zone of each antenna (1..8), noZone where it is in none.
    std::map<std::string, std::array<int, 9>, std::less<>> antennaZones_;
    std::unordered_map<std::string, Tag> tags_;  // by EPC, packed (zone_engine.cpp)
    std::string key_;
    std::vector<std::pair<const std::string*, Tag*>> touched_;
    std::uint32_t round_ = 0;
    std::int64_t lastSweepMicros_ = 0;
};

}  // namespace varneld

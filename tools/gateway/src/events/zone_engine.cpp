/*
 * Decides from the reads of each round which zone a tag is in, and reports arrivals, moves and
 * departures. round() adds the reads to a track per tag and zone, then judge() compares the tracks
 * of each tag it touched; a sweep judges tags that may have gone silent. Time advances only
 * through round(), so without rounds nothing departs. Tracks, tag locations and the antenna table
 * refer to zones by their index in zones_, which configure() must renumber. The public methods
 * take the mutex, and the private helpers rely on the caller for it.
 */
#include "events/zone_engine.hpp"

#include <algorithm>
#include <cmath>

namespace varneld {
namespace {

// Departures are looked for at most this often (and at every round that saw a tag).
constexpr std::int64_t sweepMicros = 100'000;

std::int64_t micros(std::chrono::milliseconds value) {
    return std::chrono::duration_cast<std::chrono::microseconds>(value).count();
}

// Lowercase digits are refused on purpose of the key: unpackKey writes uppercase, so a lowercase
// EPC kept as bytes would come back changed. It is kept as text instead.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The map's key of an EPC: its bytes when it is uppercase hex of whole bytes (13 for a 96-bit
// EPC: inside the string itself, no allocation per tag), else its text; the first byte tells.
void packKey(std::string_view epc, std::string& key) {
    // The caller's string is reused from read to read, hence the clear. Example: 30AB becomes the
    // letter b and the bytes 0x30 and 0xAB, while an empty EPC or one of odd length is stored as
    // text after a t.
    key.clear();
    const bool hex = !epc.empty() && epc.size() % 2 == 0 &&
                     std::ranges::all_of(epc, [](char c) { return hexValue(c) >= 0; });
    if (!hex) {
        key.push_back('t');
        key.append(epc);
        return;
    }
    key.push_back('b');
    for (std::size_t i = 0; i < epc.size(); i += 2)
        key.push_back(static_cast<char>(hexValue(epc[i]) << 4 | hexValue(epc[i + 1])));
}

EpcText unpackKey(std::string_view key) {
    // A text key only loses its first character. The test for an empty key is needed because
    // substr(1) on an empty view throws.
    if (key.empty() || key.front() != 'b') return EpcText(key.substr(key.empty() ? 0 : 1));
    constexpr char digits[] = "0123456789ABCDEF";
    char text[510];
    std::size_t size = 0;
    for (std::size_t i = 1; i < key.size() && size + 2 <= sizeof text; ++i) {
        // The cast to unsigned matters: where char is signed, a byte from 0x80 up would be
        // negative and index outside the digits.
        const auto byte = static_cast<unsigned char>(key[i]);
        text[size++] = digits[byte >> 4];
        text[size++] = digits[byte & 0xF];
    }
    return EpcText(std::string_view(text, size));
}

}  // namespace

// The window is a ring of maxWindow slots with a running sum, so the mean needs no walk over the
// reads. `size` must lie between 1 and maxWindow: the loop below runs while count is not below it.
// The mean follows the window, whereas reads and peak cover the whole life of the track.
void ZoneEngine::Track::add(int rssi, std::size_t size, std::int64_t micros) {
    const auto value = static_cast<std::uint8_t>(std::clamp(rssi, 0, 255));
    if (reads == 0) firstSeen = micros;
    // A read that comes in late must not turn lastSeen back, or the tag would be due to depart too
    // early.
    lastSeen = std::max(lastSeen, micros);
    ++reads;
    peak = std::max(peak, value);
    // A window made smaller by a reload drops its oldest first.
    while (count >= size) {
        // The oldest value lies count slots behind next; maxWindow is added so that the difference
        // cannot go below zero. With 16 slots, next at 2 and 5 values, it is (2 + 16 - 5) % 16 =
        // 13, and the values fill slots 13, 14, 15, 0 and 1.
        const std::size_t oldest = (next + maxWindow - count) % maxWindow;
        sum = static_cast<std::uint16_t>(sum - window[oldest]);
        --count;
    }
    window[next] = value;
    next = static_cast<std::uint8_t>((next + 1) % maxWindow);
    sum = static_cast<std::uint16_t>(sum + value);
    ++count;
}

ZoneEngine::ZoneEngine(std::vector<ZoneConfig> zones, std::int64_t startMicros)
    : startMicros_(startMicros) {
    for (ZoneConfig& zone : zones) zones_.push_back({std::move(zone), 0, {}});
    index();
}

void ZoneEngine::index() {
    antennaZones_.clear();
    for (std::size_t z = 0; z < zones_.size(); ++z) {
        for (const ZoneAntenna& place : zones_[z].config.antennas) {
            auto [entry, added] = antennaZones_.try_emplace(place.reader);
            // Filled only when the reader is new to the table: a second zone on the same reader
            // would otherwise wipe the antennas of the first. An antenna listed in two zones goes
            // to the later one. Slot 0 is not used, as antennas count from 1.
            if (added) entry->second.fill(noZone);
            if (place.antenna >= 1 && place.antenna <= 8)
                entry->second[static_cast<std::size_t>(place.antenna)] = static_cast<int>(z);
        }
    }
}

void ZoneEngine::configure(std::vector<ZoneConfig> zones) {
    std::lock_guard lock(mutex_);
    std::vector<Zone> next;
    std::vector<int> moved(zones_.size(), noZone);  // old index -> new
    for (ZoneConfig& zone : zones) {
        // Zones are matched by name, so a renamed zone counts as a new one. The search has to come
        // before the move below, which takes the name out of `zone`.
        const auto kept = std::ranges::find(
            zones_, zone.name, [](const Zone& z) { return std::string_view(z.config.name); });
        Zone entry{std::move(zone), 0, {}};
        if (kept != zones_.end()) {
            moved[static_cast<std::size_t>(kept - zones_.begin())] = static_cast<int>(next.size());
            // Settings come from the new configuration, while the time of the last look and the
            // counters carry on, so a reload does not set the statistics back.
            entry.observedMicros = kept->observedMicros;
            entry.counts = kept->counts;
        }
        next.push_back(std::move(entry));
    }
    zones_ = std::move(next);
    index();
    for (auto entry = tags_.begin(); entry != tags_.end();) {
        Tag& tag = entry->second;
        // Example: zones A, B, C replaced by C, A give moved = 1, noZone, 0. Tracks of A and C are
        // renumbered and those of B dropped. A tag that was in B but also has a track in A stays
        // without a location and can arrive anew; one left with no tracks is removed without an
        // event.
        std::erase_if(tag.tracks, [&](Track& track) {
            const int to = moved[track.zone];
            if (to != noZone) track.zone = static_cast<std::uint16_t>(to);
            return to == noZone;
        });
        tag.location =
            tag.location == noZone ? noZone : moved[static_cast<std::size_t>(tag.location)];
        if (tag.tracks.empty())
            entry = tags_.erase(entry);
        else
            ++entry;
    }
}

void ZoneEngine::restore(std::span<const ZonePresence> present) {
    std::lock_guard lock(mutex_);
    for (const ZonePresence& entry : present) {
        const auto zone = std::ranges::find(
            zones_, entry.zone, [](const Zone& z) { return std::string_view(z.config.name); });
        if (zone == zones_.end()) continue;  // a zone the file no longer has
        packKey(entry.epc.view(), key_);
        Tag& tag = tags_[key_];
        // A tag that already has a location keeps it, so of two entries for the same EPC the first
        // counts.
        if (tag.location != noZone) continue;
        Track& track = tag.tracks.emplace_back();
        track.zone = static_cast<std::uint16_t>(zone - zones_.begin());
        // The stored mean is put in as a single read to give the window a value. This sets
        // firstSeen, reads and peak as for a new track, so the stored ones must be written after
        // it. Reads is kept at 1 or more because add() takes 0 for a new track and would overwrite
        // firstSeen.
        track.add(static_cast<int>(std::lround(entry.meanRssi)), maxWindow, entry.lastSeen);
        track.firstSeen = entry.firstSeen;
        track.reads = static_cast<std::uint32_t>(std::max<std::uint64_t>(entry.readCount, 1));
        track.peak = static_cast<std::uint8_t>(std::clamp(entry.peakRssi, 0, 255));
        tag.location = track.zone;
        tag.changedMicros = startMicros_;
    }
}

// A zone has not seen the tag for its departed_after_ms (counted from the start at the
// earliest, for tags restored), and one of its readers has looked since.
bool ZoneEngine::stale(const Track& track, std::int64_t nowMicros) const {
    const Zone& zone = zones_[track.zone];
    const std::int64_t due =
        std::max(track.lastSeen, startMicros_) + micros(zone.config.settings.departedAfter);
    // Example: with a limit of 5 s and a last read at 10 s, due is 15 s. If the zone's reader last
    // looked at 14 s the track is not stale, however late it is now; a round at 15.2 s makes it
    // so. A reader that is offline therefore does not make its tags depart.
    return nowMicros >= due && zone.observedMicros >= due;
}

// The lead in dB another zone needs to take the tag over. It is the full margin during the holdoff
// after the last change, then falls with time, but not below three quarters. With a margin of 8, a
// holdoff of 2 s and a decay of 1 dB/s, it is 7 after 3 s and stops at 6 from 4 s on.
double ZoneEngine::requiredLead(const Zone& location, std::int64_t sinceChange) const {
    const ZoneSettings& settings = location.config.settings;
    const std::int64_t decaying = sinceChange - micros(settings.movedHoldoff);
    if (decaying <= 0) return settings.movedMarginDb;
    const double decayed =
        settings.movedMarginDb - settings.movedDecayDbPerS * static_cast<double>(decaying) / 1e6;
    return std::max(settings.movedMarginDb * 3 / 4, decayed);
}

ZoneEvent ZoneEngine::eventOf(ZoneEventKind kind, std::string_view key, const Track& track,
                              std::int64_t nowMicros) {
    ZoneEvent event;
    event.zone = zones_[track.zone].config.name;
    event.epc = unpackKey(key);
    event.firstSeen = track.firstSeen;
    event.lastSeen = track.lastSeen;
    event.readCount = track.reads;
    event.meanRssi = track.mean();
    event.peakRssi = track.peak;
    event.kind = kind;
    event.micros = nowMicros;
    // Making an event also counts it, so call this once for each event that is really reported. A
    // move counts for the zone the tag went to, since `track` is the one there; the caller adds
    // where it came from.
    ZoneStatistics& counts = zones_[track.zone].counts;
    ++(kind == ZoneEventKind::Arrived ? counts.arrived
       : kind == ZoneEventKind::Moved ? counts.moved
                                      : counts.departed);
    return event;
}

// Returns false when the tag is to be forgotten; the caller then erases it, as this method only
// changes the tag and appends events. It looks for the track of the present location and for the
// loudest track that is not stale, and the outcome follows from which of the two exist and whether
// they are the same.
bool ZoneEngine::judge(std::string_view epc, Tag& tag, std::int64_t nowMicros,
                       std::vector<ZoneEvent>& events) {
    const Track* location = nullptr;
    const Track* best = nullptr;
    for (const Track& track : tag.tracks) {
        // The location is noted before stale tracks are skipped, because a departure is reported
        // from its track.
        if (track.zone == tag.location) location = &track;
        if (stale(track, nowMicros)) continue;
        // Ties stay where the tag is.
        if (!best || track.mean() > best->mean() ||
            (track.mean() == best->mean() && track.zone == tag.location))
            best = &track;
    }
    const bool locationGone = location && stale(*location, nowMicros);
    // A tag that left the site goes silent everywhere at once: another zone that has not heard
    // it well after its location lost it is about to go silent too, not where it went.
    if (locationGone && best) {
        // Example: with a limit of 5 s and a last read at the location at 20 s, another zone must
        // have heard the tag at 22.5 s or later to get it. If it last did at 22 s nothing is
        // reported yet, and should it go stale as well, the tag departs from its old location.
        const std::int64_t after = micros(zones_[location->zone].config.settings.departedAfter) / 2;
        // (A tag restored counts from the start, as in stale().)
        if (best->lastSeen < std::max(location->lastSeen, startMicros_) + after)
            return true;  // both are kept
    }
    // No zone hears the tag any more. If it never got a location, no arrival was reported, so it
    // disappears without a departure too.
    if (!best) {
        if (location) events.push_back(eventOf(ZoneEventKind::Departed, epc, *location, nowMicros));
        return false;
    }
    if (!location) {
        // Every zone gets the holdoff to hear a new tag: it arrives where it is loudest, not
        // where a reader happened to look first.
        std::int64_t first = best->firstSeen;
        for (const Track& track : tag.tracks) first = std::min(first, track.firstSeen);
        if (nowMicros - first < micros(zones_[best->zone].config.settings.movedHoldoff)) {
            // Erasing moves the tracks, after which `best` and `location` may no longer be used;
            // that is why it stands right before the return.
            std::erase_if(tag.tracks, [&](const Track& track) { return stale(track, nowMicros); });
            return true;
        }
        events.push_back(eventOf(ZoneEventKind::Arrived, epc, *best, nowMicros));
    } else if (best != location) {
        const double lead = best->mean() - location->mean();
        const double needed = requiredLead(zones_[location->zone], nowMicros - tag.changedMicros);
        // A location that has gone stale skips both margin and holdoff: there is no signal left to
        // compare with, and the tag moves at once.
        if (!locationGone) {
            // The lead must hold for the holdoff: a few loud reads are not a move.
            const bool leads = lead > 0 && lead >= needed;
            // The clock starts when a zone becomes the challenger and starts again when a
            // different zone takes the lead. A best zone that falls short of the needed lead
            // clears the challenger.
            if (leads && tag.challenger != best->zone) {
                tag.challenger = best->zone;
                tag.leadSince = nowMicros;
            } else if (!leads) {
                tag.challenger = noZone;
            }
            const ZoneSettings& settings = zones_[location->zone].config.settings;
            if (!leads || nowMicros - tag.leadSince < micros(settings.movedHoldoff)) {
                std::erase_if(tag.tracks,
                              [&](const Track& track) { return stale(track, nowMicros); });
                return true;
            }
        }
        ZoneEvent moved = eventOf(ZoneEventKind::Moved, epc, *best, nowMicros);
        moved.from = zones_[location->zone].config.name;
        events.push_back(std::move(moved));
    } else {
        std::erase_if(tag.tracks, [&](const Track& track) { return stale(track, nowMicros); });
        return true;
    }
    // Read from `best` before the erase below, which may shift the tracks it points into. The time
    // of the change starts the full margin of requiredLead() again.
    tag.location = best->zone;
    tag.changedMicros = nowMicros;
    tag.challenger = noZone;
    std::erase_if(tag.tracks, [&](const Track& track) { return stale(track, nowMicros); });
    return true;
}

void ZoneEngine::round(std::string_view reader, std::span<const TagRead> reads,
                       std::int64_t nowMicros, std::vector<ZoneEvent>& events) {
    std::lock_guard lock(mutex_);
    const auto antennas = antennaZones_.find(reader);
    if (antennas != antennaZones_.end()) {
        // The zones of this reader count as looked at even when the round read nothing, and this
        // comes before any judging: stale() needs it to tell an absent tag from a reader that did
        // not look.
        for (int zone : antennas->second)
            if (zone != noZone) zones_[static_cast<std::size_t>(zone)].observedMicros = nowMicros;
        ++round_;
        touched_.clear();
        for (const TagRead& read : reads) {
            if (read.antenna < 1 || read.antenna > 8) continue;
            const int zone = antennas->second[static_cast<std::size_t>(read.antenna)];
            if (zone == noZone) continue;
            const ZoneSettings& settings = zones_[static_cast<std::size_t>(zone)].config.settings;
            if (read.rssi < settings.minRssi) continue;
            packKey(read.epc.view(), key_);
            auto [entry, added] = tags_.try_emplace(key_);
            Tag& tag = entry->second;
            auto track = std::ranges::find(tag.tracks, zone, &Track::zone);
            if (track == tag.tracks.end()) {
                tag.tracks.emplace_back().zone = static_cast<std::uint16_t>(zone);
                track = tag.tracks.end() - 1;
            }
            track->add(read.rssi, static_cast<std::size_t>(settings.rssiWindow), read.micros);
            // A tag goes on the list at its first read of the round, so it is judged once, after
            // all its reads are in. The list points at the map's own key and value, so tags_ must
            // be a map whose entries stay in place while others are added.
            if (tag.touched != round_) {
                tag.touched = round_;
                touched_.emplace_back(&entry->first, &tag);
            }
        }
        // In the order the round first saw them: their events keep the reads' order.
        for (auto& [epc, tag] : touched_) {
            if (!judge(*epc, *tag, nowMicros, events)) tags_.erase(*epc);
        }
    }
    // The sweep also runs for a reader that has no zones here. It reaches the tags this round did
    // not read, which the loop above cannot judge.
    if (nowMicros - lastSweepMicros_ < sweepMicros) return;
    lastSweepMicros_ = nowMicros;
    const std::size_t first = events.size();
    for (auto entry = tags_.begin(); entry != tags_.end();) {
        Tag& tag = entry->second;
        // A tag without a location is judged even if no track is stale, because its holdoff can
        // run out without a further read.
        const bool due =
            tag.location == noZone || std::ranges::any_of(tag.tracks, [&](const Track& track) {
                return stale(track, nowMicros);
            });
        if (due && !judge(entry->first, tag, nowMicros, events))
            entry = tags_.erase(entry);
        else
            ++entry;
    }
    // A stable order, whatever the map's: by the last read, then the EPC.
    std::sort(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
              [](const ZoneEvent& a, const ZoneEvent& b) {
                  return a.lastSeen != b.lastSeen ? a.lastSeen < b.lastSeen : a.epc < b.epc;
              });
}

std::vector<ZonePresence> ZoneEngine::present() const {
    std::lock_guard lock(mutex_);
    std::vector<ZonePresence> list;
    list.reserve(tags_.size());
    for (const auto& [epc, tag] : tags_) {
        // A tag still in its holdoff has no location, matches no track and is left out, since its
        // arrival was not reported. The entries have the form restore() takes.
        const auto track = std::ranges::find(
            tag.tracks, tag.location, [](const Track& t) { return static_cast<int>(t.zone); });
        if (track == tag.tracks.end()) continue;
        list.push_back({.zone = zones_[track->zone].config.name,
                        .epc = unpackKey(epc),
                        .firstSeen = track->firstSeen,
                        .lastSeen = track->lastSeen,
                        .readCount = track->reads,
                        .meanRssi = track->mean(),
                        .peakRssi = track->peak});
    }
    std::ranges::sort(list, [](const ZonePresence& a, const ZonePresence& b) {
        return std::tie(a.zone, a.epc) < std::tie(b.zone, b.epc);
    });
    return list;
}

std::size_t ZoneEngine::tagsPresent() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        tags_, [](const auto& entry) { return entry.second.location != noZone; }));
}

std::vector<ZoneStatistics> ZoneEngine::statistics() const {
    std::lock_guard lock(mutex_);
    std::vector<ZoneStatistics> list;
    for (const Zone& zone : zones_) {
        list.push_back(zone.counts);
        list.back().zone = zone.config.name;
    }
    // The list has the order of zones_, so a tag's location is also its index here. Present is
    // counted anew on the copy at each call, while the event counters come from the zones.
    for (const auto& [epc, tag] : tags_)
        if (tag.location != noZone) ++list[static_cast<std::size_t>(tag.location)].present;
    return list;
}

std::vector<std::string> ZoneEngine::zoneNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Zone& zone : zones_) names.push_back(zone.config.name);
    return names;
}

}  // namespace varneld

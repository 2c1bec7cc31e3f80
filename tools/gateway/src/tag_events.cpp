#include "tag_events.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "time_text.hpp"

namespace varneld {
namespace {

const char* kindName(EventKind kind) {
    switch (kind) {
        case EventKind::Read:
            return "read";
        case EventKind::Arrive:
            return "arrive";
        case EventKind::Depart:
            return "depart";
    }
    return "read";
}

// Names and EPCs are plain (topic-name characters and hex digits): no escaping needed.
void appendEvent(std::string& out, const TagEvent& event) {
    fmt::format_to(std::back_inserter(out), R"({{"event":"{}","epc":"{}","antenna":{},)",
                   kindName(event.kind), event.epc, event.antenna);
    if (event.kind != EventKind::Depart)
        fmt::format_to(std::back_inserter(out), R"("rssi":{},)", event.rssi);
    out += R"("time":")";
    appendRfc3339(out, event.micros);
    out += '"';
    if (event.kind != EventKind::Read) {
        out += R"(,"firstSeen":")";
        appendRfc3339(out, event.firstSeen);
        out += R"(","lastSeen":")";
        appendRfc3339(out, event.lastSeen);
        fmt::format_to(std::back_inserter(out), R"(","readCount":{},"peakRssi":{})",
                       event.readCount, event.peakRssi);
    }
    out += '}';
}

// One entry per tag and antenna: "EPC/antenna".
void presenceKey(const std::string& epc, int antenna, std::string& key) {
    key.assign(epc);
    key += '/';
    fmt::format_to(std::back_inserter(key), "{}", antenna);
}

}  // namespace

void PresenceTracker::round(const std::vector<TagRead>& reads, std::int64_t nowMicros,
                            std::vector<TagEvent>& events) {
    std::string key;
    for (const TagRead& read : reads) {
        presenceKey(read.epc, read.antenna, key);
        auto [entry, added] = tags_.try_emplace(key);
        Presence& tag = entry->second;
        if (added) {
            tag.epc = read.epc;
            tag.antenna = read.antenna;
            tag.firstSeen = read.micros;
            tag.peakRssi = read.rssi;
        }
        tag.lastSeen = read.micros;
        tag.lastRssi = read.rssi;
        tag.peakRssi = std::max(tag.peakRssi, read.rssi);
        ++tag.readCount;
        if (added) {
            events.push_back({.kind = EventKind::Arrive,
                              .epc = tag.epc,
                              .antenna = tag.antenna,
                              .rssi = read.rssi,
                              .micros = tag.firstSeen});
        }
    }
    // Arrive events carry what the round saw of the tag.
    for (TagEvent& event : events) {
        if (event.kind != EventKind::Arrive) continue;
        presenceKey(event.epc, event.antenna, key);
        const Presence& tag = tags_.at(key);
        event.firstSeen = tag.firstSeen;
        event.lastSeen = tag.lastSeen;
        event.readCount = tag.readCount;
        event.peakRssi = tag.peakRssi;
        event.rssi = tag.lastRssi;
    }
    expire(nowMicros, events);
}

void PresenceTracker::expire(std::int64_t nowMicros, std::vector<TagEvent>& events) {
    const std::int64_t gone =
        std::chrono::duration_cast<std::chrono::microseconds>(goneTimeout_).count();
    const std::size_t first = events.size();
    for (auto entry = tags_.begin(); entry != tags_.end();) {
        const Presence& tag = entry->second;
        if (nowMicros - tag.lastSeen < gone) {
            ++entry;
            continue;
        }
        events.push_back({.kind = EventKind::Depart,
                          .epc = tag.epc,
                          .antenna = tag.antenna,
                          .rssi = tag.lastRssi,
                          .micros = nowMicros,
                          .firstSeen = tag.firstSeen,
                          .lastSeen = tag.lastSeen,
                          .readCount = tag.readCount,
                          .peakRssi = tag.peakRssi});
        entry = tags_.erase(entry);
    }
    // A stable order for consumers and tests: departs in the order the tags were last seen.
    std::sort(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
              [](const TagEvent& a, const TagEvent& b) {
                  return a.lastSeen != b.lastSeen ? a.lastSeen < b.lastSeen : a.epc < b.epc;
              });
}

void buildMessages(const MessageHeader& header, const std::vector<TagEvent>& events,
                   const ReportOptions& options, std::uint64_t& sequence,
                   std::vector<Payload>& out) {
    const std::size_t perMessage = options.batching == Batching::Event
                                       ? 1
                                       : static_cast<std::size_t>(options.maxEventsPerMessage);
    for (std::size_t start = 0; start < events.size(); start += perMessage) {
        const std::size_t end = std::min(events.size(), start + perMessage);
        Payload payload;
        std::string& text = payload.text;
        text.reserve(160 + (end - start) * 120);
        fmt::format_to(std::back_inserter(text),
                       R"({{"gateway":"{}","reader":"{}","sequence":{},"round":{},"time":")",
                       header.gateway, header.reader, ++sequence, header.round);
        appendRfc3339(text, header.micros);
        text += R"(","events":[)";
        payload.oldestMicros = events[start].micros;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) text += ',';
            appendEvent(text, events[i]);
            const std::int64_t when =
                events[i].kind == EventKind::Depart ? events[i].micros : events[i].lastSeen;
            const std::int64_t read = events[i].kind == EventKind::Read ? events[i].micros : when;
            payload.oldestMicros = std::min(payload.oldestMicros, read);
        }
        text += "]}";
        payload.events = static_cast<std::uint32_t>(end - start);
        out.push_back(std::move(payload));
    }
}

}  // namespace varneld

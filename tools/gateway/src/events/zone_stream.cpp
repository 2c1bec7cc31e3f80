/*
 * Turns one zone's events of a round into a CloudEvents message and, when asked, an EPCIS document
 * beside it. Topics and id prefixes are built once in the constructor; encode then adds a sequence
 * number, which both messages share. That number is the only state that changes, and the mutex
 * guards it.
 */
#include "events/zone_stream.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/time_text.hpp"
#include "events/epcis.hpp"

namespace varneld {

std::string_view zoneEventName(ZoneEventKind kind) {
    switch (kind) {
        case ZoneEventKind::Arrived:
            return "arrived";
        case ZoneEventKind::Moved:
            return "moved";
        case ZoneEventKind::Departed:
            return "departed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "arrived";
}

// With prefix "site", gateway "gw1", zone "dock" and epoch 7, the first message goes to
// site/gw1/zone/dock/events as gw1/zone/dock/7-1. The EPCIS topic has no zone in it, so the id
// carries the zone to keep streams apart.
ZoneStream::ZoneStream(std::string_view topicPrefix, std::string_view gateway,
                       std::string_view zone, std::uint64_t epoch)
    : gateway_(gateway),
      zone_(zone),
      topic_(fmt::format("{}/{}/zone/{}/events", topicPrefix, gateway, zone)),
      source_(fmt::format("varnel/{}/zone/{}", gateway, zone)),
      idPrefix_(fmt::format("{}/zone/{}/{}-", gateway, zone, epoch)),
      epcisTopic_(fmt::format("{}/{}/epcis", topicPrefix, gateway)),
      epcisIdPrefix_(fmt::format("{}/epcis/{}/{}-", gateway, zone, epoch)),
      epoch_(epoch) {}

void ZoneStream::encode(std::int64_t roundMicros, std::span<const ZoneEvent> events,
                        std::vector<Message>& out, const EpcisConfig* epcis,
                        const ZoneConfig* zone) {
    // Returns before the sequence is raised, so a round without events leaves no gap in the
    // numbers.
    if (events.empty()) return;
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = ++sequence_;
    Message& message = out.emplace_back();
    message.topic = topic_;
    message.id = idPrefix_ + std::to_string(sequence);
    nlohmann::json list = nlohmann::json::array();
    // Starts from the first event and ends as the smallest lastSeen: 500, 300 and 400 give 300.
    message.oldestMicros = events.front().lastSeen;
    for (const ZoneEvent& event : events) {
        // The GS1 identity's members beside the EPC, as the tag events carry them.
        nlohmann::json entry = {{"event", zoneEventName(event.kind)}, {"epc", event.epc.view()}};
        entry.update(nlohmann::json::parse(identityObject(event.epc.view())));
        entry["zone"] = event.zone;
        if (event.kind == ZoneEventKind::Moved) entry["from"] = event.from;
        entry["time"] = rfc3339(event.micros);
        entry["firstSeen"] = rfc3339(event.firstSeen);
        entry["lastSeen"] = rfc3339(event.lastSeen);
        entry["readCount"] = event.readCount;
        // One decimal: 61.26 becomes 612.6, then 613, then 61.3.
        entry["meanRssi"] = std::round(event.meanRssi * 10) / 10;
        entry["peakRssi"] = event.peakRssi;
        list.push_back(std::move(entry));
        message.oldestMicros = std::min(message.oldestMicros, event.lastSeen);
    }
    const nlohmann::json data = {{"gateway", gateway_},
                                 {"zone", zone_},
                                 {"epoch", epoch_},
                                 {"sequence", sequence},
                                 {"events", std::move(list)}};
    appendCloudEventHead(message.payload, message.id, source_, "varnel.zone-events", roundMicros);
    message.payload += data.dump();
    // Closes the object that the head opened around the data.
    message.payload += '}';
    message.events = static_cast<std::uint32_t>(events.size());
    if (!epcis || !zone) return;
    std::string document = epcisDocument(*epcis, *zone, events, roundMicros);
    if (document.empty()) return;  // no tag with an EPC to name
    // Copied out first, because the emplace_back below may reallocate the vector and leave
    // `message` dangling.
    const std::int64_t oldest = message.oldestMicros;
    Message& documentMessage = out.emplace_back();
    documentMessage.topic = epcisTopic_;
    documentMessage.id = epcisIdPrefix_ + std::to_string(sequence);
    documentMessage.payload = std::move(document);
    documentMessage.events = static_cast<std::uint32_t>(events.size());
    documentMessage.oldestMicros = oldest;
}

}  // namespace varneld

#include "tag_events.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "time_text.hpp"

namespace varneld {
namespace {

std::string_view kindName(EventKind kind) {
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

// Appends to a string reserved for the whole message: numbers and times through stack buffers.
class JsonText {
  public:
    explicit JsonText(std::string& out) : out_(out) {}
    JsonText& operator<<(std::string_view text) {
        out_.append(text);
        return *this;
    }
    JsonText& operator<<(char c) {
        out_.push_back(c);
        return *this;
    }
    template <std::integral Number>
    JsonText& number(Number value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, static_cast<std::size_t>(end - digits));
        return *this;
    }
    JsonText& time(std::int64_t micros) {
        char text[rfc3339Length + 2];
        text[0] = '"';
        writeRfc3339(std::span<char, rfc3339Length>(text + 1, rfc3339Length), micros);
        text[rfc3339Length + 1] = '"';
        out_.append(text, sizeof text);
        return *this;
    }

  private:
    std::string& out_;
};

// Names and EPCs are plain (topic-name characters and hex digits): no escaping needed.
void appendEvent(JsonText& json, const TagEvent& event) {
    json << R"({"event":")" << kindName(event.kind) << R"(","epc":")" << event.epc.view()
         << R"(","antenna":)";
    json.number(event.antenna);
    if (event.kind != EventKind::Depart) {
        json << R"(,"rssi":)";
        json.number(event.rssi);
    }
    json << R"(,"time":)";
    json.time(event.micros);
    if (event.kind != EventKind::Read) {
        json << R"(,"firstSeen":)";
        json.time(event.firstSeen);
        json << R"(,"lastSeen":)";
        json.time(event.lastSeen);
        json << R"(,"readCount":)";
        json.number(event.readCount);
        json << R"(,"peakRssi":)";
        json.number(event.peakRssi);
    }
    json << '}';
}

// One entry per tag and antenna: "EPC/antenna".
void presenceKey(std::string_view epc, int antenna, std::string& key) {
    key.assign(epc);
    key += '/';
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, antenna).ptr;
    key.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void EpcText::assign(std::string_view text) {
    if (text.size() > 0xFFFF) text = text.substr(0, 0xFFFF);
    size_ = static_cast<std::uint16_t>(text.size());
    if (text.size() <= inlineCapacity) {
        std::memcpy(inline_, text.data(), text.size());
        long_.clear();
    } else {
        long_.assign(text);
    }
}

void PresenceTracker::round(const std::vector<TagRead>& reads, std::int64_t nowMicros,
                            std::vector<TagEvent>& events) {
    const std::size_t first = events.size();
    for (const TagRead& read : reads) {
        presenceKey(read.epc, read.antenna, key_);
        auto [entry, added] = tags_.try_emplace(key_);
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
    for (std::size_t i = first; i < events.size(); ++i) {
        TagEvent& event = events[i];
        if (event.kind != EventKind::Arrive) continue;
        presenceKey(event.epc, event.antenna, key_);
        const Presence& tag = tags_.at(key_);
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

TagStream::TagStream(std::string_view topicPrefix, std::string_view gateway,
                     std::string_view reader, std::uint64_t epoch)
    : gateway_(gateway), reader_(reader), epoch_(epoch) {
    topic_.append(topicPrefix)
        .append("/")
        .append(gateway)
        .append("/")
        .append(reader)
        .append("/tags");
    source_.append("varnel/").append(gateway).append("/").append(reader);
}

void TagStream::encode(const RoundStamp& round, std::span<const TagEvent> events,
                       const ReportOptions& options, std::vector<Message>& out) {
    const std::size_t perMessage = options.batching == Batching::Event
                                       ? 1
                                       : static_cast<std::size_t>(options.maxEventsPerMessage);
    std::lock_guard lock(mutex_);
    for (std::size_t start = 0; start < events.size(); start += perMessage) {
        const std::size_t end = std::min(events.size(), start + perMessage);
        const std::uint64_t sequence = ++sequence_;
        Message& message = out.emplace_back();
        message.topic = topic_;
        // gateway/reader/epoch-sequence: '/' cannot stand in a name, so no two streams meet.
        message.id.reserve(gateway_.size() + reader_.size() + 44);
        JsonText id(message.id);
        id << gateway_ << '/' << reader_ << '/';
        id.number(epoch_) << '-';
        id.number(sequence);

        std::size_t size = 320 + message.id.size() + 2 * source_.size();
        for (std::size_t i = start; i < end; ++i) size += 200 + events[i].epc.view().size();
        message.payload.reserve(size);
        JsonText json(message.payload);
        json << R"({"specversion":"1.0","id":")" << message.id << R"(","source":")" << source_
             << R"(","type":"varnel.tag-events","datacontenttype":"application/json","time":)";
        json.time(round.micros);
        json << R"(,"data":{"gateway":")" << gateway_ << R"(","reader":")" << reader_
             << R"(","epoch":)";
        json.number(epoch_) << R"(,"sequence":)";
        json.number(sequence) << R"(,"round":)";
        json.number(round.round) << R"(,"events":[)";
        message.oldestMicros = events[start].micros;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) json << ',';
            appendEvent(json, events[i]);
            const std::int64_t when =
                events[i].kind == EventKind::Depart ? events[i].micros : events[i].lastSeen;
            const std::int64_t read = events[i].kind == EventKind::Read ? events[i].micros : when;
            message.oldestMicros = std::min(message.oldestMicros, read);
        }
        json << "]}}";
        message.events = static_cast<std::uint32_t>(end - start);
    }
}

}  // namespace varneld

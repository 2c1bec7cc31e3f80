#include "readers/tag_events.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/time_text.hpp"
#include "varnel.h"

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
    JsonText& escaped(std::string_view text) {
        appendJsonEscaped(out_, text);
        return *this;
    }

  private:
    std::string& out_;
};

void appendEscaped(JsonText& json, std::string_view text) {
    json.escaped(text);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The GS1 key and the serial of each scheme under the names events give them; the schemes
// without a GS1 key (GID, ADI, USDOD) show the URI and the scheme only.
struct IdentityNames {
    std::string_view key;     // the key (gs1Key, check digit included), "" for none
    std::string_view serial;  // the serial (or GLN extension), "" for none
};

IdentityNames identityNames(int scheme) {
    switch (scheme) {
        case VARNEL_EPC_SGTIN_96:
        case VARNEL_EPC_SGTIN_198:
        case VARNEL_EPC_ITIP_110:
        case VARNEL_EPC_ITIP_212:
            return {"gtin", "serial"};
        case VARNEL_EPC_SSCC_96:
            return {"sscc", {}};
        case VARNEL_EPC_SGLN_96:
        case VARNEL_EPC_SGLN_195:
            return {"gln", "extension"};
        case VARNEL_EPC_GRAI_96:
        case VARNEL_EPC_GRAI_170:
            return {"grai", "serial"};
        case VARNEL_EPC_GIAI_96:
        case VARNEL_EPC_GIAI_202:
            return {"giai", {}};
        case VARNEL_EPC_GSRN_96:
            return {"gsrn", {}};
        case VARNEL_EPC_GSRNP_96:
            return {"gsrnp", {}};
        case VARNEL_EPC_GDTI_96:
        case VARNEL_EPC_GDTI_174:
            return {"gdti", "serial"};
        case VARNEL_EPC_SGCN_96:
            return {"gcn", "serial"};
        case VARNEL_EPC_CPI_96:
        case VARNEL_EPC_CPI_VAR:
            return {"cpi", "serial"};
        default:
            return {};
    }
}

// The header of an EPC given as hex, -1 when its first two digits are not hex.
int headerOf(std::string_view epcHex) {
    if (epcHex.size() < 2 || hexDigit(epcHex[0]) < 0 || hexDigit(epcHex[1]) < 0) return -1;
    return hexDigit(epcHex[0]) * 16 + hexDigit(epcHex[1]);
}
// The headers of the '+' schemes, whose EPCs carry GS1 application identifiers.
bool plusHeader(int header) {
    return header >= 0xF0 && header <= 0xFB;
}

// A '+' EPC has no pure-identity URI of its own: its scheme, Digital Link, element string and
// AIs in their order.
void appendPlusIdentity(JsonText& json, const VarnelEpcIdentity& id) {
    json << R"(,"scheme":")" << std::string_view(id.schemeName) << '"';
    if (*id.digitalLink) {
        json << R"(,"digitalLink":")";
        appendEscaped(json, id.digitalLink);
        json << '"';
    }
    if (*id.elementString) {
        json << R"(,"elementString":")";
        appendEscaped(json, id.elementString);
        json << '"';
    }
    json << R"(,"ais":[)";
    const int count = std::clamp(id.aiCount, 0, static_cast<int>(std::size(id.ais)));
    for (int i = 0; i < count; ++i) {
        json << (i ? R"(,{"ai":")" : R"({"ai":")");
        appendEscaped(json, id.ais[i].ai);
        json << R"(","value":")";
        appendEscaped(json, id.ais[i].value);
        json << R"("})";
    }
    json << ']';
}

// The EPC's GS1 identity when it decodes: the pure-identity URI, the scheme and its main
// fields. Nothing when it does not (another header, a refused field, not hex).
void appendIdentity(JsonText& json, std::string_view epcHex) {
    // A '+' EPC carries its AIs: the whole identity for it; for the others everything up to
    // the pure-identity URI (the tag URI and Digital Link are not shown).
    const bool plus = plusHeader(headerOf(epcHex));
    static thread_local VarnelEpcIdentity id;
    id.size = plus ? sizeof id : offsetof(VarnelEpcIdentity, tagUri);
    if (!decodeEpc(epcHex, id)) return;
    if (plus) {
        appendPlusIdentity(json, id);
        return;
    }
    json << R"(,"uri":")";
    appendEscaped(json, id.uri);
    json << R"(","scheme":")" << std::string_view(id.schemeName) << '"';
    const IdentityNames names = identityNames(id.scheme);
    if (!names.key.empty() && *id.gs1Key) {
        // ITIP's key carries the piece and total after the GTIN.
        const std::string_view key(id.gs1Key);
        json << R"(,")" << names.key << R"(":")" << (names.key == "gtin" ? key.substr(0, 14) : key)
             << '"';
    }
    // An SGLN's extension 0 stands for none.
    const bool noExtension = names.serial == "extension" && std::string_view(id.serial) == "0";
    if (!names.serial.empty() && *id.serial && !noExtension) {
        json << R"(,")" << names.serial << R"(":")";
        appendEscaped(json, id.serial);
        json << '"';
    }
}

// Room for an identity in the message: only EPCs whose header lies among the GS1 schemes'; a
// '+' EPC's Digital Link, element string and AIs take several times its digits.
std::size_t identityRoom(std::string_view epcHex) {
    const int header = headerOf(epcHex);
    if (plusHeader(header)) return 160 + 6 * epcHex.size();
    return header >= 0x2C && header <= 0x41 ? 80 + 3 * epcHex.size() : 0;
}

// Names and EPCs are plain (topic-name characters and hex digits): no escaping needed. The
// identity fields come from the cache when there is one (events with identities).
template <typename Cache>
void appendEvent(JsonText& json, const TagEvent& event, Cache* identities) {
    json << R"({"event":")" << kindName(event.kind) << R"(","epc":")" << event.epc.view() << '"';
    if (identities) {
        json << identities->find(event.epc.view(), [](std::string_view epc, std::string& fields) {
            fields.clear();
            JsonText text(fields);
            appendIdentity(text, epc);
        });
    }
    json << R"(,"antenna":)";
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

// The serials of the text schemes may hold '"'; runs without anything to escape are copied
// whole.
void appendJsonEscaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            constexpr char hex[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

bool decodeEpc(std::string_view epcHex, VarnelEpcIdentity& identity) {
    if (epcHex.size() < 2 || epcHex.size() % 2) return false;
    std::array<unsigned char, 0xFF> bytes;
    const std::size_t count = epcHex.size() / 2;
    if (count > bytes.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const int high = hexDigit(epcHex[2 * i]), low = hexDigit(epcHex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    const int result = VarnelDecodeEpc(bytes.data(), static_cast<int>(count), &identity);
    // Many AIs appended to a '+' EPC may outgrow its texts; its AIs are all there.
    return result == VARNEL_RESULT_OK ||
           (result == VARNEL_BUFFER_TOO_SMALL && plusHeader(bytes[0]));
}

std::string identityObject(std::string_view epcHex) {
    std::string members;
    JsonText json(members);
    appendIdentity(json, epcHex);
    // The members start with a comma: they follow the epc in an event.
    return members.empty() ? std::string("{}") : "{" + members.substr(1) + "}";
}

void appendCloudEventHead(std::string& payload, std::string_view id, std::string_view source,
                          std::string_view type, std::int64_t micros) {
    JsonText json(payload);
    json << R"({"specversion":"1.0","id":")" << id << R"(","source":")" << source << R"(","type":")"
         << type << R"(","datacontenttype":"application/json","time":)";
    json.time(micros);
    json << R"(,"data":)";
}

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
                     std::string_view reader, std::uint64_t epoch, IdentityFields identities)
    : gateway_(gateway), reader_(reader), epoch_(epoch), identities_(identities) {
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
    if (identities_ == IdentityFields::Decoded && !identityCache_ && !events.empty())
        identityCache_ = std::make_unique<IdentityCache>();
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
        for (std::size_t i = start; i < end; ++i) {
            const std::string_view epc = events[i].epc.view();
            size += 200 + epc.size();
            if (identities_ == IdentityFields::Decoded) size += identityRoom(epc);
        }
        message.payload.reserve(size);
        JsonText json(message.payload);
        appendCloudEventHead(message.payload, message.id, source_, "varnel.tag-events",
                             round.micros);
        json << R"({"gateway":")" << gateway_ << R"(","reader":")" << reader_ << R"(","epoch":)";
        json.number(epoch_) << R"(,"sequence":)";
        json.number(sequence) << R"(,"round":)";
        json.number(round.round) << R"(,"events":[)";
        message.oldestMicros = events[start].micros;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) json << ',';
            appendEvent(json, events[i], identityCache_.get());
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

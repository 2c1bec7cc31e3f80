// LLRP bytes as the tests write and read them, by hand and apart from the gateway's codec, so
// that a fault in the codec cannot hide itself in both directions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varneld::test::wire {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
inline Bytes u8(std::uint64_t v) {
    Bytes b;
    put(b, v, 1);
    return b;
}
inline Bytes u16(std::uint64_t v) {
    Bytes b;
    put(b, v, 2);
    return b;
}
inline Bytes u32(std::uint64_t v) {
    Bytes b;
    put(b, v, 4);
    return b;
}

// A TLV parameter.
inline Bytes tlv(int type, const Bytes& body) {
    Bytes out;
    put(out, static_cast<std::uint64_t>(type), 2);
    put(out, body.size() + 4, 2);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// A message of LLRP version `version` (1 is 1.0.1).
inline Bytes message(int type, std::uint32_t id, const Bytes& body = {}, int version = 1) {
    Bytes out;
    put(out, static_cast<std::uint64_t>(version << 10 | type), 2);
    put(out, body.size() + 10, 4);
    put(out, id, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ROSpec pieces, as a client sends them.
inline Bytes startTrigger(int type, std::uint32_t offsetMs = 0, std::uint32_t periodMs = 0) {
    Bytes body = u8(static_cast<std::uint64_t>(type));
    if (type == 2) body = cat({body, tlv(180, cat({u32(offsetMs), u32(periodMs)}))});
    return tlv(179, body);
}
inline Bytes stopTrigger(int type, std::uint32_t durationMs = 0) {
    return tlv(182, cat({u8(static_cast<std::uint64_t>(type)), u32(durationMs)}));
}
inline Bytes aiSpec(std::vector<int> antennas, int stopType, std::uint32_t durationMs,
                    const Bytes& extra = {}) {
    Bytes body = u16(antennas.size());
    for (int antenna : antennas) body = cat({body, u16(static_cast<std::uint64_t>(antenna))});
    body = cat({body, tlv(184, cat({u8(static_cast<std::uint64_t>(stopType)), u32(durationMs)})),
                tlv(186, cat({u16(7), u8(1), extra}))});
    return tlv(183, body);
}
// ROReportSpec: the trigger, N, and every field asked for.
inline Bytes reportSpec(int trigger, int n, std::uint16_t contents = 0x9780) {
    return tlv(237, cat({u8(static_cast<std::uint64_t>(trigger)),
                         u16(static_cast<std::uint64_t>(n)), tlv(238, u16(contents))}));
}
inline Bytes roSpec(std::uint32_t id, const Bytes& start, const Bytes& stop, const Bytes& ais,
                    const Bytes& report = {}) {
    return tlv(177, cat({u32(id), u8(0), u8(0), tlv(178, cat({start, stop})), ais, report}));
}

// A message as it came back.
struct Message {
    int version = 0;
    int type = 0;
    std::uint32_t id = 0;
    Bytes body;
};

inline std::uint64_t be(const Bytes& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// Cuts whole messages off the front of `stream`; malformed input stops it (false).
inline bool cut(Bytes& stream, std::vector<Message>& out) {
    while (stream.size() >= 10) {
        const auto length = static_cast<std::size_t>(be(stream, 2, 4));
        if (length < 10) return false;
        if (stream.size() < length) break;
        Message m;
        m.version = (stream[0] >> 2) & 7;
        m.type = static_cast<int>(be(stream, 0, 2) & 0x3FF);
        m.id = static_cast<std::uint32_t>(be(stream, 6, 4));
        m.body.assign(stream.begin() + 10, stream.begin() + static_cast<std::ptrdiff_t>(length));
        out.push_back(std::move(m));
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return true;
}

// A parameter of a body: type and contents (TV: the value). Unknown TVs stop the walk.
struct Param {
    int type = 0;
    bool tv = false;
    Bytes body;
    std::size_t at = 0;  // where it starts in the body walked
};
inline std::size_t tvLength(int type) {
    static const std::map<int, std::size_t> lengths = {
        {1, 2},  {2, 8},  {3, 8},  {4, 8},   {5, 8},  {6, 1},  {7, 2},  {8, 2},  {9, 4},
        {10, 2}, {11, 2}, {12, 2}, {13, 12}, {14, 2}, {15, 2}, {16, 4}, {17, 2}, {18, 4}};
    const auto found = lengths.find(type);
    return found == lengths.end() ? 0 : found->second;
}
// The parameters of `body` after `fieldBytes` bytes of fields; nullopt when they do not tile it.
inline std::optional<std::vector<Param>> params(const Bytes& body, std::size_t fieldBytes) {
    std::vector<Param> out;
    std::size_t at = fieldBytes;
    if (at > body.size()) return std::nullopt;
    while (at < body.size()) {
        Param p;
        p.at = at;
        if (body[at] & 0x80) {
            p.tv = true;
            p.type = body[at] & 0x7F;
            const std::size_t length = tvLength(p.type);
            if (length == 0 || at + 1 + length > body.size()) return std::nullopt;
            p.body.assign(body.begin() + static_cast<std::ptrdiff_t>(at + 1),
                          body.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
            at += 1 + length;
        } else {
            if (at + 4 > body.size()) return std::nullopt;
            p.type = static_cast<int>(be(body, at, 2) & 0x3FF);
            const auto length = static_cast<std::size_t>(be(body, at + 2, 2));
            if (length < 4 || at + length > body.size()) return std::nullopt;
            p.body.assign(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          body.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        out.push_back(std::move(p));
    }
    return out;
}
inline std::optional<Param> find(const std::vector<Param>& list, int type) {
    for (const Param& p : list) {
        if (p.type == type) return p;
    }
    return std::nullopt;
}

// The LLRPStatus code of a response (its first parameter), or -1.
inline int statusOf(const Message& m) {
    const auto list = params(m.body, 0);
    if (!list || list->empty() || list->front().type != 287) return -1;
    return static_cast<int>(be(list->front().body, 0, 2));
}

// One tag of an RO_ACCESS_REPORT.
struct Tag {
    std::string epc;  // hex
    int antenna = -1;
    int rssi = 1;  // dBm; 1: not there
    std::uint64_t firstSeen = 0;
    std::uint64_t lastSeen = 0;
    int seenCount = -1;
    std::int64_t roSpecId = -1;
};
inline std::optional<std::vector<Tag>> tagsOf(const Message& report) {
    const auto list = params(report.body, 0);
    if (!list) return std::nullopt;
    std::vector<Tag> tags;
    static const char* digits = "0123456789ABCDEF";
    for (const Param& data : *list) {
        if (data.type != 240) return std::nullopt;
        const auto fields = params(data.body, 0);
        if (!fields || fields->empty()) return std::nullopt;
        Tag tag;
        Bytes epc;
        if (fields->front().type == 13 && fields->front().tv) {
            epc = fields->front().body;
        } else if (fields->front().type == 241) {
            const Bytes& b = fields->front().body;
            const auto bits = static_cast<std::size_t>(be(b, 0, 2));
            epc.assign(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>((bits + 7) / 8));
        } else {
            return std::nullopt;
        }
        for (std::uint8_t byte : epc) {
            tag.epc += digits[byte >> 4];
            tag.epc += digits[byte & 15];
        }
        for (const Param& f : *fields) {
            if (!f.tv) continue;
            if (f.type == 1) tag.antenna = static_cast<int>(be(f.body, 0, 2));
            if (f.type == 6) tag.rssi = static_cast<std::int8_t>(f.body[0]);
            if (f.type == 2) tag.firstSeen = be(f.body, 0, 8);
            if (f.type == 4) tag.lastSeen = be(f.body, 0, 8);
            if (f.type == 8) tag.seenCount = static_cast<int>(be(f.body, 0, 2));
            if (f.type == 9) tag.roSpecId = static_cast<std::int64_t>(be(f.body, 0, 4));
        }
        tags.push_back(tag);
    }
    return tags;
}

// The ConnectionAttemptEvent status of a READER_EVENT_NOTIFICATION, or -1.
inline int connectionStatusOf(const Message& m) {
    if (m.type != 63) return -1;
    const auto outer = params(m.body, 0);
    if (!outer || outer->empty() || outer->front().type != 246) return -1;
    const auto inner = params(outer->front().body, 0);
    if (!inner) return -1;
    const auto event = find(*inner, 256);
    return event ? static_cast<int>(be(event->body, 0, 2)) : -1;
}

}  // namespace varneld::test::wire

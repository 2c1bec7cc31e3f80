// What the scripted reader sends in one fuzz run, built from the fuzz input: the frames it means
// to send (well formed, in order, the last with a final Status), and around and inside them the
// noise, chance-CRC candidates, pauses, damage and truncation the input asks for. The builder
// remembers where each meant frame lies, so the oracle can tell the tags the reader really sent
// from whatever a receive may make of the rest.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/crc16.hpp"

namespace varnel::fuzzing {

using Bytes = std::vector<std::uint8_t>;

// The fuzz input, read front to back; past its end every byte reads 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    bool empty() const { return size_ == 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Bytes that need not come from the input one by one: a small generator seeded from it.
class Noise {
  public:
    explicit Noise(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    std::uint8_t byte() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 7);
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : (byte() | byte() << 8) % n; }

  private:
    std::uint32_t state_;
};

// How a command's answer frames carry tag records.
enum class Layout { None, Plain, Mixed, ExtMixed, List };

struct FrameShape {
    Layout layout = Layout::None;
    std::size_t antennaAt = 4;
    std::size_t countAt = 5;
    std::size_t recordsAt = 6;
};
inline FrameShape shapeOf(Layout layout) {
    if (layout == Layout::List) return {layout, 4, 6, 7};
    return {layout, 4, 5, 6};
}

inline bool crcIntact(std::span<const std::uint8_t> frame) {
    return frame.size() >= 6 && crc16(frame) == 0;
}

inline void sealCrc(std::span<std::uint8_t> frame) {
    const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// One record as a TagReport shows it: antenna, flags, length byte, data, rssi and extras.
using RecordKey = std::string;

inline RecordKey recordKey(std::uint8_t antenna, std::uint8_t flags, std::uint8_t lengthByte,
                           std::span<const std::uint8_t> data, std::uint8_t rssi,
                           std::span<const std::uint8_t> extras) {
    RecordKey key;
    key.reserve(8 + data.size() + extras.size());
    key.push_back(static_cast<char>(antenna));
    key.push_back(static_cast<char>(flags));
    key.push_back(static_cast<char>(lengthByte));
    key.push_back(static_cast<char>(rssi));
    key.append(data.begin(), data.end());
    key.push_back('|');
    key.append(extras.begin(), extras.end());
    return key;
}

// The records of a frame whose records parse exactly to its length and count; false (keys
// untouched) when they do not.
inline bool parseRecords(std::span<const std::uint8_t> frame, const FrameShape& shape,
                         std::vector<RecordKey>* keys) {
    if (frame.size() < shape.recordsAt + 2) return false;
    const std::size_t end = frame.size() - 2;
    const bool flagged = shape.layout == Layout::Mixed || shape.layout == Layout::ExtMixed;
    const bool extended = shape.layout == Layout::ExtMixed;
    const std::size_t head = flagged ? 2 : 1;
    std::size_t at = shape.recordsAt;
    const std::size_t count = frame[shape.countAt];
    std::vector<RecordKey> found;
    for (std::size_t i = 0; i < count; ++i) {
        if (end - at < head) return false;
        const std::uint8_t flags = flagged ? frame[at] : 0;
        const std::uint8_t lengthByte = frame[at + head - 1];
        const std::size_t n = extended ? lengthByte : (lengthByte & 0x3Fu);
        const bool extras = extended ? (flags & 0x10) != 0 : (lengthByte & 0x40) != 0;
        const std::size_t length = head + n + 1 + (extras ? 7 : 0);
        if (end - at < length) return false;
        const std::uint8_t* data = frame.data() + at + head;
        if (keys) {
            found.push_back(recordKey(frame[shape.antennaAt], flags, lengthByte, std::span(data, n),
                                      data[n], std::span(data + n + 1, extras ? 7 : 0)));
        }
        at += length;
    }
    if (at != end) return false;
    if (keys) keys->insert(keys->end(), found.begin(), found.end());
    return true;
}

inline constexpr std::uint8_t recordStatuses[] = {0x01, 0x02, 0x03};
inline bool recordBearing(std::uint8_t s) {
    return s == 0x01 || s == 0x02 || s == 0x03;
}
inline constexpr std::uint8_t finalStatuses[] = {0x01, 0x02, 0xF8, 0xF9, 0xFB, 0xFD, 0xFE, 0xFF};
inline bool finalStatus(std::uint8_t s) {
    return std::find(std::begin(finalStatuses), std::end(finalStatuses), s) !=
           std::end(finalStatuses);
}

// A frame the reader means to send, where it lies in the stream.
struct MeantFrame {
    std::size_t at;      // its Len byte (behind the marker, if any)
    Bytes bytes;         // as built (after any candidate forced inside it)
    bool final = false;  // its Status ends the run
};

// A place where the stream is cut into separate arrivals, and the pause before the second.
struct Cut {
    std::size_t at;
    std::uint32_t pauseMs;
};

struct AnswerStream {
    Bytes bytes;
    std::vector<MeantFrame> frames;  // in order; the run the reader means ends at the first final
    std::vector<Cut> cuts;           // in order of position
    bool truncated = false;          // the reader stops sending part way
    std::uint8_t lastStatus = 0;     // the Status of the first final meant frame (0: none)

    bool intact(const MeantFrame& f) const {
        return f.at + f.bytes.size() <= bytes.size() &&
               std::equal(f.bytes.begin(), f.bytes.end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(f.at));
    }
};

// The reader this run talks to: the command its frames echo, the address they come from, how
// they carry records, whether each follows the sweep marker.
struct Reader {
    std::uint8_t command;
    std::uint8_t address = 0x00;
    FrameShape shape;
    bool marker = false;
    std::size_t typicalData = 0;  // the data count a single answer of this command has
};

// Builds the stream from the input's operations. Each operation is one byte (low three bits
// the kind, the rest its parameter) and the bytes it reads after it:
//   0 a meant frame that does not end the run       1 a meant frame that ends it
//   2 noise (random, heads, sweep markers, heads    3 a chance-CRC candidate around what follows
//     claiming every length, CRC-failed look-alikes, a flood)
//   4 a chance-CRC candidate inside the last frame  5 a pause, or a cut without one
//   6 one byte damaged                             7 the reader stops sending
class StreamBuilder {
  public:
    StreamBuilder(const Reader& reader, Input& input) : r_(reader), in_(input) {}

    AnswerStream build() {
        for (int ops = 0; ops < 64 && !in_.empty() && !s_.truncated; ++ops) step(0);
        for (MeantFrame& f : s_.frames) {
            if (f.final) {
                s_.lastStatus = f.bytes[3];
                break;
            }
        }
        std::sort(s_.cuts.begin(), s_.cuts.end(),
                  [](const Cut& a, const Cut& b) { return a.at < b.at; });
        return std::move(s_);
    }

  private:
    static constexpr std::uint32_t pauses[] = {1, 5, 20, 60, 300, 1100, 2100, 5200};
    static constexpr std::uint32_t pauseBudgetMs = 20000;

    void step(int depth) {
        const std::uint8_t op = in_.byte();
        const std::uint8_t p = op >> 3;
        switch (op & 7) {
            case 0:
                meantFrame(p, false);
                break;
            case 1:
                meantFrame(p, true);
                break;
            case 2:
                noise(p);
                break;
            case 3:
                if (depth < 2) outerCandidate(p, depth);
                break;
            case 4:
                innerCandidate(p);
                break;
            case 5:
                pause(p);
                break;
            case 6:
                damage(p);
                break;
            case 7:
                s_.truncated = true;
                break;
        }
    }

    // A pause, or (with bit 3) a cut without one: the rest arrives in a read of its own.
    void pause(std::uint8_t p) {
        if (p & 8) {
            s_.cuts.push_back({s_.bytes.size(), 0});
            return;
        }
        const std::uint32_t ms = pauses[p & 7];
        if (paused_ + ms > pauseBudgetMs) return;
        paused_ += ms;
        s_.cuts.push_back({s_.bytes.size(), ms});
    }

    void noise(std::uint8_t p) {
        const std::uint8_t kind = p & 7;
        const std::size_t unit = kind == 7 ? 64 : 8;  // the flood: up to 16 KiB
        const std::size_t n = (p & 0x10) ? std::size_t{in_.byte()} * unit + 1 : in_.byte() + 1u;
        Noise g(in_.word());
        const std::size_t end = s_.bytes.size() + n;
        while (s_.bytes.size() < end) {
            const std::size_t i = n - (end - s_.bytes.size());
            switch (kind) {
                case 0:  // anything
                case 7:
                    s_.bytes.push_back(g.byte());
                    break;
                case 1:  // headers that look like this reader's: Len, Adr, echo
                    s_.bytes.push_back(i % 3 == 0   ? static_cast<std::uint8_t>(5 + g.below(40))
                                       : i % 3 == 1 ? r_.address
                                                    : (g.byte() & 1 ? r_.command : 0x00));
                    break;
                case 2:  // bytes straight from the input
                    s_.bytes.push_back(in_.byte());
                    break;
                case 3:  // the sweep marker and small Lens
                    s_.bytes.push_back(g.byte() & 1 ? 0xA0 : static_cast<std::uint8_t>(g.below(8)));
                    break;
                case 4:  // heads echoing the command that claim every length, a few bytes apart
                    head(g, static_cast<std::uint8_t>(5 + g.below(251)));
                    break;
                case 5:  // look-alikes of this reader's frames whose CRC fails
                    lookAlike(g);
                    break;
                default:  // what a noisy line holds: all of these, mixed
                    switch (g.below(4)) {
                        case 0:
                            head(g, static_cast<std::uint8_t>(5 + g.below(251)));
                            break;
                        case 1:
                            lookAlike(g);
                            break;
                        default:
                            for (int k = 0; k < 16; ++k) s_.bytes.push_back(g.byte());
                    }
                    break;
            }
        }
        s_.bytes.resize(end);
    }

    void head(Noise& g, std::uint8_t length) {
        if (r_.marker) s_.bytes.push_back(0xA0);
        s_.bytes.insert(s_.bytes.end(), {length, g.byte() & 1 ? r_.address : g.byte(), r_.command});
        for (std::size_t k = g.below(8); k > 0; --k) s_.bytes.push_back(g.byte());
    }
    void lookAlike(Noise& g) {
        Bytes data(g.below(24));
        for (std::uint8_t& b : data) b = g.byte();
        Bytes f = makeFrame(r_.address, r_.command, g.below(4) == 0 ? g.byte() : 0x00, data);
        f[4 + g.below(static_cast<std::uint32_t>(f.size() - 4))] ^=
            static_cast<std::uint8_t>(1u << g.below(8));
        if (r_.marker) s_.bytes.push_back(0xA0);
        s_.bytes.insert(s_.bytes.end(), f.begin(), f.end());
    }

    // Data bytes of a record: the input's, random, or EPCs as the virtual reader makes them
    // (a serial number that ends in zero bytes and the tag's index).
    void recordData(Bytes& out, std::size_t n, std::uint8_t kind, Noise& g, std::size_t index) {
        for (std::size_t i = 0; i < n; ++i) {
            switch (kind) {
                case 0:
                    out.push_back(g.byte());
                    break;
                case 1:
                    out.push_back(in_.byte());
                    break;
                case 2:
                    out.push_back(i + 2 == n   ? static_cast<std::uint8_t>(index >> 8)
                                  : i + 1 == n ? static_cast<std::uint8_t>(index)
                                  : i < 2      ? (i == 0 ? 0xE2 : 0x00)
                                               : (i + 4 >= n ? 0x00 : g.byte()));
                    break;
                default:
                    out.push_back(0x00);
                    break;
            }
        }
    }

    // The data part of a meant frame: records for a command that carries them, else bytes.
    Bytes frameData(std::uint8_t status, std::uint8_t p, Noise& g) {
        Bytes data;
        const FrameShape& shape = r_.shape;
        if (shape.layout == Layout::None || (!recordBearing(status) && status != 0x26)) {
            const std::uint8_t pick = in_.byte();
            const std::size_t n = (pick & 0xC0) == 0 && r_.typicalData != 0
                                      ? r_.typicalData
                                      : std::size_t{pick} % 64 + ((pick & 0x80) ? 180 : 0);
            for (std::size_t i = 0; i < n && i < 249; ++i) data.push_back(in_.byte() ^ g.byte());
            return data;
        }
        if (status == 0x26) {  // the statistics frame: antenna and six bytes
            for (int i = 0; i < 7; ++i) data.push_back(g.byte());
            return data;
        }
        const std::uint8_t antenna = static_cast<std::uint8_t>(1u << (in_.byte() & 7));
        data.push_back(antenna);
        if (shape.layout == Layout::List) data.push_back(g.byte());
        const std::size_t countAt = data.size();
        data.push_back(0);
        const std::size_t wanted = in_.byte() % 24;
        const std::uint8_t kind = p & 3;
        const bool flagged = shape.layout == Layout::Mixed || shape.layout == Layout::ExtMixed;
        std::size_t count = 0;
        for (; count < wanted; ++count) {
            const std::uint8_t sizing = in_.byte();
            const bool extras = (sizing & 0x80) != 0 && (sizing & 0x40) != 0;
            std::size_t n = (sizing & 0x40) ? sizing & 0x3F : 12;
            if (shape.layout != Layout::ExtMixed) n &= 0x3F;
            const std::size_t length = (flagged ? 2 : 1) + n + 1 + (extras ? 7 : 0);
            if (4 + 1 + data.size() + length + 2 > 256) break;
            std::uint8_t flags = 0;
            if (flagged) {
                flags = g.byte() & 0xEF;
                if (shape.layout == Layout::ExtMixed && extras) flags |= 0x10;
                data.push_back(flags);
            }
            data.push_back(
                shape.layout == Layout::ExtMixed
                    ? static_cast<std::uint8_t>(n)
                    : static_cast<std::uint8_t>(n | (extras ? 0x40 : 0) | (g.byte() & 0x80)));
            recordData(data, n, kind, g, tagIndex_++);
            data.push_back(g.byte());  // rssi
            for (int i = 0; extras && i < 7; ++i) data.push_back(g.byte());
        }
        data[countAt] = static_cast<std::uint8_t>(count);
        return data;
    }

    static Bytes makeFrame(std::uint8_t adr, std::uint8_t echo, std::uint8_t status,
                           const Bytes& data) {
        Bytes f{static_cast<std::uint8_t>(5 + data.size()), adr, echo, status};
        f.insert(f.end(), data.begin(), data.end());
        f.resize(f.size() + 2);
        sealCrc(f);
        return f;
    }

    void meantFrame(std::uint8_t p, bool final) {
        Noise g(in_.word());
        std::uint8_t status;
        if (final) {
            const std::uint8_t pick = in_.byte();
            status = pick < 160 ? 0x01 : finalStatuses[pick % std::size(finalStatuses)];
        } else if (r_.shape.layout == Layout::None) {
            status = (p & 4) ? in_.byte() : 0x00;
        } else {
            const std::uint8_t pick = in_.byte();
            status = pick < 220 ? 0x03 : (pick < 240 ? 0x26 : 0x00);
        }
        const Bytes data = frameData(status, p, g);
        if (r_.marker) s_.bytes.push_back(0xA0);
        MeantFrame f{s_.bytes.size(), makeFrame(r_.address, r_.command, status, data), final};
        s_.bytes.insert(s_.bytes.end(), f.bytes.begin(), f.bytes.end());
        // The frame in two arrivals: its first part, a pause, the rest.
        if ((p & 0x18) == 0x18) {
            const std::size_t split = f.at + 1 + in_.byte() % (f.bytes.size() - 1);
            const std::uint32_t ms = pauses[in_.byte() & 7];
            if (paused_ + ms <= pauseBudgetMs) {
                paused_ += ms;
                s_.cuts.push_back({split, ms});
            }
        }
        s_.frames.push_back(std::move(f));
    }

    std::uint8_t candidateEcho(std::uint8_t pick) {
        switch (pick & 3) {
            case 0:
                return 0x00;  // a refusal look-alike
            case 1:
                return r_.command;
            case 2:
                return static_cast<std::uint8_t>(r_.command ^ 0x80);
            default:
                return in_.byte();
        }
    }

    // A candidate whose header starts here and whose two CRC bytes, forced, fall in noise
    // after the next operations: a chance-CRC stretch over whole frames.
    void outerCandidate(std::uint8_t p, int depth) {
        const std::size_t start = s_.bytes.size();
        if (r_.marker) s_.bytes.push_back(0xA0);
        const std::size_t len = s_.bytes.size();
        s_.bytes.push_back(0);  // Len, set when its end is known
        s_.bytes.push_back((p & 4) ? in_.byte() : r_.address);
        s_.bytes.push_back(candidateEcho(p));
        s_.bytes.push_back(in_.byte() < 128 ? finalStatuses[in_.byte() % std::size(finalStatuses)]
                                            : in_.byte());
        const int inside = 1 + (p >> 3) % 3;
        for (int i = 0; i < inside && !s_.truncated; ++i) step(depth + 1);
        if (s_.truncated) return;
        Noise g(in_.word());
        for (std::size_t n = in_.byte() % 16; n > 0; --n) s_.bytes.push_back(g.byte());
        const std::size_t length = s_.bytes.size() + 2 - len;  // Len + 1
        if (length < 6 || length > 256) return;  // no such frame: the header stays noise
        s_.bytes[len] = static_cast<std::uint8_t>(length - 1);
        s_.bytes.resize(s_.bytes.size() + 2);
        sealCrc(std::span(s_.bytes).subspan(len, length));
        (void)start;
    }

    // A candidate inside the data of the last meant frame, its header and CRC bytes placed only
    // where the frame's structure does not care (tag data and rssi), the frame sealed again.
    void innerCandidate(std::uint8_t p) {
        if (s_.frames.empty()) return;
        MeantFrame& f = s_.frames.back();
        if (!s_.intact(f)) return;
        std::vector<std::size_t> free = freePositions(f.bytes);
        if (free.size() < 6) return;
        const std::size_t first = in_.byte() % free.size();
        const std::size_t s = free[first];
        // Its end: two free positions next to each other, as far on as the input says.
        std::vector<std::size_t> ends;
        for (std::size_t i = first + 1; i + 1 < free.size(); ++i) {
            if (free[i + 1] == free[i] + 1 && free[i] >= s + 4 && free[i + 1] - s <= 255)
                ends.push_back(free[i + 1]);
        }
        if (ends.empty()) return;
        const std::size_t e = ends[in_.byte() % ends.size()];
        Bytes& b = f.bytes;
        const auto isFree = [&](std::size_t at) {
            return std::binary_search(free.begin(), free.end(), at);
        };
        b[s] = static_cast<std::uint8_t>(e - s);
        if (isFree(s + 1)) b[s + 1] = (p & 4) ? in_.byte() : r_.address;
        if (isFree(s + 2)) b[s + 2] = candidateEcho(p);
        if (isFree(s + 3)) b[s + 3] = (p & 8) ? 0x01 : in_.byte();
        sealCrc(std::span(b).subspan(s, e - s + 1));
        sealCrc(b);
        std::copy(b.begin(), b.end(), s_.bytes.begin() + static_cast<std::ptrdiff_t>(f.at));
    }

    // Positions of a record frame whose value its structure does not depend on.
    std::vector<std::size_t> freePositions(const Bytes& frame) const {
        std::vector<std::size_t> free;
        const FrameShape& shape = r_.shape;
        if (shape.layout == Layout::None || !recordBearing(frame[3])) {
            for (std::size_t i = 4; i + 2 < frame.size(); ++i) free.push_back(i);
            return free;
        }
        const bool flagged = shape.layout == Layout::Mixed || shape.layout == Layout::ExtMixed;
        const bool extended = shape.layout == Layout::ExtMixed;
        const std::size_t head = flagged ? 2 : 1;
        std::size_t at = shape.recordsAt;
        for (std::size_t i = 0; i < frame[shape.countAt]; ++i) {
            const std::uint8_t flags = flagged ? frame[at] : 0;
            const std::uint8_t lengthByte = frame[at + head - 1];
            const std::size_t n = extended ? lengthByte : (lengthByte & 0x3Fu);
            const bool extras = extended ? (flags & 0x10) != 0 : (lengthByte & 0x40) != 0;
            const std::size_t length = head + n + 1 + (extras ? 7 : 0);
            for (std::size_t k = at + head; k < at + length; ++k) free.push_back(k);
            at += length;
        }
        return free;
    }

    void damage(std::uint8_t p) {
        if (s_.bytes.empty()) return;
        const std::size_t at = in_.word() % s_.bytes.size();
        s_.bytes[at] ^= static_cast<std::uint8_t>((p << 3) | 1);
    }

    const Reader& r_;
    Input& in_;
    AnswerStream s_;
    std::uint32_t paused_ = 0;
    std::size_t tagIndex_ = 0;
};

// What the stream offers a receive, seen from outside it: every tag record of a CRC-intact,
// well-formed frame of this reader at any position ("plausible"), and whether some such frame
// other than the meant ones could end the run (then a shorter run is no fault of the receive).
struct StreamFacts {
    std::vector<RecordKey> meant;      // records of the meant run's intact frames, in order
    std::vector<RecordKey> plausible;  // records of every well-formed frame anywhere
    bool meantIntact = true;           // every frame of the meant run arrived as built
    bool ambiguous = false;            // another frame could end the run, or hide a meant one
};

inline bool inside(std::size_t at, std::size_t length, const MeantFrame& f) {
    return at > f.at && at + length <= f.at + f.bytes.size();
}

inline StreamFacts factsOf(const AnswerStream& s, const Reader& r, std::size_t sentBytes) {
    StreamFacts facts;
    const std::span<const std::uint8_t> wire(s.bytes.data(), std::min(sentBytes, s.bytes.size()));
    std::vector<bool> meantAt(wire.size(), false);
    for (const MeantFrame& f : s.frames) {
        const bool whole = f.at + f.bytes.size() <= wire.size() && s.intact(f);
        if (whole) {
            meantAt[f.at] = true;
            if (recordBearing(f.bytes[3])) parseRecords(f.bytes, r.shape, &facts.meant);
        } else {
            facts.meantIntact = false;
        }
        if (f.final) break;
    }
    for (std::size_t at = 0; at + 6 <= wire.size(); ++at) {
        const std::size_t length = std::size_t{wire[at]} + 1;
        if (length < 6 || at + length > wire.size()) continue;
        const std::span<const std::uint8_t> frame = wire.subspan(at, length);
        const std::uint8_t status = frame[3];
        const bool ours = frame[2] == r.command && frame[1] == r.address;
        const bool refusal = frame[2] == 0x00 && length == 6;
        if (!ours && !refusal) continue;
        if (!crcIntact(frame)) continue;
        const bool records = ours && recordBearing(status) && parseRecords(frame, r.shape, nullptr);
        if (records && !meantAt[at]) parseRecords(frame, r.shape, &facts.plausible);
        if (meantAt[at]) continue;
        bool within = false;
        for (const MeantFrame& f : s.frames) {
            if (s.intact(f) && inside(at, length, f)) within = true;
        }
        if (within) continue;
        // A bare frame of a record-bearing Status (Len 5) carries no records and ends a run.
        const bool bare = length == 6 && recordBearing(status);
        const bool ends = finalStatus(status) && (!recordBearing(status) || records || bare);
        if ((ours && ends) || (refusal && status == s.lastStatus)) facts.ambiguous = true;
        // A frame of another Status is the reader's word too: taken, it hides the meant frames
        // it holds.
        const bool taken = ours && (!recordBearing(status) || records || bare);
        for (const MeantFrame& f : s.frames) {
            if (taken && f.at > at && f.at < at + length) facts.ambiguous = true;
        }
    }
    facts.plausible.insert(facts.plausible.end(), facts.meant.begin(), facts.meant.end());
    return facts;
}

}  // namespace varnel::fuzzing

// The tests' own small view of the wire: a CommandFrame builder and a ResponseFrame splitter
// that know nothing of the simulator's code (the CRC is the project's one Crc16).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/crc16.hpp"

namespace wire {

using Bytes = std::vector<std::uint8_t>;

inline Bytes command(std::uint8_t cmd, const Bytes& data = {}, std::uint8_t adr = 0xFF) {
    Bytes frame;
    frame.reserve(data.size() + 5);
    frame.push_back(static_cast<std::uint8_t>(data.size() + 4));
    frame.push_back(adr);
    frame.push_back(cmd);
    for (std::uint8_t b : data) frame.push_back(b);
    const std::uint16_t crc = varnel::crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Frame {
    std::uint8_t adr = 0;
    std::uint8_t cmd = 0;
    std::uint8_t status = 0;
    Bytes data;
    bool marker = false;  // came behind a 0xA0 sweep marker
};

// Every ResponseFrame in the bytes, in order; bytes that do not start a good frame are skipped.
// `bad` counts the skipped bytes.
inline std::vector<Frame> split(const Bytes& bytes, std::size_t* bad = nullptr) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    std::size_t skipped = 0;
    while (at < bytes.size()) {
        const bool marker = bytes[at] == 0xA0 && at + 1 < bytes.size();
        const std::size_t start = at + (marker ? 1 : 0);
        const std::size_t length = bytes[start];
        if (length >= 5 && start + length + 1 <= bytes.size() &&
            varnel::crc16(std::span(bytes).subspan(start, length + 1)) == 0) {
            Frame frame;
            frame.adr = bytes[start + 1];
            frame.cmd = bytes[start + 2];
            frame.status = bytes[start + 3];
            frame.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start + 4),
                              bytes.begin() + static_cast<std::ptrdiff_t>(start + length - 1));
            frame.marker = marker;
            frames.push_back(frame);
            at = start + length + 1;
        } else {
            ++at;
            ++skipped;
        }
    }
    if (bad) *bad = skipped;
    return frames;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The EPCs of the PlainRecords of inventory frames (antenna, count, then records of
// lengthByte, data, rssi and, with bit 0x40, seven extras).
inline std::vector<std::string> plainEpcs(const std::vector<Frame>& frames,
                                          std::size_t header = 2) {
    std::vector<std::string> epcs;
    for (const Frame& frame : frames) {
        if (frame.status != 0x01 && frame.status != 0x02 && frame.status != 0x03) continue;
        if (frame.data.size() < header) continue;
        const std::size_t count = frame.data[header - 1];
        std::size_t at = header;
        for (std::size_t i = 0; i < count && at < frame.data.size(); ++i) {
            const std::size_t n = frame.data[at] & 0x3F;
            const bool extras = frame.data[at] & 0x40;
            if (at + 1 + n + 1 > frame.data.size()) break;
            epcs.push_back(hex(std::span(frame.data).subspan(at + 1, n)));
            at += n + 2 + (extras ? 7 : 0);
        }
    }
    return epcs;
}

}  // namespace wire

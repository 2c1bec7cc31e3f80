// Reader-side frame pieces: the Status values the reader answers with, the library's guard
// constants, a bounded reader over a request's data and the builder of ResponseFrames.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/crc16.hpp"
#include "varnel.h"

namespace varnel::sim {

using Bytes = std::vector<std::uint8_t>;

// The reader statuses of the protocol header; the names say what this reader uses them for.
namespace status {
inline constexpr std::uint8_t Ok = VARNEL_STATUS_OK;
inline constexpr std::uint8_t Final = VARNEL_STATUS_INVENTORY_DONE;    // last frame of a run
inline constexpr std::uint8_t MoreFrames = VARNEL_STATUS_MORE_FRAMES;  // more to come
inline constexpr std::uint8_t Statistics = VARNEL_STATUS_STATISTICS;
inline constexpr std::uint8_t NoTag = VARNEL_STATUS_NO_TAG;        // no tag answered
inline constexpr std::uint8_t TagError = VARNEL_STATUS_TAG_ERROR;  // d0: the tag's error code
inline constexpr std::uint8_t UnknownCommand = VARNEL_STATUS_UNKNOWN_COMMAND;
// A wrong length, guard or value.
inline constexpr std::uint8_t ParameterError = VARNEL_STATUS_PARAMETER_ERROR;
inline constexpr std::uint8_t NotInUpdateMode = VARNEL_STATUS_COMMAND_FAILED;
}  // namespace status

// Error codes after Status 0xFC: the air protocol's, by the names varnel.h gives them, and one
// of this reader's own. A target that no tag answers gets Status 0xFB, not a tag error.
namespace tagerror {
inline constexpr std::uint8_t Other = VARNEL_TAG_ERROR_OTHER;  // for example a zero kill password
inline constexpr std::uint8_t MemoryOverrun = VARNEL_TAG_ERROR_MEMORY_OVERRUN;
inline constexpr std::uint8_t MemoryLocked = VARNEL_TAG_ERROR_MEMORY_LOCKED;
inline constexpr std::uint8_t InsufficientPower = VARNEL_TAG_ERROR_INSUFFICIENT_POWER;
// Outside the air protocol's codes (a Gen2 tag does not answer a wrong password): the reader's
// own report that the password given is not the tag's.
inline constexpr std::uint8_t WrongPassword = 0x0A;
}  // namespace tagerror

// The library's guard constants, most significant byte first on the wire.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> guardBytes(unsigned long long value) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
    return bytes;
}

inline constexpr auto resetGuard = guardBytes<2>(VARNEL_RESET_GUARD);
inline constexpr auto serialGuard = guardBytes<2>(VARNEL_SERIAL_GUARD);
inline constexpr std::uint8_t macGuardByte = guardBytes<1>(VARNEL_MAC_GUARD_BYTE)[0];

// Reads the data of one request front to back, never past its end. A read past the end sets
// failed() and yields zeros; the handler then answers ParameterError. Ranges read as secrets
// (passwords) are remembered so that the log can hide them.
class RequestReader {
  public:
    explicit RequestReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t size() const { return data_.size(); }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }
    bool failed() const { return failed_; }
    bool atEnd() const { return position_ == data_.size(); }
    std::uint8_t peek(std::size_t offset = 0) const {
        return position_ + offset < data_.size() ? data_[position_ + offset] : 0;
    }

    std::uint8_t u8() {
        if (remaining() < 1) return fail(), 0;
        return data_[position_++];
    }
    std::uint16_t u16() {  // most significant byte first
        const std::uint16_t high = u8();
        return static_cast<std::uint16_t>((high << 8) | u8());
    }
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (remaining() < count) {
            fail();
            return {};
        }
        const auto out = data_.subspan(position_, count);
        position_ += count;
        return out;
    }
    std::array<std::uint8_t, 4> password() {
        const std::size_t start = position_;
        std::array<std::uint8_t, 4> out{};
        const auto span = bytes(4);
        if (span.size() == 4) std::copy(span.begin(), span.end(), out.begin());
        secrets_.emplace_back(start, position_);
        return out;
    }
    void fail() {
        failed_ = true;
        position_ = data_.size();
    }
    const std::vector<std::pair<std::size_t, std::size_t>>& secrets() const { return secrets_; }
    std::span<const std::uint8_t> all() const { return data_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool failed_ = false;
    std::vector<std::pair<std::size_t, std::size_t>> secrets_;
};

// Len Adr reCmd Status data... CRC; data beyond what one frame holds is cut at 250 bytes.
inline Bytes responseFrame(std::uint8_t adr, std::uint8_t command, std::uint8_t statusByte,
                           std::span<const std::uint8_t> data = {}) {
    const std::size_t count = std::min<std::size_t>(data.size(), 250);
    Bytes frame;
    frame.reserve(count + 6);
    frame.push_back(static_cast<std::uint8_t>(count + 5));
    frame.push_back(adr);
    frame.push_back(command);
    frame.push_back(statusByte);
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Hex text to bytes; false on an odd length or a non-hex digit.
inline bool unhex(const std::string& text, Bytes& out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '-') digits.push_back(c);
    if (digits.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = value(digits[i]);
        const int low = value(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

// Deterministic mixing of a few numbers (splitmix64), the source of all simulated chance.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
    std::uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) ^ (c << 17);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace varnel::sim

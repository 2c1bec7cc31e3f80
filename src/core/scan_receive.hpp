// Receives for answers that are not taken from the first byte on: the scan that finds a reply
// at the end of what was received, and one read of whatever a transport holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/connection.hpp"

namespace varnel {

enum class ScanMode : std::uint8_t {
    AtModeReply = 1,       // the last 6 bytes, when their Len byte is 0x05
    TransparentReply = 2,  // the longest frame with Status 0 that ends at the last byte held
};

inline constexpr std::size_t scanAreaSize = 8400;
inline constexpr std::uint32_t scanFirstByteMs = 7000;
inline constexpr std::uint32_t scanTotalMs = 10000;

// Waits for the reply; ResultOk with the reply at the start of `destination` and its length in
// `count`, CommError (no byte within 7 s, no reply within 10 s, transport gone) or InvalidHandle
// (not a serial or TCP connection). CRC and echo are the caller's to check.
int receiveScan(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                ScanMode mode);


}  // namespace varnel

// The receive of the two pass-through commands (ChangeATMode, TransparentCMD): one answer, found
// wherever it stands in what the reader sends, within the scan's own limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/connection.hpp"

namespace varnel {

enum class ScanMode : std::uint8_t {
    AtModeReply = 1,       // ChangeATMode: a frame with Len 0x05
    TransparentReply = 2,  // TransparentCMD: a frame of any length
};

inline constexpr std::uint32_t scanFirstByteMs = 7000;
inline constexpr std::uint32_t scanTotalMs = 10000;

// Waits for the reply; ResultOk with the reply at the start of `destination` and its length in
// `count`, CommError (no byte within 7 s, no reply within 10 s, link lost), CrcError (the reply
// arrived damaged) or InvalidHandle (not a serial or TCP connection). The echo is the caller's
// to check.
int receiveScan(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                ScanMode mode);

}  // namespace varnel

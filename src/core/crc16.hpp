// Crc16 of every frame: CRC-16/MCRF4XX (reflected polynomial 0x8408, preset 0xFFFF, no final
// XOR, stored low byte first). Run over a whole frame, CRC included, it leaves 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel {

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// True when the CRC over the whole frame (CRC bytes included) leaves 0.
inline bool frameIntact(std::span<const std::uint8_t> frame) {
    return frame.size() >= 2 && crc16(frame) == 0;
}

// Stores the CRC of buffer[0 .. n-1] at buffer[n] (low) and buffer[n+1] (high).
// Returns false, writing nothing, when the buffer has no room for it.
bool appendCrc(std::span<std::uint8_t> buffer, std::size_t n);

// Runs the CRC over buffer[0 .. n-1] (a whole frame, CRC included) and stores the remainder
// behind it, where there is room; ResultOk when the remainder is 0, else CrcError.
int checkCrc(std::span<std::uint8_t> buffer, std::size_t n);

}  // namespace varnel

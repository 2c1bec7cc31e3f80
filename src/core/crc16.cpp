#include "core/crc16.hpp"

#include <array>

#include "core/result.hpp"

namespace varnel {
namespace {

// One table lookup per byte instead of eight shifts: inventories check every frame.
constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        std::uint16_t reg = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1) ? static_cast<std::uint16_t>((reg >> 1) ^ 0x8408) : static_cast<std::uint16_t>(reg >> 1);
        }
        table[value] = reg;
    }
    return table;
}

constexpr auto crcTable = makeTable();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        reg = static_cast<std::uint16_t>((reg >> 8) ^ crcTable[(reg ^ byte) & 0xFF]);
    }
    return reg;
}

bool appendCrc(std::span<std::uint8_t> buffer, std::size_t n) {
    if (n + 2 > buffer.size()) return false;
    const std::uint16_t crc = crc16(buffer.first(n));
    buffer[n] = static_cast<std::uint8_t>(crc & 0xFF);
    buffer[n + 1] = static_cast<std::uint8_t>(crc >> 8);
    return true;
}

int checkCrc(std::span<std::uint8_t> buffer, std::size_t n) {
    if (n > buffer.size() || n < 2) return CrcError;
    const std::uint16_t remainder = crc16(buffer.first(n));
    if (n + 2 <= buffer.size()) {
        buffer[n] = static_cast<std::uint8_t>(remainder & 0xFF);
        buffer[n + 1] = static_cast<std::uint8_t>(remainder >> 8);
    }
    return remainder == 0 ? ResultOk : CrcError;
}

}  // namespace varnel

#include "core/crc32.hpp"

#include <array>

namespace varnel {
namespace {

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t reg = value;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
        table[value] = reg;
    }
    return table;
}

constexpr auto crcTable = makeTable();

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous) {
    std::uint32_t reg = ~previous;
    for (std::uint8_t byte : bytes) reg = (reg >> 8) ^ crcTable[(reg ^ byte) & 0xFF];
    return ~reg;
}

}  // namespace varnel

#include "core/crc16.hpp"

#include <array>

#include "core/result.hpp"

namespace varnel {
namespace {

// Slicing by sixteen: table k holds the CRC of a byte followed by k zero bytes, so sixteen bytes
// fold into the register with sixteen independent lookups (8 KiB of tables, within L1). Every
// inventory frame is checked, so this is one of the library's hottest loops.
constexpr std::size_t slice = 16;

constexpr std::array<std::array<std::uint16_t, 256>, slice> makeTables() {
    std::array<std::array<std::uint16_t, 256>, slice> tables{};
    for (unsigned value = 0; value < 256; ++value) {
        std::uint16_t reg = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1) ? static_cast<std::uint16_t>((reg >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(reg >> 1);
        }
        tables[0][value] = reg;
    }
    for (std::size_t k = 1; k < slice; ++k) {
        for (unsigned value = 0; value < 256; ++value) {
            const std::uint16_t previous = tables[k - 1][value];
            tables[k][value] =
                static_cast<std::uint16_t>((previous >> 8) ^ tables[0][previous & 0xFF]);
        }
    }
    return tables;
}

constexpr auto crcTables = makeTables();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    const auto& t = crcTables;
    std::uint32_t reg = 0xFFFF;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= slice; n -= slice, p += slice) {
        reg = t[15][(reg ^ p[0]) & 0xFF] ^ t[14][((reg >> 8) ^ p[1]) & 0xFF] ^ t[13][p[2]] ^
              t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^
              t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^
              t[0][p[15]];
    }
    for (; n > 0; --n, ++p) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
    return static_cast<std::uint16_t>(reg);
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

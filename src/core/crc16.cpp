#include "core/crc16.hpp"

#include <array>

#include "core/result.hpp"

namespace varnel {
namespace {

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes, so eight bytes
// fold into the register with eight lookups and no shifts between them. Every inventory frame
// is checked, so this is the library's hottest loop.
constexpr std::array<std::array<std::uint16_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint16_t, 256>, 8> tables{};
    for (unsigned value = 0; value < 256; ++value) {
        std::uint16_t reg = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1) ? static_cast<std::uint16_t>((reg >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(reg >> 1);
        }
        tables[0][value] = reg;
    }
    for (std::size_t k = 1; k < 8; ++k) {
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
    for (; n >= 8; n -= 8, p += 8) {
        reg = t[7][(reg ^ p[0]) & 0xFF] ^ t[6][((reg >> 8) ^ p[1]) & 0xFF] ^ t[5][p[2]] ^
              t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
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

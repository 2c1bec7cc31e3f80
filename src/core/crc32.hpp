// CRC-32 of firmware images (IEEE 802.3: reflected polynomial 0xEDB88320, preset and final XOR
// 0xFFFFFFFF), as a reader reports it after an update. `previous` continues an earlier result,
// so an image can be checked block by block: crc32(b, crc32(a)) == crc32(a then b).
#pragma once

#include <cstdint>
#include <span>

namespace varnel {

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

}  // namespace varnel

// Text in and out of the command line: numbers, hex bytes, checksums.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crc16.hpp"
#include "core/crc32.hpp"
#include "varnel.h"

namespace varnel::cli {

using Bytes = std::vector<std::uint8_t>;

// "0x1F", "31", "0b11"; throws CliError (usage) naming `what` when it is no number in [low, high].
long parseNumber(std::string_view text, long low, long high, std::string_view what);
// A number in the library's range of `setting`, refused with the words the other tools use
// ("the session is 0 to 3, not 7").
long parseSetting(std::string_view text, VarnelSetting setting);
// Hex digits with optional "0x" and separators (space, ':', '-', '_'); an even count.
Bytes parseHex(std::string_view text, std::string_view what);
std::string hex(std::span<const std::uint8_t> bytes, std::string_view separator = "");
std::string hexByte(unsigned value);  // "0x1F"
// "2026-12-25T23:11:52.123Z"
std::string isoTime(std::chrono::system_clock::time_point when);

// The frame CRC-16 and the firmware CRC-32 are the protocol's own, shared with the library.
using varnel::crc16;
using varnel::crc32;

// Overwrites a secret so that it does not outlive its use.
void wipe(std::span<std::uint8_t> secret);
void wipe(std::string& secret);

}  // namespace varnel::cli

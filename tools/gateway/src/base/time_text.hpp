// Wall-clock times as tag events carry them: RFC 3339, UTC, milliseconds, the tools' one form
// of an instant. The standard library's calendar makes the text of a second (no strftime, no
// time-zone lock), remembered per thread, so a round's events cost a copy of 24 characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace varneld {

using WallClock = std::chrono::system_clock;

constexpr std::size_t rfc3339Length = 24;  // "2024-05-01T12:00:00.123Z"

// Microseconds since the Unix epoch, now.
std::int64_t wallMicros();
// "2024-05-01T12:00:00.123Z"
std::string rfc3339(std::int64_t micros);
// Writes the same 24 characters to `out`.
void writeRfc3339(std::span<char, rfc3339Length> out, std::int64_t micros);
// Appends the same to `out`.
void appendRfc3339(std::string& out, std::int64_t micros);

}  // namespace varneld

// Wall-clock times as tag events carry them: RFC 3339, UTC, milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace varneld {

using WallClock = std::chrono::system_clock;

// Microseconds since the Unix epoch, now.
std::int64_t wallMicros();
// "2024-05-01T12:00:00.123Z"
std::string rfc3339(std::int64_t micros);
// Appends the same to `out` without allocating a string of its own.
void appendRfc3339(std::string& out, std::int64_t micros);

}  // namespace varneld

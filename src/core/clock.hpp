// The only source of time in the library: 32-bit millisecond ticks and sleeps. Tests install a
// virtual clock whose sleeps advance time, so long time-outs run in microseconds.
#pragma once

#include <cstdint>

namespace varnel {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t ticks() = 0;
    virtual void sleep(std::uint32_t milliseconds) = 0;
};

// The clock in use: the system clock unless a test installed another.
Clock& clock();

// Installs `replacement` (null restores the system clock). Not for use while commands run.
void installClock(Clock* replacement);

// Microseconds of the system's monotonic clock (the trace's time stamps); never the virtual
// clock, so a trace reads the same whatever a test installed.
std::uint64_t monotonicMicroseconds();

// Milliseconds from `since` to `now`, modulo 2^32, so a wrap of the tick counter is harmless.
inline std::uint32_t elapsed(std::uint32_t since, std::uint32_t now) { return now - since; }

}  // namespace varnel

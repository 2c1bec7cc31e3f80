// What a reader's supervisor counts, as a plain value: the supervisor fills it, and /metrics,
// /healthz and the console read copies of it without knowing the supervisor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "varnel.h"

namespace varneld {

enum class ReaderState { Connecting, Running, Idle, Reconnecting, Stopped };
const char* stateName(ReaderState state);
// The steady clock in microseconds: how long things have been down.
std::int64_t steadyMicros();

// The library's link statistics, summed over every connection a reader had.
struct LinkTotals {
    std::uint64_t framesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t framesDroppedCrc = 0;
    std::uint64_t noiseBytes = 0;
    std::uint64_t framesRefused = 0;
    std::uint64_t bytesOverflowed = 0;
    std::uint64_t bytesPending = 0;  // held by a receive when it ended
    std::uint64_t receivesTimedOut = 0;

    LinkTotals plus(const VarnelLinkStatistics& connection) const;
};

// Counters for /metrics.
struct ReaderCounters {
    std::uint64_t rounds = 0;
    std::uint64_t reads = 0;
    std::uint64_t events = 0;
    std::uint64_t roundErrors = 0;
    std::uint64_t connects = 0;
    std::uint64_t reconnects = 0;    // opens tried again after a failed open or a lost link
    std::uint64_t openFailures = 0;  // opens that failed
    std::uint64_t commands = 0;
    LinkTotals link;
    std::size_t present = 0;
    ReaderState state = ReaderState::Connecting;
    std::string lastError;  // why it is not running; "" while it runs
    // Steady clock (microseconds) since when it has been without a link; 0 while it has one.
    std::int64_t downSinceMicros = 0;
};

}  // namespace varneld

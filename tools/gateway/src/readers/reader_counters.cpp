/*
 * Supplies the small helpers behind a reader's counters: a clock reading for measuring spans, the
 * text of a state, and the adding of one connection's link statistics to a running total.
 */
#include "readers/reader_counters.hpp"

#include <chrono>

namespace varneld {

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* stateName(ReaderState state) {
    switch (state) {
        case ReaderState::Connecting:
            return "connecting";
        case ReaderState::Running:
            return "running";
        case ReaderState::Idle:
            return "idle";
        case ReaderState::Reconnecting:
            return "reconnecting";
        case ReaderState::Stopped:
            return "stopped";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "connecting";
}

// Returns a new sum and changes neither operand, so a base of 100 framesSent plus a live 40 gives
// 140, and the same base can take a later sample without counting twice.
LinkTotals LinkTotals::plus(const VarnelLinkStatistics& connection) const {
    return {.framesSent = framesSent + connection.framesSent,
            .bytesSent = bytesSent + connection.bytesSent,
            .framesReceived = framesReceived + connection.framesReceived,
            .bytesReceived = bytesReceived + connection.bytesReceived,
            .framesDroppedCrc = framesDroppedCrc + connection.framesDroppedCrc,
            .noiseBytes = noiseBytes + connection.noiseBytesSkipped,
            .framesRefused = framesRefused + connection.framesRefused,
            .bytesOverflowed = bytesOverflowed + connection.bytesOverflowed,
            .bytesPending = bytesPending + connection.bytesPending,
            .receivesTimedOut = receivesTimedOut + connection.receivesTimedOut};
}

}  // namespace varneld

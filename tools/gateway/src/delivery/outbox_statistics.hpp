// What the outbox did and holds, as the outbox keeps it (atomics its threads update): /metrics,
// /healthz and the console read it without knowing the outbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>

namespace varneld {

struct OutboxStatistics {
    std::atomic<std::uint64_t> messagesPublished{0};
    std::atomic<std::uint64_t> eventsPublished{0};
    std::atomic<std::uint64_t> messagesReplayed{0};  // handed to the output from the disk
    std::atomic<std::uint64_t> messagesDroppedFull{0};
    std::atomic<std::uint64_t> eventsDroppedFull{0};
    std::atomic<std::uint64_t> messagesDroppedError{0};
    std::atomic<std::uint64_t> eventsDroppedError{0};
    std::atomic<std::uint64_t> messagesRefused{0};  // the broker answered with an error code
    std::atomic<std::uint64_t> eventsRefused{0};
    std::atomic<std::uint64_t> queueErrors{0};
    std::atomic<std::uint64_t> queueWrites{0};   // transactions that wrote messages
    std::atomic<std::int64_t> depthMessages{0};  // not yet acknowledged: memory, disk, in flight
    std::atomic<std::int64_t> depthEvents{0};
    std::atomic<std::int64_t> diskMessages{0};
    // In memory only: what a crash (kill -9) now would lose.
    std::atomic<std::int64_t> memoryOnlyMessages{0};
    std::atomic<std::int64_t> memoryOnlyEvents{0};
    std::atomic<std::int64_t> memoryOnlyOldestMicros{0};  // how long the oldest has waited
    std::atomic<bool> queueFailing{false};
    // Steady clock (microseconds) since the sender last saw the output go down, whichever
    // output it is; 0 while it is connected. Down from start until first seen up.
    std::atomic<std::int64_t> outputDownSinceMicros{0};
    // Publish latency, read to acknowledgement: a histogram over these bounds in seconds.
    static constexpr double latencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10};
    std::atomic<std::uint64_t> latencyBuckets[std::size(latencyBounds) + 1]{};
    std::atomic<std::uint64_t> latencyCount{0};
    std::atomic<std::uint64_t> latencyMicrosSum{0};
};

}  // namespace varneld

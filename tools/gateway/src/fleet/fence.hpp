// The lease a reader is driven under when gateways share readers: the lease manager sets it,
// the reader's supervisor reads it before every round and every command, and drives the
// reader only while it allows. Deadlines are on CLOCK_BOOTTIME, which runs on through a
// suspended machine and is never stepped, so a wall-clock change moves none of them.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace varneld {

inline std::int64_t bootMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

struct Fence {
    // The lease's fencing number (its revision when claimed) while held; 0 when not.
    std::atomic<std::uint64_t> number{0};
    // Boot-clock microseconds by which the reader must be closed; 0 when not held.
    std::atomic<std::int64_t> until{0};
    // The supervisor has the reader open under the lease: given up only once this is false.
    std::atomic<bool> driving{false};

    // Whether what takes up to `boundMicros` may start now under lease `held`.
    bool allows(std::uint64_t held, std::int64_t boundMicros) const {
        return held != 0 && number.load() == held && bootMicros() + boundMicros < until.load();
    }
};

}  // namespace varneld

// A clock whose sleeps advance time at once, so a 60-second time-out runs in microseconds.
// A yield (a sleep of 0) costs one virtual millisecond, so loops that only yield still see
// time pass.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.hpp"

namespace varnel::testing {

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::uint32_t start = 0) : now_(start) {}
    std::uint32_t ticks() override { return now_.load(); }
    void sleep(std::uint32_t milliseconds) override { now_ += milliseconds == 0 ? 1 : milliseconds; }
    void advance(std::uint32_t milliseconds) { now_ += milliseconds; }
    void advanceTo(std::uint32_t tick) {
        std::uint32_t current = now_.load();
        while (static_cast<std::int32_t>(tick - current) > 0 && !now_.compare_exchange_weak(current, tick)) {
        }
    }
    std::uint32_t now() const { return now_.load(); }

private:
    std::atomic<std::uint32_t> now_;
};

// Installs a virtual clock for the lifetime of the object.
class ScopedVirtualClock {
public:
    explicit ScopedVirtualClock(std::uint32_t start = 0) : clock_(start) { installClock(&clock_); }
    ~ScopedVirtualClock() { installClock(nullptr); }
    VirtualClock& operator*() { return clock_; }
    VirtualClock* operator->() { return &clock_; }

private:
    VirtualClock clock_;
};

}  // namespace varnel::testing

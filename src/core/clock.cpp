#include "core/clock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace varnel {
namespace {

class SystemClock final : public Clock {
public:
    std::uint32_t ticks() override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    void sleep(std::uint32_t milliseconds) override {
        if (milliseconds == 0) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        }
    }
};

SystemClock systemClock;
std::atomic<Clock*> current{&systemClock};

}  // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }

std::uint64_t monotonicMicroseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void installClock(Clock* replacement) {
    current.store(replacement ? replacement : &systemClock, std::memory_order_release);
}

}  // namespace varnel

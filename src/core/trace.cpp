// The public trace: the link observer that turns the receive engine's events into
// VarnelTraceRecords, with passwords and keys masked, for the application's handler.
//
// The handler and its userData are one pair in one of two slots. A trace enters the current
// slot (a count per slot) before it reads the pair; VarnelSetTrace writes the other slot, makes
// it current and waits until no thread is left in the old one, so a pair is never read while
// it is written and the old userData is free once VarnelSetTrace returns. Called from inside a
// handler it does not wait for handlers to return, which could wait for it in turn. While no
// handler is set and no capture runs the observer is not installed: a frame then costs the
// seam's one relaxed load. Captures (capture.cpp) get the same masked bytes and time stamp.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/capture.hpp"
#include "core/clock.hpp"
#include "core/connection.hpp"
#include "core/link_observer.hpp"
#include "varnel.h"

namespace varnel {
namespace {

constexpr std::uint8_t maskByte = 0x2A;
constexpr std::size_t crcLength = 2;
constexpr std::size_t statusLength = 4;  // Len, Adr, reCmd, Status before an answer's data

struct TraceTarget {
    VarnelTraceHandler handler = nullptr;
    void* userData = nullptr;
};

std::array<TraceTarget, 2> targets{};
std::array<std::atomic<int>, 2> users{};
std::atomic<int> currentTarget{0};
std::mutex settingTrace;  // one VarnelSetTrace at a time
// The holds of this thread, so that a handler setting the trace never waits for itself.
thread_local std::array<int, 2> ownHolds{};

// Holds the current slot for the duration of one record.
class TargetHold {
  public:
    TargetHold() {
        for (;;) {
            slot_ = currentTarget.load();
            users[slot_].fetch_add(1);
            if (currentTarget.load() == slot_) break;
            users[slot_].fetch_sub(1);  // swapped meanwhile: take the new one
        }
        ++ownHolds[slot_];
    }
    ~TargetHold() {
        --ownHolds[slot_];
        users[slot_].fetch_sub(1);
    }
    TargetHold(const TargetHold&) = delete;
    TargetHold& operator=(const TargetHold&) = delete;
    const TraceTarget& target() const { return targets[slot_]; }

  private:
    int slot_ = 0;
};

void waitUntilUnused(int slot) {
    while (users[slot].load() != ownHolds[slot]) std::this_thread::yield();
}

// Overwrites [from, to) of `bytes`, bounded by `end`; true when anything was overwritten.
bool maskRun(std::span<std::uint8_t> bytes, std::size_t from, std::size_t to, std::size_t end) {
    to = std::min(to, end);
    if (from >= to) return false;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(to), maskByte);
    return true;
}

bool isFrame(LinkEventKind kind) {
    return kind == LinkEventKind::FrameSent || kind == LinkEventKind::FrameReceived;
}

// Whether the awaited answer of the event's connection carries passwords or keys. The event is
// reported on the thread running the connection's call, so the flag is that call's own.
bool answerHoldsSecrets(const LinkEvent& event) {
    if (event.kind != LinkEventKind::FrameReceived && event.kind != LinkEventKind::BytesDropped) {
        return false;
    }
    const ReaderConnection* c = connectionAt(event.handle);
    return c != nullptr && c->answerHoldsSecrets;
}

// The masked copy of the event's bytes: marked runs, and for a secret-bearing answer its data
// (a received frame) or everything (bytes dropped from it). A frame keeps its CRC as sent.
bool maskInto(const LinkEvent& event, std::span<std::uint8_t> copy) {
    const std::size_t size = copy.size();
    const std::size_t end = isFrame(event.kind) && size >= crcLength ? size - crcLength : size;
    bool masked = false;
    for (const ByteRange& run : event.secrets) {
        masked |= maskRun(copy, run.offset, std::size_t{run.offset} + run.length, end);
    }
    if (answerHoldsSecrets(event)) {
        const std::size_t from = event.kind == LinkEventKind::FrameReceived ? statusLength : 0;
        masked |= maskRun(copy, from, end, end);
    }
    return masked;
}

void deliver(const TraceTarget& target, const LinkEvent& event, std::span<const std::uint8_t> bytes,
             bool masked, std::uint64_t timeMicroseconds) {
    VarnelTraceRecord record{};
    record.handle = event.handle;
    record.timeMicroseconds = timeMicroseconds;
    record.kind = static_cast<int>(event.kind);
    record.dropReason = static_cast<int>(event.reason);
    record.masked = masked ? 1 : 0;
    record.bytes = bytes.empty() ? nullptr : bytes.data();
    record.length = static_cast<unsigned int>(bytes.size());
    target.handler(&record, target.userData);
}

// The event to the handler and the captures, masked once for both.
void publish(const TraceTarget& target, const LinkEvent& event, std::span<const std::uint8_t> bytes,
             bool masked, bool capturing) {
    const std::uint64_t now = monotonicMicroseconds();
    if (capturing) captureLinkEvent(event, bytes, masked, now);
    if (target.handler != nullptr) deliver(target, event, bytes, masked, now);
}

void traceObserver(const LinkEvent& event) {
    const TargetHold hold;
    const TraceTarget target = hold.target();
    const bool capturing = capturesRunning();
    if (target.handler == nullptr && !capturing) return;
    const bool secrets = !event.secrets.empty() || answerHoldsSecrets(event);
    if (!secrets) {
        publish(target, event, event.bytes, false, capturing);
        return;
    }
    // Frames are at most 256 bytes; a longer drop is rare enough to allocate for.
    std::array<std::uint8_t, 512> local{};
    std::vector<std::uint8_t> large;
    std::span<std::uint8_t> copy(local.data(), std::min(event.bytes.size(), local.size()));
    if (event.bytes.size() > local.size()) {
        large.assign(event.bytes.begin(), event.bytes.end());
        copy = large;
    } else {
        std::copy(event.bytes.begin(), event.bytes.end(), copy.begin());
    }
    const bool masked = maskInto(event, copy);
    publish(target, event, copy, masked, capturing);
}

// With settingTrace held.
void storeObserver() {
    const bool wanted = targets[currentTarget.load()].handler != nullptr || capturesRunning();
    linkObserver.store(wanted ? &traceObserver : nullptr, std::memory_order_relaxed);
}

}  // namespace

void refreshLinkObserver() {
    const std::lock_guard<std::mutex> hold(settingTrace);
    storeObserver();
}

}  // namespace varnel

extern "C" {

VARNEL_API void VarnelSetTrace(VarnelTraceHandler handler, void* userData) {
    using namespace varnel;
    int old = 0;
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(settingTrace);
            old = currentTarget.load();
            const int next = 1 - old;
            // The slot to write may still hold traces that read it before the last swap.
            if (users[next].load() == ownHolds[next]) {
                targets[next] = {handler, handler ? userData : nullptr};
                currentTarget.store(next);
                storeObserver();
                break;
            }
        }
        std::this_thread::yield();
    }
    // Called from a handler, it cannot wait for handlers (its own, or another that waits too).
    if (ownHolds[0] + ownHolds[1] == 0) waitUntilUnused(old);
}

}  // extern "C"

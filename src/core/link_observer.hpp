// What the receive engine tells about a link: each frame that leaves, each frame that arrives,
// each candidate it drops and why, and the connection's life. Nothing listens until an observer
// is installed (the public trace does that); while none is, a report costs one relaxed load.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "varnel.h"

namespace varnel {

enum class LinkEventKind : int {
    FrameSent = VARNEL_TRACE_FRAME_SENT,
    FrameReceived = VARNEL_TRACE_FRAME_RECEIVED,
    BytesDropped = VARNEL_TRACE_BYTES_DROPPED,
    ConnectionOpened = VARNEL_TRACE_CONNECTION_OPENED,
    ConnectionClosed = VARNEL_TRACE_CONNECTION_CLOSED,
    ConnectionLost = VARNEL_TRACE_CONNECTION_LOST,
};

enum class DropReason : int {
    None = VARNEL_DROP_NONE,
    Crc = VARNEL_DROP_CRC,
    Noise = VARNEL_DROP_NOISE,
    WrongEcho = VARNEL_DROP_WRONG_ECHO,
    Overflow = VARNEL_DROP_OVERFLOW,
    Malformed = VARNEL_DROP_MALFORMED,
    Pending = VARNEL_DROP_PENDING,
};

// A run of bytes inside a frame that holds a password or key.
struct ByteRange {
    std::uint8_t offset = 0;
    std::uint8_t length = 0;
};

// The secret runs of the request being built in txFrame (the Request builder marks them), or
// of an answer that carries secrets. A frame has at most a few.
struct SecretMarks {
    std::array<ByteRange, 4> ranges{};
    std::uint8_t count = 0;
    // A run that does not fit marks everything after its start, so nothing secret escapes.
    void add(std::size_t offset, std::size_t length) {
        if (count < ranges.size()) {
            ranges[count++] = {static_cast<std::uint8_t>(offset),
                               static_cast<std::uint8_t>(length)};
        } else {
            ranges[ranges.size() - 1] = {static_cast<std::uint8_t>(offset), 255};
        }
    }
    void clear() { count = 0; }
    std::span<const ByteRange> view() const { return {ranges.data(), count}; }
};

struct LinkEvent {
    int handle = 0;
    LinkEventKind kind = LinkEventKind::FrameSent;
    DropReason reason = DropReason::None;
    std::span<const std::uint8_t> bytes;  // the frame or the dropped bytes, as on the wire
    std::span<const ByteRange> secrets;   // runs of `bytes` that must not be shown
};

using LinkObserver = void (*)(const LinkEvent& event);

// The process-wide observer; null while nobody listens.
inline std::atomic<LinkObserver> linkObserver{nullptr};

inline bool linkObserved() {
    return linkObserver.load(std::memory_order_relaxed) != nullptr;
}

inline void reportLinkEvent(const LinkEvent& event) {
    if (const LinkObserver observer = linkObserver.load(std::memory_order_relaxed)) observer(event);
}

// Per-connection counters the engine keeps from the first frame on. Read from any thread
// (GetLinkStatistics), written by the thread that runs the connection's call.
struct LinkCounters {
    std::atomic<std::uint64_t> framesSent{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> framesReceived{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> framesDroppedCrc{0};
    std::atomic<std::uint64_t> noiseBytesSkipped{0};
    std::atomic<std::uint64_t> receivesTimedOut{0};
    std::atomic<int> lastOsError{0};  // errno or GetLastError of the last transport failure
    std::atomic<bool> linkDead{false};
    // CRC-valid candidates the receive's rule refused: another command's or reader's, or a
    // structure (records, Status, refusal form) their command cannot have.
    std::atomic<std::uint64_t> framesRefused{0};
    std::atomic<std::uint64_t> bytesOverflowed{0};  // bytes a receive could not hold
    // What the connection's latest call that sent a frame dropped: candidates (CRC, refused,
    // overflow) and noise bytes. Reset by the first send of each call.
    std::atomic<std::uint64_t> callFramesDropped{0};
    std::atomic<std::uint64_t> callNoiseBytes{0};
    // Dropped candidates of the latest call that may have been frames of its answer (see
    // FrameStream::claim), reset with the two above.
    std::atomic<std::uint64_t> callFramesLost{0};
    // The fate of every byte the frame stream received (bytesReceived): taken in frames,
    // refused with candidates, still pending when a receive ended; with the noise, the CRC
    // drops (one byte each) and the overflow they add up to it.
    std::atomic<std::uint64_t> bytesTaken{0};
    std::atomic<std::uint64_t> bytesRefused{0};
    std::atomic<std::uint64_t> bytesPending{0};
    std::uint64_t callOfDrops = 0;  // the call those two belong to (the calling thread's)

    static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
        counter.fetch_add(by, std::memory_order_relaxed);
    }
};

}  // namespace varnel

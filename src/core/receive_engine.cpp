#include "core/receive_engine.hpp"

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "core/crc16.hpp"
#include "core/link_observer.hpp"

namespace varnel {
namespace {

constexpr std::uint8_t sweepMarker = 0xA0;
constexpr std::uint8_t refusalEcho = 0x00;
constexpr std::uint8_t broadcastAddress = 0xFF;
constexpr std::size_t shortestLen = 5;  // Len, Adr, reCmd, Status and the CRC: 6 bytes

constexpr std::uint32_t serialTcpFirstByteMs = 1500;
constexpr std::uint32_t serialTcpTotalMs = 2000;
constexpr std::uint32_t usbFirstByteMs = 1000;
constexpr std::uint32_t usbTotalMs = 3000;
constexpr std::uint32_t matchedWaitMs = 1000;
constexpr std::uint32_t emptyReadPauseMs = 10;
constexpr std::uint32_t passPauseMs = 1;

void report(ReaderConnection& c, LinkEventKind kind, DropReason reason,
            std::span<const std::uint8_t> bytes, std::span<const ByteRange> secrets = {}) {
    if (!linkObserved()) return;
    reportLinkEvent(LinkEvent{c.selfHandle, kind, reason, bytes, secrets});
}

void markLost(ReaderConnection& c, int osError) {
    if (osError != 0) c.counters.lastOsError.store(osError, std::memory_order_relaxed);
    if (!c.counters.linkDead.exchange(true, std::memory_order_relaxed)) {
        report(c, LinkEventKind::ConnectionLost, DropReason::None, {});
    }
}

// The engine's read: the dead-link rule, the transport's own read limit and the OS error.
ReadResult readLink(ReaderConnection& c, std::span<std::uint8_t> destination,
                    std::uint32_t waitMs) {
    if (linkLost(c)) return ReadResult::closed();
    if (!c.transport || !c.transport->handleValid()) return ReadResult::failed();
    const ReadResult result =
        c.transport->read(destination, std::min(waitMs, c.transport->readWaitLimitMs()));
    switch (result.kind) {
        case ReadResult::Kind::Closed:
            markLost(c, result.osError);
            break;
        case ReadResult::Kind::Failed:
            if (result.osError != 0) {
                c.counters.lastOsError.store(result.osError, std::memory_order_relaxed);
            }
            break;
        case ReadResult::Kind::Bytes:
        case ReadResult::Kind::Nothing:
            break;
    }
    return result;
}

// The acceptance rule of a frame whose CRC passed (or, for `headerOnly`, of a candidate's
// first three bytes). `front`: the candidate starts the pending bytes, so a rule whose first
// intact frame is the answer takes it. Candidates further on (behind bytes that did not form
// a frame) must also come from this reader: the Adr of the request or of the last answer.
bool ruleAccepts(const ReaderConnection& c, const FrameRule& rule,
                 std::span<const std::uint8_t> frame, bool front) {
    if (rule.marker) return true;
    if (front && rule.anyEcho) return rule.length < 0 || frame[0] == rule.length;
    const std::uint8_t echo = frame[2];
    const bool refusal = rule.zeroEchoAccepted && echo == refusalEcho;
    const bool echoed =
        echo == rule.command || (rule.alsoEcho >= 0 && echo == rule.alsoEcho) ||
        (rule.subCommandEcho >= 0 && frame.size() > 4 && frame[4] == rule.subCommandEcho) ||
        refusal;
    if (!echoed) return false;
    if (!refusal && rule.length >= 0 && frame[0] != rule.length) return false;
    if (!refusal && rule.addressed && frame[1] != c.lastAddress) return false;
    if (!front && frame[1] != c.lastAddress && frame[1] != c.txFrame[1] &&
        c.txFrame[1] != broadcastAddress) {
        return false;
    }
    return true;
}

// The pending bytes of one receive and what it has learned from them. A receive starts with
// nothing pending: what an earlier receive left is not resumed.
class FrameStream {
  public:
    FrameStream(ReaderConnection& c, const FrameRule& rule)
        : c_(c), rule_(rule), prefix_(rule.marker ? 1 : 0), window_(c.window) {}

    ~FrameStream() {
        flushNoise();
        // An answer with passwords leaves nothing of itself in the window.
        if (c_.answerHoldsSecrets) std::fill_n(window_.begin(), highWater_, std::uint8_t{0});
    }

    std::span<std::uint8_t> room(std::size_t readSize) {
        compact();
        std::span<std::uint8_t> free = window_.subspan(end_);
        return readSize != 0 && readSize < free.size() ? free.first(readSize) : free;
    }
    void received(std::size_t n) {
        end_ += n;
        highWater_ = std::max(highWater_, end_);
    }

    // What the last candidate this receive could not take was, if any.
    enum class Rejection { None, Corrupt, Foreign };
    Rejection lastRejection() const { return lastRejection_; }
    std::size_t framesTaken() const { return framesTaken_; }

    // Takes every frame the pending bytes hold; Done when the consumer is done.
    template <typename BeforeFrame>
    FrameConsumer::Step cut(FrameConsumer& consumer, BeforeFrame&& beforeFrame) {
        while (start_ < end_) {
            const std::size_t available = end_ - start_;
            const std::uint8_t* p = window_.data() + start_;
            if (prefix_ != 0 && p[0] != sweepMarker) {
                noise(1);
                continue;
            }
            if (available <= prefix_) break;
            const std::size_t length = p[prefix_];
            if (length < shortestLen) {
                noise(1);
                continue;
            }
            const std::size_t frameLength = length + 1;
            if (available < prefix_ + frameLength) {
                // A header this receive can never take costs its first byte now.
                if (available >= prefix_ + 3 && !headerFits(p + prefix_, available - prefix_)) {
                    noise(1);
                    continue;
                }
                // Not whole yet; it may also be noise in front of a frame that is.
                const std::size_t next = frameBehind();
                if (next == 0) break;
                noise(next);
                intactAt_ = start_;  // its CRC is known good: not run again at the front
                continue;
            }
            const std::span<const std::uint8_t> frame(p + prefix_, frameLength);
            if (start_ != intactAt_ && !frameIntact(frame)) {
                if (ruleAccepts(c_, rule_, frame.first(3), false) ||
                    ((rule_.anyEcho || rule_.singleAnswer) && frame[2] == rule_.command)) {
                    dropCorrupt(frame);
                } else {
                    noise(1);
                }
                continue;
            }
            if (!ruleAccepts(c_, rule_, frame, true)) {
                flushNoise();
                report(c_, LinkEventKind::BytesDropped, DropReason::WrongEcho, frame);
                start_ += prefix_ + frameLength;
                lastRejection_ = Rejection::Foreign;
                continue;
            }
            if (!beforeFrame()) return FrameConsumer::Step::More;
            flushNoise();
            accepted(frame);
            start_ += prefix_ + frameLength;
            if (consumer.take(frame) == FrameConsumer::Step::Done) return FrameConsumer::Step::Done;
        }
        return FrameConsumer::Step::More;
    }

  private:
    // Whether a frame starting with these three bytes could be taken by the rule at the front.
    bool headerFits(const std::uint8_t* header, std::size_t available) const {
        if (rule_.marker || rule_.singleAnswer) return true;
        if (rule_.anyEcho) return rule_.length < 0 || header[0] == rule_.length;
        // The sub-command echo sits in the first data byte: until it is in, any echo may fit.
        if (rule_.subCommandEcho >= 0 && available < 5) return true;
        return ruleAccepts(
            c_, rule_, std::span<const std::uint8_t>(header, std::min<std::size_t>(available, 5)),
            true);
    }

    // The first position behind the front where a whole intact frame of this receive starts
    // (0: none). Held to the strict rule, so the inside of a frame still arriving is not
    // mistaken for one.
    std::size_t frameBehind() const {
        for (std::size_t at = start_ + 1; at + prefix_ + shortestLen < end_; ++at) {
            const std::uint8_t* p = window_.data() + at;
            if (prefix_ != 0 && p[0] != sweepMarker) continue;
            const std::size_t frameLength = std::size_t{p[prefix_]} + 1;
            if (frameLength <= shortestLen || at + prefix_ + frameLength > end_) continue;
            const std::span<const std::uint8_t> frame(p + prefix_, frameLength);
            if (!ruleAccepts(c_, rule_, frame, false) || !frameIntact(frame)) continue;
            return at - start_;
        }
        return 0;
    }

    void noise(std::size_t n) {
        if (noiseLength_ == 0) noiseStart_ = start_;
        noiseLength_ += n;
        start_ += n;
        LinkCounters::bump(c_.counters.noiseBytesSkipped, n);
    }
    void flushNoise() {
        if (noiseLength_ == 0) return;
        report(c_, LinkEventKind::BytesDropped, DropReason::Noise,
               std::span<const std::uint8_t>(window_.data() + noiseStart_, noiseLength_));
        noiseLength_ = 0;
    }
    void dropCorrupt(std::span<const std::uint8_t> candidate) {
        flushNoise();
        lastRejection_ = Rejection::Corrupt;
        LinkCounters::bump(c_.counters.framesDroppedCrc);
        report(c_, LinkEventKind::BytesDropped, DropReason::Crc, candidate);
        start_ += 1;
    }
    void accepted(std::span<const std::uint8_t> frame) {
        ++framesTaken_;
        LinkCounters::bump(c_.counters.framesReceived);
        LinkCounters::bump(c_.counters.bytesReceived, frame.size());
        if (!linkObserved()) return;
        // The data part of an answer that carries passwords is not shown.
        const ByteRange data{4, static_cast<std::uint8_t>(frame.size() > 6 ? frame.size() - 6 : 0)};
        report(c_, LinkEventKind::FrameReceived, DropReason::None, frame,
               c_.answerHoldsSecrets ? std::span<const ByteRange>(&data, 1)
                                     : std::span<const ByteRange>());
    }
    // Less than one frame is held after a pass; moved to the front, it leaves the window for
    // the next read.
    void compact() {
        flushNoise();
        intactAt_ = SIZE_MAX;
        if (start_ == end_) {
            start_ = end_ = 0;
        } else if (start_ > 0) {
            std::memmove(window_.data(), window_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == window_.size()) {
            // Cannot happen with the reads the timings ask for; never written past, all the same.
            report(c_, LinkEventKind::BytesDropped, DropReason::Overflow, window_.first(1));
            noise(1);
            flushNoise();
            compact();
        }
    }

    ReaderConnection& c_;
    const FrameRule& rule_;
    const std::size_t prefix_;
    std::span<std::uint8_t, receiveWindowSize> window_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t highWater_ = 0;
    std::size_t noiseStart_ = 0;
    std::size_t intactAt_ = SIZE_MAX;  // where frameBehind found an intact frame
    std::size_t noiseLength_ = 0;
    Rejection lastRejection_ = Rejection::None;
    std::size_t framesTaken_ = 0;
};

// Milliseconds until `limit` has passed since `since` (0 when it has), for the read's wait.
std::uint32_t leftOf(std::uint32_t since, std::uint32_t limit, std::uint32_t now) {
    const std::uint32_t waited = elapsed(since, now);
    return waited >= limit ? 0 : limit - waited;
}

}  // namespace

FrameConsumer::Step AnswerFrame::take(std::span<const std::uint8_t> frame) {
    if (frame.size() > destination_.size()) return Step::More;
    std::copy(frame.begin(), frame.end(), destination_.begin());
    count_ = static_cast<std::int32_t>(frame.size());
    return Step::Done;
}

ReadResult readWaitingBytes(ReaderConnection& c, std::span<std::uint8_t> destination,
                            std::uint32_t waitMs) {
    return readLink(c, destination, waitMs);
}

int sendLinkFrame(ReaderConnection& c, std::span<const std::uint8_t> bytes, bool purge) {
    if (linkLost(c)) return CommError;
    const bool request = bytes.data() == c.txFrame.data();
    report(c, LinkEventKind::FrameSent, DropReason::None, bytes,
           request ? c.txSecrets.view() : std::span<const ByteRange>());
    const int result = c.transport->write(bytes, purge);
    if (result == ResultOk) {
        LinkCounters::bump(c.counters.framesSent);
        LinkCounters::bump(c.counters.bytesSent, bytes.size());
    }
    return result;
}

ReceiveEnd receiveFrames(ReaderConnection& c, const ReceiveTiming& timing, const FrameRule& rule,
                         FrameConsumer& consumer) {
    if (linkLost(c)) return ReceiveEnd::LinkLost;
    if (c.transportKind > UsbTransport || !c.transportUsable()) return ReceiveEnd::Unusable;
    const auto stopped = [&c] { return c.stopRequested.load(std::memory_order_relaxed) != 0; };
    const bool everyStep = timing.stop == StopRule::EveryStep;
    FrameStream stream(c, rule);
    const std::uint32_t begin = clock().ticks();
    c.waitStartTick = begin;
    std::uint32_t lastGood = begin;
    std::uint32_t lastByte = begin;
    bool anyByte = false;
    bool stopSeen = false;
    const auto beforeFrame = [&] {
        if (everyStep && stopped()) {
            stopSeen = true;
            return false;
        }
        return true;
    };

    for (;;) {
        if (everyStep && stopped()) return ReceiveEnd::Stopped;
        // The read waits no longer than the nearest limit of the receive.
        const std::uint32_t now = clock().ticks();
        std::uint32_t wait = UINT32_MAX;
        if (timing.firstByteMs != 0 && !anyByte) {
            wait = std::min(wait, leftOf(begin, timing.firstByteMs, now));
        }
        if (timing.totalMs != 0) wait = std::min(wait, leftOf(begin, timing.totalMs, now));
        if (timing.silenceMs != 0) wait = std::min(wait, leftOf(lastGood, timing.silenceMs, now));
        const bool settling =
            timing.settleMs != 0 && stream.lastRejection() != FrameStream::Rejection::None;
        if (settling) wait = std::min(wait, leftOf(lastByte, timing.settleMs, now));
        if (wait == UINT32_MAX) wait = 1000;

        const ReadResult read = readLink(c, stream.room(timing.readSize), wait);
        switch (read.kind) {
            case ReadResult::Kind::Closed:
                return ReceiveEnd::LinkLost;
            case ReadResult::Kind::Failed:
                // A transport closed under the receive ends it, on every kind of link.
                if (timing.readFailureEnds || !c.transportUsable()) return ReceiveEnd::ReadFailed;
                break;
            case ReadResult::Kind::Bytes:
                stream.received(read.count);
                anyByte = true;
                lastByte = clock().ticks();
                break;
            case ReadResult::Kind::Nothing:
                if (timing.emptyReadPauseMs != 0) clock().sleep(timing.emptyReadPauseMs);
                break;
        }

        const std::size_t takenBefore = stream.framesTaken();
        if (stream.cut(consumer, beforeFrame) == FrameConsumer::Step::Done) {
            return ReceiveEnd::Done;
        }
        if (stopSeen) return ReceiveEnd::Stopped;
        if (stream.framesTaken() != takenBefore) lastGood = c.waitStartTick = clock().ticks();
        if (consumer.passEnded() == FrameConsumer::Step::Done) return ReceiveEnd::Done;

        if (timing.passPauseMs != noPassPause &&
            (read.kind != ReadResult::Kind::Bytes || timing.pauseAfterBytes)) {
            clock().sleep(timing.passPauseMs);
        }
        const std::uint32_t after = clock().ticks();
        c.waitNowTick = after;
        const bool timedOut =
            (timing.firstByteMs != 0 && !anyByte && elapsed(begin, after) > timing.firstByteMs) ||
            (timing.totalMs != 0 && elapsed(begin, after) > timing.totalMs) ||
            (timing.silenceMs != 0 && elapsed(lastGood, after) > timing.silenceMs);
        if (timing.settleMs != 0 && stream.lastRejection() != FrameStream::Rejection::None &&
            (timedOut || elapsed(lastByte, after) > timing.settleMs)) {
            return stream.lastRejection() == FrameStream::Rejection::Corrupt
                       ? ReceiveEnd::Corrupt
                       : ReceiveEnd::Mismatched;
        }
        if (timedOut) {
            LinkCounters::bump(c.counters.receivesTimedOut);
            return ReceiveEnd::TimedOut;
        }
        if (timing.stop == StopRule::EndOfPass && stopped()) return ReceiveEnd::Stopped;
    }
}

int receiveFailure(ReceiveEnd end) {
    switch (end) {
        case ReceiveEnd::Corrupt:
            return CrcError;
        case ReceiveEnd::Mismatched:
            return ResponseMismatch;
        case ReceiveEnd::Unusable:
            return InvalidHandle;
        case ReceiveEnd::Done:
        case ReceiveEnd::TimedOut:
        case ReceiveEnd::LinkLost:
        case ReceiveEnd::ReadFailed:
        case ReceiveEnd::Stopped:
            break;
    }
    return CommError;
}

std::size_t linkReadSize(std::uint32_t transportKind) {
    switch (transportKind) {
        case SerialTransport:
            return 256;
        case TcpTransport:
            return 2048;
        default:
            return 0;
    }
}

ReceiveTiming singleAnswerTiming(const ReaderConnection& c) {
    if (c.transportKind == UsbTransport) {
        return {.firstByteMs = usbFirstByteMs,
                .totalMs = usbTotalMs,
                .readFailureEnds = false,
                .settleMs = answerSettleMs};
    }
    return {.firstByteMs = serialTcpFirstByteMs,
            .totalMs = serialTcpTotalMs,
            .passPauseMs = passPauseMs,
            .pauseAfterBytes = c.transportKind != SerialTransport,
            .emptyReadPauseMs = emptyReadPauseMs,
            .readSize = linkReadSize(c.transportKind),
            .settleMs = answerSettleMs};
}

ReceiveTiming matchedAnswerTiming(const ReaderConnection& c) {
    if (c.transportKind == UsbTransport) {
        // The wait bound follows scanTime while an inventory is awaited; a second of silence
        // before the first byte ends the wait earlier.
        const std::uint32_t bound = c.awaitingInventory.load(std::memory_order_relaxed)
                                        ? static_cast<std::uint32_t>(c.scanTime) * 100
                                        : matchedWaitMs;
        return {.firstByteMs = matchedWaitMs,
                .totalMs = bound + matchedWaitMs,
                .readFailureEnds = false};
    }
    return {.totalMs = matchedWaitMs,
            .passPauseMs = passPauseMs,
            .pauseAfterBytes = c.transportKind != SerialTransport,
            .emptyReadPauseMs = emptyReadPauseMs,
            .readSize = linkReadSize(c.transportKind)};
}

}  // namespace varnel

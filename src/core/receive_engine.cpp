#include "core/receive_engine.hpp"

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "core/command_table.hpp"
#include "core/crc16.hpp"
#include "core/link_observer.hpp"

namespace varnel {
namespace {

constexpr std::uint8_t sweepMarker = 0xA0;
constexpr std::uint8_t refusalEcho = 0x00;
constexpr std::uint8_t errorEcho = 0xEE;
constexpr StatusSet refusalStatuses{VARNEL_STATUS_LENGTH_ERROR, VARNEL_STATUS_UNKNOWN_COMMAND,
                                    VARNEL_STATUS_PARAMETER_ERROR};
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

// The Adr of this reader: the last answer's, or the request's.
bool fromReader(const ReaderConnection& c, std::uint8_t adr) {
    return adr == c.lastAddress || adr == c.txFrame[1];
}

// The pending bytes of one receive and what it has learned from them. A receive starts with
// nothing pending: what an earlier receive left is not resumed.
//
// Resynchronisation. The stream is judged from its front, one candidate at a time:
// - a byte that cannot start a frame of this receive (Len under 5, a header no frame of the rule
//   has) is noise and costs itself;
// - a candidate whose header fits and whose end has not arrived is waited for: its inside is
//   never searched for frames, so the record data of a frame still arriving cannot pose as one.
//   Only when the link has been quiet under it for the timing's stallMs is it refused by one
//   byte, and counted;
// - a whole candidate whose CRC fails costs one byte;
// - an intact candidate that the rule refuses (another command or reader, a structure its
//   command cannot have, a refusal look-alike) costs one byte as well, unless it is skipped
//   whole: only when no frame the rule could take starts inside it and what follows it frames
//   too (or nothing follows and the link is quiet).
// So a frame the rule takes is lost neither inside nor behind a refused candidate: every start
// position in front of it is either judged as a candidate itself or lies inside a candidate
// skipped whole, and a candidate is skipped whole only once every frame the rule could take
// that starts inside it has been ruled out.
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
    // The front candidate waits for bytes still to come.
    bool waiting() const { return waiting_; }

    // Takes every frame the pending bytes hold; Done when the consumer is done. `quiet`: the
    // link has been quiet under a waiting candidate for the timing's stallMs.
    template <typename BeforeFrame>
    FrameConsumer::Step cut(FrameConsumer& consumer, BeforeFrame&& beforeFrame, bool quiet) {
        waiting_ = false;
        while (start_ < end_) {
            const std::uint8_t* p = window_.data() + start_;
            if (prefix_ != 0 && p[0] != sweepMarker) {
                noise(1);
                continue;
            }
            const std::size_t have = end_ - start_ - prefix_;
            if (have == 0) {
                if (!wait(quiet)) break;
                continue;
            }
            const std::uint8_t* head = p + prefix_;
            const std::size_t length = head[0];
            if (length < shortestLen) {
                noise(1);
                continue;
            }
            const std::size_t frameLength = length + 1;
            if (have < frameLength) {
                // Still arriving: waited for when it may be a frame of the rule.
                if (have >= 3 && !headerFits(head, have)) {
                    noise(1);
                    continue;
                }
                if (!wait(quiet)) break;
                continue;
            }
            const std::span<const std::uint8_t> frame(head, frameLength);
            const std::size_t frameEnd = start_ + prefix_ + frameLength;
            if (!judged_) {
                if (!frameIntact(frame)) {
                    if (echoFits(frame)) {
                        dropCorrupt(frame);
                    } else {
                        noise(1);
                    }
                    continue;
                }
                if (!frameAccepted(frame)) {
                    refuse(frame, headerFits(head, have, true) ? DropReason::Malformed
                                                               : DropReason::WrongEcho);
                    judged_ = true;
                }
            }
            if (judged_) {
                const Resume resume = afterRefusal(frameEnd, quiet);
                if (resume == Resume::Wait) {
                    waiting_ = true;
                    break;
                }
                judged_ = false;
                start_ = resume == Resume::Skip ? frameEnd : start_ + 1;
                continue;
            }
            if (!beforeFrame()) return FrameConsumer::Step::More;
            flushNoise();
            accepted(frame);
            const std::size_t frameStart = start_;
            start_ = frameEnd;
            const FrameConsumer::Step step = consumer.take(frame);
            if (step == FrameConsumer::Step::Done) return step;
            if (step == FrameConsumer::Step::Refused) {
                countRefused();
                report(c_, LinkEventKind::BytesDropped, DropReason::WrongEcho, frame);
                start_ = frameStart + 1;
            }
        }
        return FrameConsumer::Step::More;
    }

  private:
    enum class Resume { Skip, OneByte, Wait };

    // A candidate still arriving is waited for; under a quiet link it is refused (and counted)
    // by its first byte.
    bool wait(bool quiet) {
        if (!quiet) {
            waiting_ = true;
            return false;
        }
        countRefused();
        noise(1);
        return true;
    }

    bool echoes(const std::uint8_t* head, std::size_t available) const {
        const std::uint8_t echo = head[2];
        return echo == rule_.command || (rule_.alsoEcho >= 0 && echo == rule_.alsoEcho) ||
               (rule_.subCommandEcho >= 0 && available > 4 && head[4] == rule_.subCommandEcho);
    }

    // Whether a frame starting with these bytes (Len at least 5, three or more of them) could
    // be taken by the rule; `whole`: the candidate's bytes are all there.
    bool headerFits(const std::uint8_t* head, std::size_t available, bool whole = false) const {
        const std::uint8_t echo = head[2];
        if (rule_.marker) return echo == rule_.command || echo == errorEcho;
        if (rule_.anyEcho || rule_.singleAnswer) {
            // A single answer of another command is judged whole (a mismatch, or with anyEcho
            // the answer); one still arriving is waited for when it echoes the command or
            // comes from this reader.
            const bool awaited = whole || echoes(head, available) || fromReader(c_, head[1]);
            if (!rule_.anyEcho) return awaited;
            return (rule_.length < 0 || head[0] == rule_.length) &&
                   (!rule_.singleAnswer || awaited);
        }
        if (rule_.refusalAccepted && echo == refusalEcho) return head[0] == shortestLen;
        // The sub-command echo sits in the first data byte: until it is in, any echo may fit.
        if (rule_.subCommandEcho >= 0 && available < 5) return true;
        if (!echoes(head, available)) return false;
        if (rule_.length >= 0 && head[0] != rule_.length) return false;
        return !rule_.addressed || head[1] == c_.lastAddress;
    }

    // The acceptance rule of an intact frame: the header's, the refusal's exact form, and the
    // structure the command's frames have.
    bool frameAccepted(std::span<const std::uint8_t> frame) const {
        if (!headerFits(frame.data(), frame.size(), true)) return false;
        const std::uint8_t echo = frame[2];
        if (rule_.marker) return echo == errorEcho || !rule_.wellFormed || rule_.wellFormed(frame);
        if (rule_.anyEcho) return true;
        if (rule_.refusalAccepted && echo == refusalEcho) return refusalFrame(frame);
        if (!echoes(frame.data(), frame.size())) return false;
        return !rule_.wellFormed || rule_.wellFormed(frame);
    }

    // A damaged candidate that echoes what the rule takes counts as a frame lost to its CRC;
    // any other costs a noise byte.
    bool echoFits(std::span<const std::uint8_t> frame) const {
        if (rule_.marker) return true;
        if (rule_.refusalAccepted && frame[2] == refusalEcho && frame[0] == shortestLen)
            return true;
        return echoes(frame.data(), frame.size());
    }

    // Where the stream goes on after the refused candidate at the front, which ends at `end`.
    Resume afterRefusal(std::size_t end, bool quiet) const {
        // A whole frame the rule takes that starts inside it: go on by one byte to reach it.
        // (One that is not whole yet runs on into what follows, which decides below.)
        for (std::size_t at = start_ + 1; at < end; ++at) {
            const std::uint8_t* p = window_.data() + at;
            if (prefix_ != 0 && p[0] != sweepMarker) continue;
            const std::size_t have = end_ - at - prefix_;
            if (have < shortestLen + 1) continue;
            const std::uint8_t* head = p + prefix_;
            const std::size_t length = head[0];
            if (length < shortestLen || have < length + 1 || !headerFits(head, have, true)) {
                continue;
            }
            const std::span<const std::uint8_t> inner(head, length + 1);
            if (frameIntact(inner) && frameAccepted(inner)) return Resume::OneByte;
        }
        // Nothing it could hide: skipped whole when what follows frames too.
        if (end == end_) return quiet ? Resume::Skip : Resume::Wait;
        const std::uint8_t* next = window_.data() + end;
        if (prefix_ != 0 && next[0] != sweepMarker) return Resume::OneByte;
        const std::size_t have = end_ - end - prefix_;
        if (have == 0) return quiet ? Resume::OneByte : Resume::Wait;
        const std::size_t length = next[prefix_];
        if (length < shortestLen) return Resume::OneByte;
        if (have < length + 1) return quiet ? Resume::OneByte : Resume::Wait;
        return frameIntact(std::span<const std::uint8_t>(next + prefix_, length + 1))
                   ? Resume::Skip
                   : Resume::OneByte;
    }

    void noise(std::size_t n) {
        if (noiseLength_ == 0) noiseStart_ = start_;
        noiseLength_ += n;
        start_ += n;
        LinkCounters::bump(c_.counters.noiseBytesSkipped, n);
        LinkCounters::bump(c_.counters.callNoiseBytes, n);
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
        LinkCounters::bump(c_.counters.callFramesDropped);
        report(c_, LinkEventKind::BytesDropped, DropReason::Crc, candidate);
        start_ += 1;
    }
    void countRefused() {
        LinkCounters::bump(c_.counters.framesRefused);
        LinkCounters::bump(c_.counters.callFramesDropped);
    }
    void refuse(std::span<const std::uint8_t> candidate, DropReason reason) {
        flushNoise();
        lastRejection_ = Rejection::Foreign;
        countRefused();
        report(c_, LinkEventKind::BytesDropped, reason, candidate);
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
            LinkCounters::bump(c_.counters.bytesOverflowed);
            LinkCounters::bump(c_.counters.callFramesDropped);
            judged_ = false;
            start_ = 1;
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
    std::size_t noiseLength_ = 0;
    bool judged_ = false;  // the front candidate was refused; what follows it is awaited
    bool waiting_ = false;
    Rejection lastRejection_ = Rejection::None;
    std::size_t framesTaken_ = 0;
};

// Milliseconds until `limit` has passed since `since` (0 when it has), for the read's wait.
std::uint32_t leftOf(std::uint32_t since, std::uint32_t limit, std::uint32_t now) {
    const std::uint32_t waited = elapsed(since, now);
    return waited >= limit ? 0 : limit - waited;
}

}  // namespace

bool refusalFrame(std::span<const std::uint8_t> frame) {
    return frame.size() == shortestLen + 1 && frame[2] == refusalEcho &&
           refusalStatuses.contains(frame[3]);
}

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
    // The first frame a call sends starts that call's count of drops.
    const std::uint64_t call = c.callsStarted.load(std::memory_order_relaxed);
    if (c.counters.callOfDrops != call) {
        c.counters.callOfDrops = call;
        c.counters.callFramesDropped.store(0, std::memory_order_relaxed);
        c.counters.callNoiseBytes.store(0, std::memory_order_relaxed);
    }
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
        if (stream.waiting()) wait = std::min(wait, leftOf(lastByte, timing.stallMs, now));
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
        const bool quiet = read.kind != ReadResult::Kind::Bytes && stream.waiting() &&
                           elapsed(lastByte, clock().ticks()) >= timing.stallMs;
        if (stream.cut(consumer, beforeFrame, quiet) == FrameConsumer::Step::Done) {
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

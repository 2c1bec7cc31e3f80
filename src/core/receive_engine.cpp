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

// How long the line has been quiet under the front candidate, as the loop saw it before a cut.
struct Quiet {
    bool settled = false;   // answerSettleMs
    bool behind = false;    // quietBehindFrameMs
    bool stalled = false;   // the timing's stallMs: give the candidate up
    bool expiring = false;  // a limit of the receive has come
};

// The pending bytes of one receive and what it has learned from them. A receive starts with
// nothing pending: what an earlier receive left is not resumed.
//
// Resynchronisation. The stream is judged from its front, one candidate at a time:
// - a byte that cannot start a frame of this receive (Len under 5, a header no frame of the rule
//   has) is noise and costs itself;
// - a candidate whose header fits and whose end has not arrived is waited for: while bytes keep
//   coming its inside is never searched for frames, so the record data of a frame still
//   arriving cannot pose as one. It is given up by one byte, and counted, when an intact frame
//   that would end the receive lies inside it (at once when the candidate could only be
//   another command's answer, else once the line has settled under it), or when the line has
//   stalled under it;
// - a whole candidate whose CRC fails costs one byte;
// - an intact candidate that the rule refuses (another command or reader, a structure its
//   command cannot have, a refusal look-alike) costs one byte as well, unless it is skipped
//   whole: only when no frame the rule could take starts inside it and what follows it frames
//   too (or nothing follows and the line has settled).
// So a frame the rule takes is lost neither inside nor behind a refused candidate: every start
// position in front of it is either judged as a candidate itself or lies inside a candidate
// skipped whole, and a candidate is skipped whole only once every frame the rule could take
// that starts inside it has been ruled out. A candidate given up for the frame inside it
// costs one byte too, so the stream reaches that frame.
//
// Every byte leaves the front once, counted by how: taken in a frame, noise, a CRC drop (one
// byte each), refused, overflowed, or still pending when the receive ends.
class FrameStream {
  public:
    FrameStream(ReaderConnection& c, const FrameRule& rule)
        : c_(c),
          rule_(rule),
          prefix_(rule.marker ? 1 : 0),
          oneAnswer_(rule.singleAnswer || rule.anyEcho || rule.length >= 0),
          window_(c.window) {}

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
        LinkCounters::bump(c_.counters.bytesReceived, n);
    }

    // What the last candidate this receive could not take was, if any.
    enum class Rejection { None, Corrupt, Foreign };
    Rejection lastRejection() const { return lastRejection_; }
    std::size_t framesTaken() const { return framesTaken_; }
    // The front candidate waits for bytes still to come.
    bool waiting() const { return waiting_; }
    // ... and may be the awaited answer itself (not only another command's).
    bool waitingForAnswer() const { return waiting_ && waitingForAnswer_; }

    // The receive ends: what is still held is counted and shown, and what the call may have
    // lost is told. A receive that got its one answer lost nothing it needed.
    void close(bool done) {
        flushNoise();
        const std::size_t pending = end_ - start_;
        if (pending != 0) {
            LinkCounters::bump(c_.counters.bytesPending, pending);
            report(c_, LinkEventKind::BytesDropped, DropReason::Pending,
                   std::span<const std::uint8_t>(window_.data() + start_, pending));
        }
        const std::uint64_t lost = done && oneAnswer_ ? 0 : lost_ + claims_.size;
        claims_.size = 0;
        if (lost != 0) LinkCounters::bump(c_.counters.callFramesLost, lost);
    }

    // Takes every frame the pending bytes hold; Done when the consumer is done.
    template <typename BeforeFrame>
    FrameConsumer::Step cut(FrameConsumer& consumer, BeforeFrame&& beforeFrame, Quiet quiet) {
        waiting_ = false;
        waitingForAnswer_ = false;
        while (start_ < end_) {
            const std::uint8_t* p = window_.data() + start_;
            if (prefix_ != 0 && p[0] != sweepMarker) {
                noise(1);
                continue;
            }
            const std::size_t have = end_ - start_ - prefix_;
            if (have == 0) {
                if (!await(consumer, quiet, true)) break;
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
                if (!await(consumer, quiet, couldBeAnswer(head, have))) break;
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
                    refuse(frame, refusalReason(frame));
                    judged_ = true;
                }
            }
            if (judged_) {
                const Resume resume = afterRefusal(frameEnd, quiet.settled);
                if (resume == Resume::Wait) {
                    waiting_ = true;
                    break;
                }
                judged_ = false;
                drop(resume == Resume::Skip ? frameEnd - start_ : 1, c_.counters.bytesRefused);
                continue;
            }
            if (!beforeFrame()) return FrameConsumer::Step::More;
            flushNoise();
            reportAccepted(frame);
            const FrameConsumer::Step step = consumer.take(frame);
            if (step == FrameConsumer::Step::Refused) {
                countRefused();
                report(c_, LinkEventKind::BytesDropped, DropReason::WrongEcho, frame);
                drop(1, c_.counters.bytesRefused);
                continue;
            }
            taken(frameEnd);
            if (step == FrameConsumer::Step::Done) return step;
        }
        return FrameConsumer::Step::More;
    }

  private:
    enum class Resume { Skip, OneByte, Wait };

    // A candidate still arriving is waited for unless it cannot be what it claims (see
    // quietBehindFrameMs) or the line has stalled under it. True when it was given up by its
    // first byte.
    bool await(const FrameConsumer& consumer, Quiet quiet, bool answer) {
        const std::span<const std::uint8_t> arrived(window_.data() + start_ + prefix_,
                                                    end_ - start_ - prefix_);
        const Arriving reads =
            arrived.empty() || !rule_.arriving ? Arriving::Undecided : rule_.arriving(arrived);
        const bool suspect =
            !answer || quiet.expiring || (quiet.settled && reads == Arriving::ReadsNot);
        const bool behind = quiet.behind && reads == Arriving::Undecided;
        if ((suspect || behind) && endingFrameInside(consumer) &&
            (suspect || insideEndsAt_ == base_ + end_)) {
            // One that could only be another command's answer was never a candidate of ours.
            if (answer) {
                giveUp();
            } else {
                noise(1);
            }
            return true;
        }
        if (quiet.stalled) {
            giveUp();
            return true;
        }
        waiting_ = true;
        waitingForAnswer_ = answer || (oneAnswer_ && answerArrivingInside());
        return false;
    }
    void giveUp() {
        flushNoise();
        countRefused();
        const std::size_t lengthAt = start_ + prefix_;
        claim(lengthAt < end_ ? window_[lengthAt] + 1u + prefix_ : 1);
        report(c_, LinkEventKind::BytesDropped, DropReason::Malformed,
               std::span<const std::uint8_t>(window_.data() + start_, end_ - start_));
        drop(1, c_.counters.bytesRefused);
    }

    // Whether an intact frame the rule takes and the consumer would end with starts inside the
    // front candidate. What was found holds while the pending bytes stay the same.
    bool endingFrameInside(const FrameConsumer& consumer) {
        const std::uint64_t front = base_ + start_;
        if (insideEnd_ == base_ + end_ && (insideAt_ == noFrame || insideAt_ > front)) {
            return insideAt_ != noFrame;
        }
        insideEnd_ = base_ + end_;
        insideAt_ = noFrame;
        for (std::size_t at = start_ + 1; end_ - at > prefix_ + shortestLen; ++at) {
            const std::uint8_t* p = window_.data() + at;
            const std::size_t have = end_ - at - prefix_;
            if (prefix_ != 0 && p[0] != sweepMarker) continue;
            const std::uint8_t* head = p + prefix_;
            const std::size_t length = head[0];
            if (length < shortestLen || have < length + 1 || !headerFits(head, have, true)) {
                continue;
            }
            const std::span<const std::uint8_t> inner(head, length + 1);
            if (frameIntact(inner) && frameAccepted(inner) && consumer.ends(inner)) {
                insideAt_ = base_ + at;
                insideEndsAt_ = insideAt_ + prefix_ + length + 1;
                return true;
            }
        }
        return false;
    }

    bool echoes(const std::uint8_t* head, std::size_t available) const {
        const std::uint8_t echo = head[2];
        return echo == rule_.command || (rule_.alsoEcho >= 0 && echo == rule_.alsoEcho) ||
               (rule_.subCommandEcho >= 0 && available > 4 && head[4] == rule_.subCommandEcho);
    }

    // Whether a candidate still arriving may be the awaited answer rather than only another
    // command's: a single answer echoes the command. Every other candidate whose header fits
    // may be a frame of the receive.
    bool couldBeAnswer(const std::uint8_t* head, std::size_t available) const {
        if (!rule_.singleAnswer || rule_.anyEcho || available < 3) return true;
        return (rule_.length < 0 || head[0] == rule_.length) && echoes(head, available);
    }
    // Whether a candidate that may be the answer is still arriving inside the front one (which
    // itself could only be another command's): the settle rule must wait for it too.
    // A head of two bytes is the answer's when its Adr is this reader's; a lone last byte,
    // which the tail of any damaged answer holds, is not taken for one.
    bool answerArrivingInside() const {
        for (std::size_t at = start_ + 1; end_ - at >= 2; ++at) {
            const std::uint8_t* head = window_.data() + at;
            const std::size_t have = end_ - at;
            if (head[0] < shortestLen || have >= std::size_t{head[0]} + 1) continue;
            if (have == 2 ? fromReader(head[1]) : couldBeAnswer(head, have)) return true;
        }
        return false;
    }
    // The Adr of this reader: the last answer's, or the request's.
    bool fromReader(std::uint8_t adr) const {
        return adr == c_.lastAddress || adr == c_.txFrame[1];
    }

    // Whether a frame starting with these bytes (Len at least 5, three or more of them) could
    // be taken by the rule; `whole`: the candidate's bytes are all there.
    bool headerFits(const std::uint8_t* head, std::size_t available, bool whole = false) const {
        const std::uint8_t echo = head[2];
        if (rule_.marker) return echo == rule_.command || echo == errorEcho;
        // A single answer is judged whole, whatever its header: another command's answer, or
        // one of another length than the rule fixes, is a mismatch, so one still arriving is
        // waited for whatever it holds.
        if (rule_.anyEcho || rule_.singleAnswer) {
            return !whole || rule_.length < 0 || head[0] == rule_.length;
        }
        if (rule_.refusalAccepted && echo == refusalEcho) return head[0] == shortestLen;
        // The sub-command echo sits in the first data byte: until it is in, any echo may fit.
        if (rule_.subCommandEcho >= 0 && available < 5 && !whole) return true;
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
    DropReason refusalReason(std::span<const std::uint8_t> frame) const {
        const bool ours = rule_.singleAnswer ? echoes(frame.data(), frame.size())
                                             : headerFits(frame.data(), frame.size(), true);
        return ours ? DropReason::Malformed : DropReason::WrongEcho;
    }

    // A damaged candidate that echoes what the rule takes counts as a frame lost to its CRC;
    // any other costs a noise byte.
    bool echoFits(std::span<const std::uint8_t> frame) const {
        if (rule_.marker) return true;
        // A refusal look-alike counts only with a Status the reader refuses with.
        if (rule_.refusalAccepted && frame[2] == refusalEcho && frame[0] == shortestLen)
            return refusalStatuses.contains(frame[3]);
        return echoes(frame.data(), frame.size());
    }

    // Where the stream goes on after the refused candidate at the front, which ends at `end`.
    Resume afterRefusal(std::size_t end, bool settled) const {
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
        if (end == end_) return settled ? Resume::Skip : Resume::Wait;
        const std::uint8_t* next = window_.data() + end;
        if (prefix_ != 0 && next[0] != sweepMarker) return Resume::OneByte;
        const std::size_t have = end_ - end - prefix_;
        if (have == 0) return settled ? Resume::OneByte : Resume::Wait;
        const std::size_t length = next[prefix_];
        if (length < shortestLen) return Resume::OneByte;
        if (have < length + 1) return settled ? Resume::OneByte : Resume::Wait;
        return frameIntact(std::span<const std::uint8_t>(next + prefix_, length + 1))
                   ? Resume::Skip
                   : Resume::OneByte;
    }

    // Moves the front past `n` bytes, counted in `counter`.
    void drop(std::size_t n, std::atomic<std::uint64_t>& counter) {
        LinkCounters::bump(counter, n);
        start_ += n;
    }
    void noise(std::size_t n) {
        if (noiseLength_ == 0) noiseStart_ = start_;
        noiseLength_ += n;
        LinkCounters::bump(c_.counters.callNoiseBytes, n);
        drop(n, c_.counters.noiseBytesSkipped);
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
        LinkCounters::bump(c_.counters.callFramesDropped);
        // A frame of the receive lost to its CRC has the receive's whole header.
        if (headerFits(candidate.data(), candidate.size(), true)) claim(candidate.size() + prefix_);
        report(c_, LinkEventKind::BytesDropped, DropReason::Crc, candidate);
        drop(1, c_.counters.framesDroppedCrc);
    }
    void countRefused() {
        LinkCounters::bump(c_.counters.framesRefused);
        LinkCounters::bump(c_.counters.callFramesDropped);
    }
    void refuse(std::span<const std::uint8_t> candidate, DropReason reason) {
        flushNoise();
        lastRejection_ = Rejection::Foreign;
        countRefused();
        if (reason == DropReason::Malformed) claim(candidate.size() + prefix_);
        report(c_, LinkEventKind::BytesDropped, reason, candidate);
    }
    void reportAccepted(std::span<const std::uint8_t> frame) {
        if (!linkObserved()) return;
        // The data part of an answer that carries passwords is not shown.
        const ByteRange data{4, static_cast<std::uint8_t>(frame.size() > 6 ? frame.size() - 6 : 0)};
        report(c_, LinkEventKind::FrameReceived, DropReason::None, frame,
               c_.answerHoldsSecrets ? std::span<const ByteRange>(&data, 1)
                                     : std::span<const ByteRange>());
    }
    void taken(std::size_t frameEnd) {
        ++framesTaken_;
        LinkCounters::bump(c_.counters.framesReceived);
        resolveClaims(base_ + start_, true);
        drop(frameEnd - start_, c_.counters.bytesTaken);
    }

    // Dropped candidates with a header of this receive's frames: each may have been a frame of
    // the answer, lost, unless a frame taken later starts inside the length it claimed (then
    // it was a false start in front of that frame). Only those whose claim still reaches the
    // front are held; the others are lost for sure.
    struct Claims {
        std::array<std::uint64_t, 256> ends{};
        std::size_t size = 0;
    };
    void claim(std::size_t length) {
        const std::uint64_t front = base_ + start_;
        // Claims start at distinct bytes and reach the front: at most 255 once pruned.
        if (claims_.size == claims_.ends.size()) resolveClaims(front, false);
        claims_.ends[claims_.size++] = front + length - 1;
    }
    // Claims that end before `at` are lost; with `taking` (a frame taken at `at`) every other
    // one reached into that frame and is settled too.
    void resolveClaims(std::uint64_t at, bool taking) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < claims_.size; ++i) {
            if (claims_.ends[i] < at) {
                ++lost_;
            } else if (!taking) {
                claims_.ends[kept++] = claims_.ends[i];
            }
        }
        claims_.size = kept;
    }

    // Less than one frame is held after a pass; moved to the front, it leaves the window for
    // the next read.
    void compact() {
        flushNoise();
        base_ += start_;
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
            LinkCounters::bump(c_.counters.callFramesDropped);
            ++lost_;
            judged_ = false;
            drop(1, c_.counters.bytesOverflowed);
            compact();
        }
    }

    static constexpr std::uint64_t noFrame = UINT64_MAX;

    ReaderConnection& c_;
    const FrameRule& rule_;
    const std::size_t prefix_;
    const bool oneAnswer_;  // one frame is awaited: the receive ends with it
    std::span<std::uint8_t, receiveWindowSize> window_;
    std::uint64_t base_ = 0;  // bytes of the stream before window_[0]
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t highWater_ = 0;
    std::size_t noiseStart_ = 0;
    std::size_t noiseLength_ = 0;
    bool judged_ = false;  // the front candidate was refused; what follows it is awaited
    bool waiting_ = false;
    bool waitingForAnswer_ = false;
    Rejection lastRejection_ = Rejection::None;
    std::size_t framesTaken_ = 0;
    std::uint64_t insideEnd_ = noFrame;     // the stream's end when the inside was last looked at
    std::uint64_t insideAt_ = noFrame;      // where an ending frame was found then
    std::uint64_t insideEndsAt_ = noFrame;  // and where it ends
    Claims claims_;
    std::uint64_t lost_ = 0;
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
        c.counters.callFramesLost.store(0, std::memory_order_relaxed);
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

namespace {

ReceiveEnd receiveLoop(ReaderConnection& c, const ReceiveTiming& timing, FrameStream& stream,
                       FrameConsumer& consumer) {
    const auto stopped = [&c] { return c.stopRequested.load(std::memory_order_relaxed) != 0; };
    const bool everyStep = timing.stop == StopRule::EveryStep;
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
    // A damaged or foreign single answer ends the receive once the line settles, unless a
    // candidate that may be the answer is still arriving.
    const auto settling = [&] {
        return timing.settleMs != 0 && stream.lastRejection() != FrameStream::Rejection::None &&
               !stream.waitingForAnswer();
    };

    // A link that ends the receive brings nothing more: what is pending is judged as at the
    // receive's limit, so an intact frame that ends it is still taken.
    const auto lastCut = [&] {
        const Quiet last{.settled = true, .behind = true, .stalled = true, .expiring = true};
        return stream.cut(consumer, beforeFrame, last) == FrameConsumer::Step::Done;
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
        if (settling()) wait = std::min(wait, leftOf(lastByte, timing.settleMs, now));
        if (stream.waiting()) {
            // Awake when the line settles under the candidate, has been quiet behind a frame,
            // and stalls.
            const std::uint32_t quiet = elapsed(lastByte, now);
            if (quiet < answerSettleMs) {
                wait = std::min(wait, answerSettleMs - quiet);
            } else if (quiet < quietBehindFrameMs) {
                wait = std::min(wait, quietBehindFrameMs - quiet);
            } else if (timing.stallMs != 0) {
                wait = std::min(wait, leftOf(lastByte, timing.stallMs, now));
            }
        }
        if (wait == UINT32_MAX) wait = 1000;

        const ReadResult read = readLink(c, stream.room(timing.readSize), wait);
        switch (read.kind) {
            case ReadResult::Kind::Closed:
                return lastCut() ? ReceiveEnd::Done : ReceiveEnd::LinkLost;
            case ReadResult::Kind::Failed:
                // A transport closed under the receive ends it, on every kind of link.
                if (timing.readFailureEnds || !c.transportUsable()) {
                    return lastCut() ? ReceiveEnd::Done : ReceiveEnd::ReadFailed;
                }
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
        Quiet quiet;
        if (read.kind != ReadResult::Kind::Bytes && stream.waiting()) {
            const std::uint32_t at = clock().ticks();
            const std::uint32_t silent = elapsed(lastByte, at);
            quiet = {
                .settled = silent >= answerSettleMs,
                .behind = silent >= quietBehindFrameMs,
                .stalled = timing.stallMs != 0 && silent >= timing.stallMs,
                .expiring = (timing.firstByteMs != 0 && !anyByte &&
                             elapsed(begin, at) >= timing.firstByteMs) ||
                            (timing.totalMs != 0 && elapsed(begin, at) >= timing.totalMs) ||
                            (timing.silenceMs != 0 && elapsed(lastGood, at) >= timing.silenceMs)};
        }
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
            (timedOut || (settling() && elapsed(lastByte, after) > timing.settleMs))) {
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

}  // namespace

ReceiveEnd receiveFrames(ReaderConnection& c, const ReceiveTiming& timing, const FrameRule& rule,
                         FrameConsumer& consumer) {
    if (linkLost(c)) return ReceiveEnd::LinkLost;
    if (c.transportKind > UsbTransport || !c.transportUsable()) return ReceiveEnd::Unusable;
    FrameStream stream(c, rule);
    const ReceiveEnd end = receiveLoop(c, timing, stream, consumer);
    stream.close(end == ReceiveEnd::Done);
    return end;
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

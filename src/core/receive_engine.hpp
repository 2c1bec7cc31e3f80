// The receive engine: every answer of the reader is read, framed, timed and judged here.
//
//   transport read ──> window of pending bytes ──> frame stream ──> consumer ("more" / "done")
//
// One read for every link (bytes, nothing, closed or failed, never waiting past what the
// receive has left), one acceptance rule for frames (Len, the CRC, then the rule's echo, length,
// address and the structure of the command's frames), one resynchronisation (a candidate still
// arriving is waited for, never searched inside; one that cannot be a frame of the rule, whose
// CRC fails or that the rule refuses costs one byte; bytes before a valid frame cost only
// themselves), one loop driven by a ReceiveTiming. A family states its timing, its FrameRule and
// its consumer; nothing else.
//
// The engine is also the one place where a frame leaves (sendFrame, operations.cpp) and where
// frames and dropped bytes arrive: it reports both to the link observer and keeps the
// connection's counters. A link that the transport reports gone stays dead: every later
// receive and send on the connection ends at once with CommError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/connection.hpp"

namespace varnel {

inline constexpr std::uint32_t noPassPause = UINT32_MAX;

// A candidate whose header fits and whose end has not arrived is waited for, never searched
// inside while bytes keep coming. It is given up (by its first byte, and counted) only when it
// cannot be what it claims, that is when an intact frame that would end the receive (the
// answer, a final frame) lies inside it and
// - the candidate could only be another command's answer: at once;
// - or its bytes so far read as no frame of the command (FrameRule::arriving) and the line has
//   been quiet under it for answerSettleMs;
// - or too little of it is in to tell, that frame ends at the last byte received and the line
//   has stayed quiet behind it for quietBehindFrameMs: far above any pause inside one frame on
//   a live serial or USB link;
// - or the receive has reached its limit: the intact frame is taken rather than nothing;
// or when the line has been quiet under it for the timing's stallMs. A candidate that reads as
// a frame of the command is waited for until then, however long the line pauses inside it. A
// single answer sets no stall: it waits for its candidate as long as its limits allow, since
// a serial line, a loaded network or a busy reader may pause inside a frame. A series waits as
// long as a collection allows silence: a TCP segment lost inside a frame comes again after
// 200 ms or more (300 ms on Windows, doubling with each loss), and the rest of the frame must
// still find its head.
inline constexpr std::uint32_t quietBehindFrameMs = 200;
inline constexpr std::uint32_t seriesStallMs = 5000;

enum class StopRule {
    Ignored,    // stopRequested does not end the receive
    EndOfPass,  // tested after every pass: the receive ends (the family says with what)
    EveryStep,  // tested before every read and every frame
};

// How one receive waits and paces its passes.
struct ReceiveTiming {
    std::uint32_t firstByteMs = 0;  // no byte at all within this: time-out (0: no such limit)
    std::uint32_t totalMs = 0;      // the whole receive (0: no such limit)
    std::uint32_t silenceMs = 0;    // since the start or the last accepted frame (0: none)
    std::uint32_t passPauseMs = 0;  // after a pass that did not finish; 0 is a yield, and
                                    // noPassPause none at all
    // A pass that brought bytes is paced too. Off for serial lines, whose reads return with the
    // first bytes of an answer still arriving: the next read waits for the rest itself.
    bool pauseAfterBytes = true;
    std::uint32_t emptyReadPauseMs = 0;  // after a read that found nothing
    std::size_t readSize = 0;            // the most one read asks for (0: what the window takes)
    bool readFailureEnds = true;         // a failed read (not a lost link) ends the receive
    StopRule stop = StopRule::Ignored;
    // Single answers: once a candidate failed its CRC, or an intact frame answered another
    // command, and nothing else arrived for this long, the receive ends as corrupt (CrcError)
    // or mismatched (ResponseMismatch) rather than waiting out its time.
    std::uint32_t settleMs = 0;
    // How long the link must be quiet under a candidate still arriving before it is refused by
    // its first byte (see seriesStallMs); 0: never for quiet alone.
    std::uint32_t stallMs = 0;
};

// The longest frame the reader answers with a Status that carries no records: its antenna
// byte and six statistics bytes at most. A longer one still arriving reads as none of its.
inline constexpr std::size_t longestStatusFrame = 17;

enum class Arriving { Reads, ReadsNot, Undecided };

// Which CRC-valid frames belong to the receive. The frame-start rules of the families are
// values of this: a frame that passes its CRC but not its rule is another command's (or
// another reader's), or bytes that only look like a frame, and is refused (see cut()).
struct FrameRule {
    std::uint8_t command = 0;  // the echo expected in reCmd
    bool anyEcho = false;      // the first intact frame is the answer, whatever its echo
    // One answer is awaited: candidates are judged whole (never by their first bytes), and an
    // intact frame of another command that nothing follows ends the receive as a mismatch.
    bool singleAnswer = false;
    int length = -1;               // the Len the answer must have (-1: any)
    bool addressed = false;        // Adr must be the connection's lastAddress
    bool refusalAccepted = false;  // the reader's refusal: Len 5, reCmd 0x00, an error Status
    int alsoEcho = -1;             // a second reCmd accepted besides `command`
    int subCommandEcho = -1;       // a frame whose first data byte echoes it is accepted
    bool marker = false;           // each frame follows the marker byte 0xA0 (antenna sweep)
    // The structure of a frame that echoes the command: the statuses the command can answer,
    // the records of a record-bearing Status parsed exactly to the frame's length. Null: Len
    // and the CRC are all there is to check.
    bool (*wellFormed)(std::span<const std::uint8_t> frame) = nullptr;
    // How a frame still arriving, of which `arrived` is in (Len first, fewer bytes than the
    // frame has), reads so far: as a frame of the command (records that run on within its
    // length, a Status frame no longer than such frames are), as none, or not yet to tell.
    // Null: never to tell.
    Arriving (*arriving)(std::span<const std::uint8_t> arrived) = nullptr;
};

// The reader's refusal of a command it could not take: Len 5, any Adr, reCmd 0x00 and one of
// the statuses it refuses with (length error, unknown command, parameter error), nothing else.
bool refusalFrame(std::span<const std::uint8_t> frame);

// What a receive hands its frames to. `frame` is a whole intact frame (Len through CRC,
// without a marker) that passed the rule; it lives in the window until take() returns.
class FrameConsumer {
  public:
    // Refused: the frame is not the consumer's after all (its command byte); the engine counts
    // it with the refused candidates and goes on.
    enum class Step { More, Done, Refused };
    virtual Step take(std::span<const std::uint8_t> frame) = 0;
    // Whether take() would end the receive with this frame (the answer, a final frame): such a
    // frame, intact inside a candidate still arriving, shows that candidate to be false.
    virtual bool ends(std::span<const std::uint8_t> frame) const = 0;
    // After the frames of one pass; a consumer whose bound was reached ends the receive here.
    virtual Step passEnded() { return Step::More; }

  protected:
    ~FrameConsumer() = default;
};

// The consumer of a single answer: the first frame the rule lets through, copied to the start
// of `destination` with its length in `count`.
class AnswerFrame final : public FrameConsumer {
  public:
    AnswerFrame(std::span<std::uint8_t> destination, std::int32_t& count)
        : destination_(destination), count_(count) {}
    Step take(std::span<const std::uint8_t> frame) override;
    bool ends(std::span<const std::uint8_t> frame) const override {
        return frame.size() <= destination_.size();
    }

  private:
    std::span<std::uint8_t> destination_;
    std::int32_t& count_;
};

// How long a single receive waits after a damaged answer for more bytes before it reports the
// answer as damaged, and how long the line must be quiet under a candidate still arriving
// before the engine looks inside it: long enough for the rest of an answer at 9,600 bit/s to
// show it coming.
inline constexpr std::uint32_t answerSettleMs = 50;

enum class ReceiveEnd {
    Done,        // the consumer said so; its outcome is the consumer's
    TimedOut,    // a limit of the timing passed
    Corrupt,     // a single answer arrived damaged and nothing followed it
    Mismatched,  // a single answer echoed another command and nothing followed it
    LinkLost,    // the transport reported the peer or device gone (now, or earlier)
    ReadFailed,  // a read failed and the timing ends on that
    Stopped,     // stopRequested, under the timing's StopRule
    Unusable,    // no usable transport for this connection
};

// The receive loop.
ReceiveEnd receiveFrames(ReaderConnection& c, const ReceiveTiming& timing, const FrameRule& rule,
                         FrameConsumer& consumer);

// The library result of a receive that ended without its consumer: CommError, CrcError,
// ResponseMismatch or InvalidHandle (Stopped is the family's to fold; here it is CommError).
int receiveFailure(ReceiveEnd end);

// One read of what is waiting, for the exports that hand raw bytes over: the engine's read
// with the dead-link rule and the counters, but no framing. A lost link answers Closed at once.
ReadResult readWaitingBytes(ReaderConnection& c, std::span<std::uint8_t> destination,
                            std::uint32_t waitMs);

// True once the transport reported the peer or device gone.
inline bool linkLost(const ReaderConnection& c) {
    return c.counters.linkDead.load(std::memory_order_relaxed);
}

// The one send point: ends at once with CommError on a lost link (nothing sent); reports the
// frame to the observer (its secret runs masked when it is the request in txFrame) and counts
// it. `purge` empties the receive side first (serial purge, USB flush).
int sendLinkFrame(ReaderConnection& c, std::span<const std::uint8_t> bytes, bool purge);

// Timings of the receives that more than one family uses, by transport.
ReceiveTiming singleAnswerTiming(const ReaderConnection& c);   // the plain single receive
ReceiveTiming matchedAnswerTiming(const ReaderConnection& c);  // the matched single receive

// The transport's read size for one pass: 256 bytes on serial, 2,048 on TCP, what the window
// takes on USB.
std::size_t linkReadSize(std::uint32_t transportKind);

}  // namespace varnel

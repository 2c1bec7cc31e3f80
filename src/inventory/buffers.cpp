// The reader's own tag buffers: the Gen2 inventory buffer and the tag buffer, each with the
// consumer and timing its answer needs on the receive engine. No TagCallback: the records reach the
// caller's buffers only.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/exchange.hpp"
#include "core/export.hpp"
#include "core/receive_engine.hpp"
#include "core/transport/operations.hpp"
#include "inventory/collect.hpp"
#include "inventory/inventory_request.hpp"

using namespace varnel;

namespace {

constexpr std::uint8_t bufferReadCommand = 0x72;
constexpr std::uint8_t tagBufferCommand = 0x43;

// The pacing of the buffer receives: on serial and TCP 10 ms after an empty read, then
// `serialTcpPassMs` a pass (0: a yield); USB passes yield and its failed reads pass.
ReceiveTiming bufferTiming(const ReaderConnection& c, std::uint32_t firstByteMs,
                           std::uint32_t totalMs, std::uint32_t serialTcpPassMs) {
    if (c.transportKind == UsbTransport) {
        return {.firstByteMs = firstByteMs,
                .totalMs = totalMs,
                .readFailureEnds = false,
                .stallMs = seriesStallMs};
    }
    return {.firstByteMs = firstByteMs,
            .totalMs = totalMs,
            .passPauseMs = serialTcpPassMs,
            .pauseAfterBytes = c.transportKind != SerialTransport,
            .emptyReadPauseMs = 10,
            .readSize = linkReadSize(c.transportKind),
            .stallMs = seriesStallMs};
}

// A ReadBuffer_G2 frame with records (Status 0x01 or 0x03): its count byte claims no more
// records than there are bytes (the records' layout is the reader's). A frame of any other
// Status is the reader's word, taken as it is: the walk stops at it.
constexpr std::size_t bufferCountAt = 4;
constexpr StatusSet bufferRecordFrames{VARNEL_STATUS_INVENTORY_DONE, moreFrames};
bool bufferFrameWellFormed(std::span<const std::uint8_t> frame) {
    if (!bufferRecordFrames.contains(frame[3])) return true;
    if (frame.size() < bufferCountAt + 3) return false;
    const std::size_t recordBytes = frame.size() - 3 - bufferCountAt;
    const std::size_t count = frame[bufferCountAt];
    return count <= recordBytes;
}

// The same, still arriving: a frame with records holds its count as far as it is in; any other
// is short.
Arriving bufferFrameArriving(std::span<const std::uint8_t> arrived) {
    if (arrived.size() < 4) return Arriving::Undecided;
    const std::size_t length = std::size_t{arrived[0]} + 1;
    if (!bufferRecordFrames.contains(arrived[3])) {
        return length <= longestStatusFrame ? Arriving::Reads : Arriving::ReadsNot;
    }
    if (arrived.size() <= bufferCountAt) return Arriving::Undecided;
    return arrived[bufferCountAt] + bufferCountAt + 3 <= length ? Arriving::Reads
                                                                : Arriving::ReadsNot;
}

// A GetTagBufferInfo frame: the bare frame (Status 0x00 ends the run), or one buffered tag
// exactly (11 bytes, a length n, n bytes), whatever its Status.
constexpr std::size_t tagBufferLengthAt = 15;
bool tagBufferFrameWellFormed(std::span<const std::uint8_t> frame) {
    if (frame.size() == 6) return true;
    return frame.size() > tagBufferLengthAt + 2 &&
           frame.size() == tagBufferLengthAt + 3u + frame[tagBufferLengthAt];
}
Arriving tagBufferFrameArriving(std::span<const std::uint8_t> arrived) {
    const std::size_t length = std::size_t{arrived[0]} + 1;
    if (length == 6) return Arriving::Reads;
    if (length < tagBufferLengthAt + 3) return Arriving::ReadsNot;
    if (arrived.size() <= tagBufferLengthAt) return Arriving::Undecided;
    return length == tagBufferLengthAt + 3u + arrived[tagBufferLengthAt] ? Arriving::Reads
                                                                         : Arriving::ReadsNot;
}

// The frames of a series, stored back to back in rxFrame, until `ends(frame)` gives a result.
// A series that would outgrow rxFrame ends with CommError.
template <typename Ends>
class StoredSeries final : public FrameConsumer {
  public:
    StoredSeries(ReaderConnection& c, std::uint8_t command, StatusSet endings, Ends ends)
        : c_(c), command_(command), endings_(endings), ends_(ends) {
        c_.rxCount = 0;
    }

    Step take(std::span<const std::uint8_t> frame) override {
        if (frame[2] != command_) return Step::Refused;
        const std::size_t held = static_cast<std::size_t>(c_.rxCount);
        if (frame.size() > c_.rxFrame.size() - held) {
            result_ = CommError;
            return Step::Done;
        }
        std::copy(frame.begin(), frame.end(),
                  c_.rxFrame.begin() + static_cast<std::ptrdiff_t>(held));
        c_.rxCount = static_cast<std::int32_t>(held + frame.size());
        if (const std::optional<int> result = ends_(frame)) {
            result_ = *result;
            return Step::Done;
        }
        return Step::More;
    }
    // The series' end is told by its last frame's Status (`Ends` may act on the connection,
    // so it is asked only of frames taken).
    bool ends(std::span<const std::uint8_t> frame) const override {
        return frame[2] == command_ && endings_.contains(frame[3]);
    }
    int result() const { return result_; }

  private:
    ReaderConnection& c_;
    const std::uint8_t command_;
    const StatusSet endings_;
    Ends ends_;
    int result_ = CommError;
};

template <typename Ends>
int receiveSeries(ReaderConnection& c, const ReceiveTiming& timing, const FrameRule& rule,
                  StatusSet endings, Ends ends) {
    StoredSeries<Ends> series(c, rule.command, endings, ends);
    const ReceiveEnd end = receiveFrames(c, timing, rule, series);
    if (end == ReceiveEnd::Done) return series.result();
    c.rxCount = 0;
    return receiveFailure(end);
}

// `SingleFrameReceive`: one frame, whatever follows it.
int receiveSingleFrame(ReaderConnection& c, void*) {
    ReceiveTiming timing = bufferTiming(c, 0, 60000, 0);
    timing.settleMs = answerSettleMs;
    timing.stallMs = 0;  // one answer, waited for within its limit
    return receiveSeries(
        c, timing, {.command = 0x18, .singleAnswer = true}, StatusSet::every(),
        [](std::span<const std::uint8_t>) { return std::optional<int>(ResultOk); });
}

// `BufferReadReceive`: frames of the command until one with Status 0x01, or 0xFE (then with
// nothing kept).
int receiveBufferRead(ReaderConnection& c) {
    if (c.transportKind == UsbTransport) return CommError;
    return receiveSeries(c, bufferTiming(c, 1000, 10000, 0),
                         {.command = bufferReadCommand,
                          .wellFormed = bufferFrameWellFormed,
                          .arriving = bufferFrameArriving},
                         {VARNEL_STATUS_INVENTORY_DONE, VARNEL_STATUS_UNKNOWN_COMMAND},
                         [&c](std::span<const std::uint8_t> frame) -> std::optional<int> {
                             if (frame[3] == VARNEL_STATUS_UNKNOWN_COMMAND) {
                                 c.rxCount = 0;
                                 return VARNEL_STATUS_UNKNOWN_COMMAND;
                             }
                             if (frame[3] == VARNEL_STATUS_INVENTORY_DONE) return ResultOk;
                             return std::nullopt;
                         });
}

// `TagBufferReceive`: frames of the command until the one with Status 0x00 that ends the run.
int receiveTagBuffer(ReaderConnection& c) {
    return receiveSeries(c, bufferTiming(c, 2000, 6000, 1),
                         {.command = tagBufferCommand,
                          .wellFormed = tagBufferFrameWellFormed,
                          .arriving = tagBufferFrameArriving},
                         {VARNEL_STATUS_OK},
                         [](std::span<const std::uint8_t> frame) -> std::optional<int> {
                             if (frame[3] == VARNEL_STATUS_OK) return ResultOk;
                             return std::nullopt;
                         });
}

std::size_t frameLength(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at]) + 1;
}

void sendRequest(ReaderConnection& c, Request& request, bool awaitingInventory) {
    const auto frame = request.finish();
    c.awaitingInventory.store(awaitingInventory ? 1 : 0, std::memory_order_relaxed);
    sendFrame(c, frame);
}

// The three commands without data that answer with one Status frame.
int simpleBufferCommand(unsigned char* address, std::uint8_t command, int handle,
                        bool writesCount = false, int* bufferCount = nullptr) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (writesCount && bufferCount == nullptr) return ParameterError;
        Request request(c, address, command);
        const Outcome outcome = exchange(c, request, {.receive = Receive::Single});
        if (bufferCount && outcome.answered()) {
            const Response response(c);
            *bufferCount = response.data(0) << 8 | response.data(1);
        }
        return outcome.result();
    });
}

}  // namespace

extern "C" {

VARNEL_API int InventoryBuffer_G2(unsigned char* address, unsigned char qValue,
                                  unsigned char session, unsigned char maskMem,
                                  unsigned char* maskAdr, unsigned char maskLen,
                                  unsigned char* maskData, unsigned char maskFlag,
                                  unsigned char tidAddress, unsigned char tidLength,
                                  unsigned char tidFlag, unsigned char target,
                                  unsigned char antenna, unsigned char scanTime,
                                  unsigned char fastFlag, int* count1, int* count2, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        constexpr std::uint8_t command = 0x18;
        Request request(c, address, command);
        gen2Inventory(request, qValue, session, {maskMem, maskAdr, maskLen, maskData, maskFlag},
                      {tidAddress, tidLength, tidFlag}, {target, antenna, scanTime, fastFlag});
        if (!request.fits() || count1 == nullptr || count2 == nullptr) return ParameterError;
        const Outcome outcome =
            exchange(c, request, {.awaitingInventory = true, .receiver = receiveSingleFrame});
        if (!outcome.answered()) return outcome.result();
        const Response response(c);
        *count1 = response.data(0) << 8 | response.data(1);
        *count2 = response.data(2) << 8 | response.data(3);
        return outcome.result();
    });
}

VARNEL_API int ReadBuffer_G2(unsigned char* address, int* totalLength, int* tagCount,
                             unsigned char* data, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        constexpr std::uint8_t command = 0x72;
        Request request(c, address, command);
        if (!request.fits() || totalLength == nullptr || tagCount == nullptr || data == nullptr) {
            return ParameterError;
        }
        sendRequest(c, request, false);
        const int received = receiveBufferRead(c);
        c.awaitingInventory.store(0, std::memory_order_relaxed);
        if (received != ResultOk) return received;
        // Every frame passed its CRC and echoes the command: only such frames were kept.
        const std::span<const std::uint8_t> answer =
            std::span(c.rxFrame).first(static_cast<std::size_t>(c.rxCount));
        if (answer.size() < 11) {
            *totalLength = 0;
            *tagCount = 0;
            return statusOf(answer);
        }
        constexpr RecordWalk bufferWalk{.layout = {4, 4, 5, RecordLayout::Plain},
                                        .bearing = {VARNEL_STATUS_INVENTORY_DONE, moreFrames},
                                        .ends = {VARNEL_STATUS_INVENTORY_DONE},
                                        .antennaOut = false};
        const WalkResult walked = walkRecords(answer, bufferWalk, data);
        *totalLength = static_cast<int>(walked.recordBytes);
        *tagCount = walked.tagCount;
        return statusOf(walked.stopFrame);
    });
}

VARNEL_API int ClearBuffer_G2(unsigned char* address, int handle) {
    return simpleBufferCommand(address, 0x73, handle);
}

VARNEL_API int GetBufferCnt_G2(unsigned char* address, int* bufferCount, int handle) {
    return simpleBufferCommand(address, 0x74, handle, true, bufferCount);
}

VARNEL_API int GetTagBufferInfo(unsigned char* address, unsigned char* data, int* infoLength,
                                int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x43);
        if (!request.fits() || data == nullptr || infoLength == nullptr) return ParameterError;
        sendRequest(c, request, false);
        const int received = receiveTagBuffer(c);
        c.awaitingInventory.store(0, std::memory_order_relaxed);
        if (received != ResultOk) return received;
        if (c.rxCount < 6) return CommError;
        // Per frame: 11 bytes, a length n (frame byte 15) and n bytes. A frame too short for
        // its record, or whose n runs into its CRC, adds nothing.
        const std::span<const std::uint8_t> answer =
            std::span(c.rxFrame).first(static_cast<std::size_t>(c.rxCount));
        std::size_t written = 0;
        for (std::size_t at = 0; at < answer.size() && answer.size() - at > 6;
             at += frameLength(answer, at)) {
            const std::span<const std::uint8_t> frame =
                answer.subspan(at, std::min(frameLength(answer, at), answer.size() - at));
            if (frame.size() < 18 || 18u + frame[15] > frame.size()) continue;
            const std::size_t n = 12u + frame[15];
            std::memcpy(data + written, frame.data() + 4, n);
            written += n;
        }
        *infoLength = static_cast<int>(written);
        return ResultOk;
    });
}

VARNEL_API int ClearTagBuffer(unsigned char* address, int handle) {
    return simpleBufferCommand(address, 0x44, handle);
}

}  // extern "C"

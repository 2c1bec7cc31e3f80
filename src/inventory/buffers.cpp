// The reader's own tag buffers: the Gen2 inventory buffer and the tag buffer, each with the
// receive loop its answer needs. No TagCallback: the records reach the caller's buffers only.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/clock.hpp"
#include "core/exchange.hpp"
#include "core/export.hpp"
#include "core/transport/operations.hpp"
#include "inventory/collect.hpp"
#include "inventory/inventory_request.hpp"

using namespace varnel;

namespace {

// Timing of a buffer receive. Every one pauses 10 ms after an empty serial/TCP read, ends at
// once on a serial/TCP read error and ignores USB read failures.
struct BufferReceive {
    bool usbServed;
    std::uint32_t serialTcpPassPauseMs;  // USB passes yield
    std::uint32_t firstByteMs;           // nothing at all received within it: CommError (0: none)
    std::uint32_t totalMs;
};
constexpr BufferReceive singleFrameReceive{true, 0, 0, 60000};
constexpr BufferReceive bufferReadReceive{false, 0, 1000, 10000};
constexpr BufferReceive tagBufferReceive{true, 1, 2000, 6000};

// Appends the answer to rxFrame until `complete(received)` gives a result. An answer that would
// outgrow rxFrame ends with CommError.
template <typename Complete>
int receiveInto(ReaderConnection& c, const BufferReceive& rules, Complete&& complete) {
    c.rxCount = 0;
    if (!rules.usbServed && c.transportKind == UsbTransport) return CommError;
    if (!collectable(c)) return InvalidHandle;
    const bool serialTcp = c.transportKind != UsbTransport;
    std::size_t total = 0;
    c.waitStartTick = varnel::clock().ticks();
    for (;;) {
        if (total == c.rxFrame.size()) return CommError;
        const int n = readWaiting(c, std::span(c.rxFrame).subspan(total));
        if (n < 0 && serialTcp) return CommError;
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            c.rxCount = static_cast<std::int32_t>(total);
            if (const std::optional<int> result = complete(std::span(c.rxFrame).first(total))) {
                return *result;
            }
        } else if (serialTcp) {
            varnel::clock().sleep(emptyReadPauseMs);
        }
        varnel::clock().sleep(serialTcp ? rules.serialTcpPassPauseMs : 0);
        c.waitNowTick = varnel::clock().ticks();
        const std::uint32_t waited = elapsed(c.waitStartTick, c.waitNowTick);
        if (rules.firstByteMs != 0 && total == 0 && waited > rules.firstByteMs) return CommError;
        if (waited > rules.totalMs) return CommError;
    }
}

std::size_t frameLength(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at]) + 1;
}

// `SingleFrameReceive`: exactly one frame, nothing behind it.
int receiveSingleFrame(ReaderConnection& c) {
    return receiveInto(c, singleFrameReceive,
                       [](std::span<const std::uint8_t> bytes) -> std::optional<int> {
                           if (bytes[0] > 3 && bytes.size() == frameLength(bytes, 0))
                               return ResultOk;
                           return std::nullopt;
                       });
}

// `BufferReadReceive`: frames until one with Status 0x01 (or 0xFE) ends exactly at the end.
int receiveBufferRead(ReaderConnection& c) {
    std::size_t walked = 0;  // carries over from pass to pass
    return receiveInto(
        c, bufferReadReceive, [&](std::span<const std::uint8_t> bytes) -> std::optional<int> {
            while (walked < bytes.size() && bytes.size() - walked >= frameLength(bytes, walked)) {
                const std::size_t next = walked + frameLength(bytes, walked);
                const int status = statusOf(bytes.subspan(walked, next - walked));
                if (next == bytes.size() && status == 0xFE) {
                    c.rxCount = 0;
                    return 0xFE;
                }
                if (next == bytes.size() && status == 0x01) return ResultOk;
                walked = next;
            }
            return std::nullopt;
        });
}

// `TagBufferReceive`: a frame with Status 0x00 (and, on serial/TCP, reCmd 0x43) that follows a
// complete frame, or is the last complete one.
int receiveTagBuffer(ReaderConnection& c) {
    const bool checkEcho = c.transportKind != UsbTransport;
    return receiveInto(
        c, tagBufferReceive, [&](std::span<const std::uint8_t> bytes) -> std::optional<int> {
            for (std::size_t at = 0; bytes.size() - at >= frameLength(bytes, at);) {
                const std::size_t next = at + frameLength(bytes, at);
                const std::size_t seen = next < bytes.size() ? next : at;
                const std::span<const std::uint8_t> frame = bytes.subspan(seen);
                if (frame.size() > 3 && frame[3] == 0x00 && (!checkEcho || frame[2] == 0x43)) {
                    return ResultOk;
                }
                if (next >= bytes.size()) break;
                at = next;
            }
            return std::nullopt;
        });
}

void sendRequest(ReaderConnection& c, Request& request, bool awaitingInventory,
                 std::size_t cleared) {
    const auto frame = request.finish();
    c.awaitingInventory.store(awaitingInventory ? 1 : 0, std::memory_order_relaxed);
    std::fill_n(c.rxFrame.begin(), cleared, 0);
    sendFrame(c, frame);
}

// Every frame of the answer passes the CRC and echoes the command; CrcError or ResponseMismatch.
int checkEveryFrame(std::span<const std::uint8_t> frames, std::uint8_t command) {
    for (std::size_t at = 0; at < frames.size(); at += frameLength(frames, at)) {
        const std::span<const std::uint8_t> frame =
            frames.subspan(at, std::min(frameLength(frames, at), frames.size() - at));
        if (frame.size() < 6 || !frameIntact(frame)) return CrcError;
        if (frame[2] != command) return ResponseMismatch;
    }
    return ResultOk;
}

// The three commands without data that answer with one Status frame.
int simpleBufferCommand(unsigned char* address, std::uint8_t command, int handle,
                        bool writesCount = false, int* bufferCount = nullptr) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (writesCount && bufferCount == nullptr) return ParameterError;
        Request request(c, address, command);
        const int result = exchange(c, request, {.receive = Receive::Single});
        if (bufferCount && answerAccepted(c, command)) {
            const Response response(c);
            *bufferCount = response.data(0) << 8 | response.data(1);
        }
        return result;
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
        sendRequest(c, request, true, c.rxFrame.size());
        const int received = receiveSingleFrame(c);
        c.awaitingInventory.store(0, std::memory_order_relaxed);
        const int status = checkResponse(c, received, command);
        if (received != ResultOk || !answerAccepted(c, command)) return status;
        const Response response(c);
        *count1 = response.data(0) << 8 | response.data(1);
        *count2 = response.data(2) << 8 | response.data(3);
        return status;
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
        sendRequest(c, request, false, c.rxFrame.size());
        const int received = receiveBufferRead(c);
        c.awaitingInventory.store(0, std::memory_order_relaxed);
        if (received != ResultOk) return received;
        const std::span<const std::uint8_t> answer =
            std::span(c.rxFrame).first(static_cast<std::size_t>(c.rxCount));
        // A corrupted or foreign frame must not reach the caller as tag records.
        if (const int checked = checkEveryFrame(answer, command); checked != ResultOk)
            return checked;
        if (answer.size() < 11) {
            *totalLength = 0;
            *tagCount = 0;
            return statusOf(answer);
        }
        constexpr RecordWalk bufferWalk{.layout = {4, 4, 5, RecordLayout::Plain},
                                        .bearing = {0x01, 0x03},
                                        .ends = {0x01},
                                        .antennaOut = false};
        const WalkResult walked = walkRecords(c, answer, bufferWalk);
        std::memcpy(data, c.recordBuffer.data(), walked.recordBytes);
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
        sendRequest(c, request, false, c.rxFrame.size());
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
            std::memcpy(c.recordBuffer.data() + written, frame.data() + 4, n);
            written += n;
        }
        std::memcpy(data, c.recordBuffer.data(), written);
        *infoLength = static_cast<int>(written);
        return ResultOk;
    });
}

VARNEL_API int ClearTagBuffer(unsigned char* address, int handle) {
    return simpleBufferCommand(address, 0x44, handle);
}

}  // extern "C"

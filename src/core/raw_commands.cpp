// Raw commands and streamed data: pass-through commands answered through the scan receive, the
// start and stop of the reader's own reading, the raw reads of what it sends, and the stop
// command that awaits no answer.
#include <algorithm>

#include "core/clock.hpp"
#include "core/exchange.hpp"
#include "core/export.hpp"
#include "core/receive_engine.hpp"
#include "core/scan_receive.hpp"
#include "core/transport/operations.hpp"

using namespace varnel;

namespace {

constexpr std::uint32_t tagDataPauseMs = 5;
constexpr std::uint32_t activeModePauseMs = 20;

int receiveAtModeReply(ReaderConnection& c, void*) {
    return receiveScan(c, c.rxFrame, c.rxCount, ScanMode::AtModeReply);
}
int receiveTransparentReply(ReaderConnection& c, void*) {
    return receiveScan(c, c.rxFrame, c.rxCount, ScanMode::TransparentReply);
}

// One read of what is waiting, handed to the caller as it came (no framing): the bytes, or
// NoData when nothing came or the read failed. A lost link answers CommError, at once.
int deliverWaiting(ReaderConnection& c, unsigned char* buffer, int* count, bool nothingIsData) {
    const std::size_t readSize = linkReadSize(c.transportKind);
    const std::span<std::uint8_t> landing =
        readSize != 0 ? std::span(c.rxFrame).first(readSize) : std::span(c.rxFrame);
    const ReadResult read = readWaitingBytes(c, landing, UINT32_MAX);
    switch (read.kind) {
        case ReadResult::Kind::Closed:
            return CommError;
        case ReadResult::Kind::Failed:
            return NoData;
        case ReadResult::Kind::Nothing:
            if (!nothingIsData) return NoData;
            break;
        case ReadResult::Kind::Bytes:
            break;
    }
    c.rxCount = static_cast<std::int32_t>(read.count);
    std::copy_n(c.rxFrame.begin(), read.count, buffer);
    *count = c.rxCount;
    return ResultOk;
}

}  // namespace

extern "C" {

// dataLength above 250 does not fit one frame: ParameterError, nothing sent.
VARNEL_API int TransparentCMD(unsigned char* address, unsigned char cmdParam,
                              unsigned char dataLength, const unsigned char* data,
                              unsigned char* replyLength, unsigned char* reply, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x4E);
        request.u8(cmdParam).bytes(data, dataLength).outputs(replyLength, reply);
        const Outcome outcome = exchange(c, request, {.receiver = receiveTransparentReply});
        if (!outcome.succeeded()) return outcome.result();
        const Response answer(c);
        *replyLength = static_cast<unsigned char>(answer.dataLength());
        std::copy(answer.data().begin(), answer.data().end(), reply);
        return ResultOk;
    });
}

VARNEL_API int ChangeATMode(unsigned char* address, unsigned char atMode, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x4D);
        request.u8(atMode);
        const Outcome outcome = exchange(c, request, {.receiver = receiveAtModeReply});
        if (outcome.succeeded()) Response(c).writeAddress(address);
        return outcome.result();
    });
}

VARNEL_API int StartRead(unsigned char* address, unsigned char readParam, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x50);
        request.u8(readParam);
        return exchange(c, request, {.receive = Receive::Single}).result();
    });
}

// Skips whatever the reader was still sending until the stop answer arrives.
VARNEL_API int StopRead(unsigned char* address, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x51);
        return exchange(c, request, {.receive = Receive::Matched}).result();
    });
}

// Any transport: on USB the bytes come from the driver's queue, never a result code read as
// a count. A lost link answers CommError, not NoData.
VARNEL_API int GetRfidTagData(unsigned char*, unsigned char* buffer, int* count, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (buffer == nullptr || count == nullptr) return ParameterError;
        if (linkLost(c)) return CommError;
        varnel::clock().sleep(tagDataPauseMs);
        return deliverWaiting(c, buffer, count, false);
    });
}

VARNEL_API int ReadActiveModeData(unsigned char* buffer, int* count, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (buffer == nullptr || count == nullptr) return ParameterError;
        if (linkLost(c)) return CommError;
        if (c.transportKind == UsbTransport) {
            if (!c.transportUsable()) return InvalidHandle;
            return deliverWaiting(c, buffer, count, true);  // also when nothing was waiting
        }
        if (c.transportKind != SerialTransport && c.transportKind != TcpTransport) return NoData;
        varnel::clock().sleep(activeModePauseMs);
        return deliverWaiting(c, buffer, count, false);
    });
}

// No answer is read and nothing is purged: what the reader sends stays for the next read.
VARNEL_API int StopImmediately(unsigned char* address, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x93);
        if (!request.fits()) return ParameterError;
        const auto frame = request.finish();
        c.awaitingInventory.store(0, std::memory_order_relaxed);
        return sendFrameNoPurge(c, frame);
    });
}

}  // extern "C"

// Raw commands and streamed data: pass-through commands answered through the scan receive, the
// start and stop of the reader's own reading, the raw reads of what it sends, and the stop
// command that awaits no answer.
#include <algorithm>

#include "core/clock.hpp"
#include "core/exchange.hpp"
#include "core/export.hpp"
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

// Hands the n raw bytes at the start of rxFrame to the caller.
int deliverRaw(ReaderConnection& c, int n, unsigned char* buffer, int* count) {
    std::copy_n(c.rxFrame.begin(), n, buffer);
    *count = n;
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
        const int status = exchange(c, request, {.receiver = receiveTransparentReply});
        if (status != ResultOk) return status;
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
        const int status = exchange(c, request, {.receiver = receiveAtModeReply});
        if (status == ResultOk) Response(c).writeAddress(address);
        return status;
    });
}

VARNEL_API int StartRead(unsigned char* address, unsigned char readParam, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x50);
        request.u8(readParam);
        return exchange(c, request, {.receive = Receive::Single});
    });
}

// Skips whatever the reader was still sending until the stop answer arrives.
VARNEL_API int StopRead(unsigned char* address, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x51);
        return exchange(c, request, {.receive = Receive::Matched});
    });
}

// Any transport: on USB the bytes come from the driver's queue, never a result code read as
// a count.
VARNEL_API int GetRfidTagData(unsigned char*, unsigned char* buffer, int* count, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (buffer == nullptr || count == nullptr) return ParameterError;
        varnel::clock().sleep(tagDataPauseMs);
        const int n = readWaiting(c, c.rxFrame);
        return n > 0 ? deliverRaw(c, n, buffer, count) : NoData;
    });
}

VARNEL_API int ReadActiveModeData(unsigned char* buffer, int* count, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (buffer == nullptr || count == nullptr) return ParameterError;
        if (c.transportKind == UsbTransport) {
            if (!c.transportUsable()) return InvalidHandle;
            std::fill(c.rxFrame.begin(), c.rxFrame.end(), 0);
            std::size_t n = 0;
            if (usbReadChunk(c, c.rxFrame, n) != ResultOk) return NoData;
            c.rxCount = static_cast<std::int32_t>(n);
            return deliverRaw(c, c.rxCount, buffer, count);  // also when nothing was waiting
        }
        if (c.transportKind != SerialTransport && c.transportKind != TcpTransport) return NoData;
        varnel::clock().sleep(activeModePauseMs);
        const int n = receiveChunk(c, c.rxFrame);
        return n > 0 ? deliverRaw(c, n, buffer, count) : NoData;
    });
}

// No answer is read and nothing is purged: what the reader sends stays for the next read.
VARNEL_API int StopImmediately(unsigned char* address, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x93);
        if (!request.fits()) return ParameterError;
        const auto frame = request.finish();
        c.awaitingInventory.store(0, std::memory_order_relaxed);
        std::fill_n(c.rxFrame.begin(), clearedBeforeSend, 0);
        return sendFrameNoPurge(c, frame);
    });
}

}  // extern "C"

#include "core/scan_receive.hpp"

#include <algorithm>

#include "core/receive_engine.hpp"

namespace varnel {
namespace {

constexpr std::uint8_t atModeReplyLen = 0x05;

}  // namespace

int receiveScan(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                ScanMode mode) {
    count = 0;
    // TCP is served like serial: one stream of bytes, read the same way.
    if ((c.transportKind != SerialTransport && c.transportKind != TcpTransport) ||
        !c.transportUsable()) {
        return InvalidHandle;
    }
    // No pauses of its own: each pass waits in the read, and one that found nothing yields.
    const ReceiveTiming timing{.firstByteMs = scanFirstByteMs,
                               .totalMs = scanTotalMs,
                               .passPauseMs = 0,
                               .pauseAfterBytes = false,
                               .readSize = linkReadSize(c.transportKind),
                               .settleMs = answerSettleMs};
    const std::uint8_t command = mode == ScanMode::AtModeReply ? 0x4D : 0x4E;
    const FrameRule rule{.command = command,
                         .singleAnswer = true,
                         .length = mode == ScanMode::AtModeReply ? atModeReplyLen : -1};
    AnswerFrame reply(destination, count);
    const ReceiveEnd end = receiveFrames(c, timing, rule, reply);
    return end == ReceiveEnd::Done ? ResultOk : receiveFailure(end);
}

}  // namespace varnel

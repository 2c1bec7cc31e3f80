#include "core/exchange.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/clock.hpp"
#include "core/crc16.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

constexpr std::uint32_t serialFirstByteMs = 1500;
constexpr std::uint32_t serialTotalMs = 2000;
constexpr std::uint32_t usbFirstByteMs = 1000;
constexpr std::uint32_t usbTotalMs = 3000;
constexpr std::uint32_t matchedWaitMs = 1000;
constexpr std::size_t usbLandingSize = 256;

// Appends what fits: a flood never writes past the destination.
std::size_t appendBounded(std::span<std::uint8_t> destination, std::size_t total,
                          std::span<const std::uint8_t> bytes) {
    const std::size_t room = destination.size() > total ? destination.size() - total : 0;
    const std::size_t n = std::min(room, bytes.size());
    std::copy_n(bytes.begin(), n, destination.begin() + total);
    return total + n;
}

std::uint32_t sinceStart(ReaderConnection& c) {
    c.waitNowTick = clock().ticks();
    return elapsed(c.waitStartTick, c.waitNowTick);
}

int receiveResponseSerialTcp(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count) {
    std::size_t total = 0;
    bool bytesArrived = false;
    for (;;) {
        const int n = receiveChunk(c, c.collectBuffer);
        if (n <= 0) {
            clock().sleep(emptyReadPauseMs);
        } else {
            total = appendBounded(destination, total, std::span(c.collectBuffer).first(static_cast<std::size_t>(n)));
            bytesArrived = true;
            const std::size_t frameLength = static_cast<std::size_t>(destination[0]) + 1;
            if (checkCrc(destination, frameLength) == ResultOk) {
                count = static_cast<std::int32_t>(total);
                return ResultOk;
            }
        }
        if (sinceStart(c) > serialFirstByteMs && !bytesArrived) return CommError;
        clock().sleep(passPauseMs);
        if (sinceStart(c) > serialTotalMs) return CommError;
    }
}

int receiveResponseUsb(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count) {
    std::size_t total = 0;
    std::array<std::uint8_t, usbLandingSize> landing{};
    for (;;) {
        std::size_t n = 0;
        if (usbReadChunk(c, landing, n) == 0 && n > 0) {
            total = appendBounded(destination, total, std::span(landing).first(n));
        }
        const std::size_t length = destination[0];
        if (total == length + 1 && length > 3) {
            count = static_cast<std::int32_t>(total);
            return ResultOk;
        }
        if (sinceStart(c) > usbFirstByteMs && total == 0) return CommError;
        clock().sleep(0);
        if (sinceStart(c) > usbTotalMs) return CommError;
    }
}

// Pending bytes of the matched receive, held in one of the connection's buffers. Discarding
// moves a start index rather than the bytes, so a flood of garbage costs linear time.
struct PendingBytes {
    std::span<std::uint8_t> buffer;
    std::size_t start = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - start; }
    std::uint8_t operator[](std::size_t i) const { return buffer[start + i]; }
    std::span<const std::uint8_t> first(std::size_t n) const { return buffer.subspan(start, n); }
    void drop(std::size_t n) { start += std::min(n, size()); }
    void append(std::span<const std::uint8_t> bytes) {
        if (start > 0 && end + bytes.size() > buffer.size()) {
            std::memmove(buffer.data(), buffer.data() + start, size());
            end -= start;
            start = 0;
        }
        // Still too much: keep the newest bytes, a frame can only start among them.
        if (bytes.size() >= buffer.size()) {
            bytes = bytes.last(buffer.size());
            start = end = 0;
        } else if (end + bytes.size() > buffer.size()) {
            const std::size_t excess = end + bytes.size() - buffer.size();
            std::memmove(buffer.data(), buffer.data() + start + excess, size() - excess);
            end -= excess;
        }
        std::copy(bytes.begin(), bytes.end(), buffer.begin() + end);
        end += bytes.size();
    }
};

int deliverMatched(PendingBytes& pending, std::span<std::uint8_t> destination, std::int32_t& count,
                   std::size_t frameLength) {
    std::memmove(destination.data(), pending.first(frameLength).data(), frameLength);
    count = static_cast<std::int32_t>(frameLength);
    return ResultOk;
}

int receiveMatchedSerialTcp(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                            std::uint8_t commandCode, std::uint8_t expected) {
    PendingBytes pending{c.reassemblyBuffer};
    for (;;) {
        const int n = receiveChunk(c, c.collectBuffer);
        if (n < 0) return CommError;
        if (n == 0) {
            clock().sleep(emptyReadPauseMs);
        } else {
            pending.append(std::span(c.collectBuffer).first(static_cast<std::size_t>(n)));
        }
        while (pending.size() > 4) {
            const std::size_t length = pending[0];
            const std::size_t frameLength = length + 1;
            if (length == expected && pending[2] == commandCode) {
                if (pending.size() < frameLength) break;
                if (frameIntact(pending.first(frameLength))) {
                    return deliverMatched(pending, destination, count, frameLength);
                }
                pending.drop(1);
            } else if (pending.size() >= frameLength && length > 3 && frameIntact(pending.first(frameLength))) {
                pending.drop(frameLength);  // a whole frame of another command
            } else {
                pending.drop(1);
            }
        }
        if (sinceStart(c) > matchedWaitMs) return CommError;
        clock().sleep(passPauseMs);
    }
}

int receiveMatchedUsb(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                      std::uint8_t commandCode, std::uint8_t expected) {
    // The bytes gather in rxFrame itself; the landing area is the collect buffer.
    PendingBytes pending{c.rxFrame};
    c.rxCount = 0;
    const std::uint32_t waitBound = c.awaitingInventory.load(std::memory_order_relaxed)
                                        ? static_cast<std::uint32_t>(c.scanTime) * 100
                                        : matchedWaitMs;
    const std::size_t frameLength = static_cast<std::size_t>(expected) + 1;
    bool bytesArrived = false;
    for (;;) {
        std::size_t n = 0;
        if (usbReadChunk(c, std::span(c.collectBuffer).first(usbLandingSize), n) == 0 && n > 0) {
            pending.append(std::span(c.collectBuffer).first(n));
            bytesArrived = true;
        }
        while (pending.size() >= frameLength) {
            if (pending[0] == expected && pending[2] == commandCode && frameIntact(pending.first(frameLength))) {
                return deliverMatched(pending, destination, count, frameLength);
            }
            pending.drop(1);
        }
        c.rxCount = static_cast<std::int32_t>(pending.size());
        const std::uint32_t waited = sinceStart(c);
        if (waited > matchedWaitMs && !bytesArrived) return CommError;
        if (waited > waitBound + matchedWaitMs) return CommError;
        clock().sleep(0);  // a yield, so a driver that answers at once does not spin the core
    }
}

}  // namespace

std::uint8_t expectedResponseLength(std::uint8_t commandCode) {
    switch (commandCode) {
        case 0x21: return 17;
        case 0x2F:
        case 0x35:
        case 0x51:
        case 0x76: return 5;
        default: return 0;
    }
}

int receiveResponse(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count) {
    count = 0;
    if (!c.transportUsable() || destination.empty()) return InvalidHandle;
    c.waitStartTick = clock().ticks();
    return c.transportKind == UsbTransport ? receiveResponseUsb(c, destination, count)
                                           : receiveResponseSerialTcp(c, destination, count);
}

int receiveMatched(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                   std::uint8_t commandCode) {
    count = 0;
    const std::uint8_t expected = expectedResponseLength(commandCode);
    if (!c.transportUsable()) return InvalidHandle;
    if (expected == 0 || destination.size() < static_cast<std::size_t>(expected) + 1) return CommError;
    c.waitStartTick = clock().ticks();
    return c.transportKind == UsbTransport ? receiveMatchedUsb(c, destination, count, commandCode, expected)
                                           : receiveMatchedSerialTcp(c, destination, count, commandCode, expected);
}

int checkResponse(ReaderConnection& c, int receiveResult, std::uint8_t command, bool compareEcho) {
    if (receiveResult != ResultOk) return receiveResult;
    if (c.rxCount < 6 || checkCrc(c.rxFrame, static_cast<std::size_t>(c.rxCount)) != ResultOk) return CrcError;
    const Response response(c);
    if (compareEcho && response.reCmd() != command) return ResponseMismatch;
    return response.status();
}

int exchange(ReaderConnection& c, Request& request, ExchangeOptions options) {
    if (!request.fits()) return ParameterError;
    return exchangeFrame(c, request.finish(), request.command(), options);
}

int exchangeFrame(ReaderConnection& c, std::span<const std::uint8_t> frame, std::uint8_t command,
                  ExchangeOptions options) {
    if (!options.keepAwaitingInventory) {
        c.awaitingInventory.store(options.awaitingInventory ? 1 : 0, std::memory_order_relaxed);
    }
    // sendFrame clears a larger head of rxFrame on serial and TCP; clearing here as well would
    // only repeat it.
    if (c.transportKind == UsbTransport) std::fill_n(c.rxFrame.begin(), clearedBeforeSend, 0);
    sendFrame(c, frame);
    const bool matched = options.receive == Receive::Matched ||
                         (options.receive == Receive::Auto && expectedResponseLength(command) != 0);
    const int received = options.receiver ? options.receiver(c, options.receiverContext)
                         : matched        ? receiveMatched(c, c.rxFrame, c.rxCount, command)
                                          : receiveResponse(c, c.rxFrame, c.rxCount);
    if (!options.keepAwaitingInventory) c.awaitingInventory.store(0, std::memory_order_relaxed);
    return checkResponse(c, received, command, options.compareEcho);
}

}  // namespace varnel

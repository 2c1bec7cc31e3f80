#include "core/transport/operations.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace varnel {
namespace {

constexpr std::size_t clearedOnSend = 8000;
constexpr std::uint32_t closePauseMs = 200;

void resetReceiveSide(ReaderConnection& c) {
    c.rxCount = 0;
    std::fill_n(c.rxFrame.begin(), clearedOnSend, 0);
}

int send(ReaderConnection& c, std::span<const std::uint8_t> bytes, bool purge) {
    if (c.transportKind > UsbTransport) return InvalidHandle;
    if (!c.transport || !c.transport->handleValid()) return CommError;
    // TCP always starts the answer afresh; serial only when purging; USB keeps rxFrame alone.
    if (c.transportKind == TcpTransport || (purge && c.transportKind == SerialTransport)) {
        resetReceiveSide(c);
    }
    return c.transport->write(bytes, purge);
}

int install(ReaderConnection& c, std::unique_ptr<Transport> transport, TransportKind kind) {
    if (!transport) return CommError;
    c.transport = std::move(transport);
    c.transportKind = kind;
    return ResultOk;
}

}  // namespace

int serialOpen(ReaderConnection& c, const std::string& device, std::uint8_t baudCode) {
    return install(c, transportFactory().openSerial(device, baudCode), SerialTransport);
}

int tcpConnect(ReaderConnection& c, std::uint32_t tcpPort, const std::string& ipAddress) {
    return install(c, transportFactory().connectTcp(static_cast<std::uint16_t>(tcpPort & 0xFFFF), ipAddress),
                   TcpTransport);
}

int usbOpen(ReaderConnection& c) { return install(c, transportFactory().openUsb(), UsbTransport); }

int sendFrame(ReaderConnection& c, std::span<const std::uint8_t> bytes) { return send(c, bytes, true); }

int sendFrameNoPurge(ReaderConnection& c, std::span<const std::uint8_t> bytes) {
    return send(c, bytes, false);
}

int receiveChunk(ReaderConnection& c, std::span<std::uint8_t> destination) {
    if (c.transportKind != SerialTransport && c.transportKind != TcpTransport) return InvalidHandle;
    if (!c.transport || !c.transport->handleValid()) return -1;
    const int n = c.transport->readChunk(destination);
    return std::clamp(n, -1, static_cast<int>(destination.size()));
}

int usbReadChunk(ReaderConnection& c, std::span<std::uint8_t> destination, std::size_t& count) {
    count = 0;
    if (!c.transport || !c.transport->handleValid()) return UsbIoError;
    const int result = c.transport->usbRead(destination, count);
    count = std::min(count, destination.size());
    return result;
}

int readWaiting(ReaderConnection& c, std::span<std::uint8_t> destination) {
    if (c.transportKind == UsbTransport) {
        std::size_t n = 0;
        return usbReadChunk(c, destination, n) == 0 ? static_cast<int>(n) : -1;
    }
    const int n = receiveChunk(c, destination);
    return c.transportKind <= TcpTransport && n >= 0 ? n : -1;
}

int serialClose(ReaderConnection& c) {
    if (c.transportKind != SerialTransport || !c.isOpen.load() || !c.transport || !c.transport->handleValid()) {
        return ResultOk;
    }
    clock().sleep(closePauseMs);
    c.tagCallback = nullptr;
    if (c.transport->close() != ResultOk) return CommError;
    c.transport.reset();
    c.isOpen = 0;
    return ResultOk;
}

int tcpClose(ReaderConnection& c) {
    if (c.transportKind != TcpTransport || !c.isOpen.load() || !c.transport || !c.transport->handleValid()) {
        return CommError;
    }
    c.tagCallback = nullptr;
    c.transport->close();
    c.transport.reset();
    c.isOpen = 0;
    c.peerIp.clear();
    clock().sleep(closePauseMs);
    return ResultOk;
}

int usbClose(ReaderConnection& c) {
    if (c.transport && c.transport->handleValid()) c.transport->close();
    c.transport.reset();
    c.isOpen = 0;
    return ResultOk;
}

void closeTransport(ReaderConnection& c) {
    c.tagCallback = nullptr;
    if (c.transport) {
        if (c.transport->handleValid()) c.transport->close();
        c.transport.reset();
    }
    c.isOpen = 0;
}

}  // namespace varnel

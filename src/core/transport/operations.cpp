#include "core/transport/operations.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/receive_engine.hpp"

namespace varnel {
namespace {

constexpr std::uint32_t closePauseMs = 200;

int send(ReaderConnection& c, std::span<const std::uint8_t> bytes, bool purge) {
    if (c.transportKind > UsbTransport) return InvalidHandle;
    if (!c.transport || !c.transport->handleValid()) return CommError;
    // TCP always starts the answer afresh; serial only when purging; USB keeps rxCount. The
    // receives write rxFrame before anything reads it, so nothing needs clearing.
    if (c.transportKind == TcpTransport || (purge && c.transportKind == SerialTransport)) {
        c.rxCount = 0;
    }
    return sendLinkFrame(c, bytes, purge);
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

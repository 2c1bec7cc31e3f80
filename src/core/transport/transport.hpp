// The narrow interface between the protocol code and a device channel. A connection owns one
// Transport; the platform transports (serial, TCP, USB) and the tests' scripted transports
// implement it. Framing stays above it: a transport moves bytes, nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace varnel {

enum TransportKind : std::uint32_t { SerialTransport = 0, TcpTransport = 1, UsbTransport = 2 };

// What one read of a link brought.
struct ReadResult {
    enum class Kind : std::uint8_t { Bytes, Nothing, Closed, Failed };
    Kind kind = Kind::Nothing;
    std::size_t count = 0;  // bytes copied (Bytes only)
    int osError = 0;        // errno or GetLastError behind Closed or Failed, when there is one

    static ReadResult bytes(std::size_t n) { return {n > 0 ? Kind::Bytes : Kind::Nothing, n, 0}; }
    static ReadResult nothing() { return {}; }
    static ReadResult closed(int error = 0) { return {Kind::Closed, 0, error}; }
    static ReadResult failed(int error = 0) { return {Kind::Failed, 0, error}; }
};

class Transport {
public:
    virtual ~Transport() = default;

    // Whether the operating-system handle of the channel (port, socket, device) is valid.
    virtual bool handleValid() const = 0;

    // Sends one frame. `purge` empties the receive side first (serial: purge both queues;
    // USB: flush the device); TCP ignores it. ResultOk, CommError or a USB request result.
    virtual int write(std::span<const std::uint8_t> bytes, bool purge) = 0;

    // One read for every kind of link: what is waiting, into `destination`, waiting at most
    // `waitMs` for the first byte (the caller passes what is left of its time, so no read
    // outlasts the receive it serves). Returns as soon as bytes are there; never more than
    // `destination` holds. Closed means the peer or device is gone for good (a close or reset
    // of the peer, a vanished device, or shutdown()); Failed is a failure that may pass.
    virtual ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) = 0;

    // The longest one read waits on this channel even when the caller has more time: the
    // port's or socket's own read wait (serial at open 1,290 ms, after a speed switch 0; TCP
    // 1 s). The receives still see their pacing and stop requests between reads.
    virtual std::uint32_t readWaitLimitMs() const = 0;

    // Called from another thread while a call may be inside read or write: wakes a read that
    // waits and makes every later read and write fail at once. The handle stays valid until
    // close(), which runs only once no call uses the transport any more.
    virtual void shutdown() {}

    // Releases the channel. ResultOk, or CommError when the operating system refused (the
    // handle then stays valid).
    virtual int close() = 0;

    // Serial only: after the reader accepted a new speed, switch the host port to it with the
    // reads-return-at-once time-outs and the large queues. CommError when that failed (the
    // port is then closed).
    virtual int switchSpeed(std::uint8_t baudCode) {
        (void)baudCode;
        return CommError;
    }
};

// Opens channels. The platform provides one; tests install their own to hand out scripted
// transports to the open exports.
class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    // Null on failure; everything acquired is released again.
    virtual std::unique_ptr<Transport> openSerial(const std::string& device, std::uint8_t baudCode) = 0;
    virtual std::unique_ptr<Transport> connectTcp(std::uint16_t port, const std::string& ipAddress) = 0;
    virtual std::unique_ptr<Transport> openUsb() = 0;
};

// The platform's channels, defined once per platform (posix/, win32/); null on failure.
std::unique_ptr<Transport> openPlatformSerial(const std::string& device, std::uint8_t baudCode);
std::unique_ptr<Transport> connectPlatformTcp(std::uint16_t port, const std::string& ipAddress);
std::unique_ptr<Transport> openPlatformUsb();

TransportFactory& platformTransportFactory();
TransportFactory& transportFactory();
void installTransportFactory(TransportFactory* replacement);  // null restores the platform's

// The device that serial port number `port` names on this platform.
std::string serialDeviceName(int port);

// Bit rate of a BaudCode: 0 = 9600, 1 = 19200, 2 = 38400, 6 = 115200, 7 = 921600, else 57600.
std::uint32_t baudRate(std::uint8_t baudCode);

}  // namespace varnel

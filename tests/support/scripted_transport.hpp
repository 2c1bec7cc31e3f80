// A transport for tests: releases chunks of bytes at given virtual times, answers sent frames
// through a responder, and records every frame sent. USB goes through the library's own USB
// transport over a simulated driver, so its request protocol is exercised too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/connection.hpp"
#include "core/transport/usb_device.hpp"
#include "virtual_clock.hpp"

namespace varnel::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds a ResponseFrame (Len, Adr, reCmd, Status, data, CRC).
Bytes responseFrame(std::uint8_t adr, std::uint8_t reCmd, std::uint8_t status,
                    std::span<const std::uint8_t> data = {});
Bytes responseFrame(std::uint8_t adr, std::uint8_t reCmd, std::uint8_t status,
                    std::initializer_list<std::uint8_t> data);
Bytes concat(std::initializer_list<Bytes> parts);
// Builds a CommandFrame (Len, Adr, Cmd, data, CRC) as the reader must receive it.
Bytes commandFrame(std::uint8_t adr, std::uint8_t command, std::span<const std::uint8_t> data = {});
Bytes commandFrame(std::uint8_t adr, std::uint8_t command,
                   std::initializer_list<std::uint8_t> data);

// The longest a read waits for its first byte, in virtual time (never longer than its caller
// asks): as the platform transports do.
enum class ReadWait {
    Immediate,       // returns at once (serial after a speed switch, USB driver reads)
    SerialTimeouts,  // up to 1,290 ms (the time-outs set at open)
    TcpReadiness,    // up to 1 s (the readiness wait)
};

// The peer side of a scripted channel, shared between the test and the transport.
class Script {
  public:
    Script(VirtualClock& clock, TransportKind kind, ReadWait wait);

    // Bytes that arrive at virtual time `tick`.
    void at(std::uint32_t tick, Bytes bytes);
    // Bytes that arrive `delayMs` after the next frame is sent.
    void afterNextSend(std::uint32_t delayMs, Bytes bytes);
    // Called for every frame sent; may queue answers with at() / afterSend().
    std::function<void(const Bytes& frame, Script& script)> responder;
    // Queues bytes `delayMs` after the current frame (for use inside the responder).
    void afterSend(std::uint32_t delayMs, Bytes bytes);

    std::vector<Bytes> sent() const;
    std::size_t pendingChunks() const;

    // Knobs.
    bool failWrites = false;       // writes report CommError
    bool failClose = false;        // close reports CommError
    bool failSpeedSwitch = false;  // switchSpeed fails (and closes)
    int readChunkResult = 1;       // 1: normal; 0: every read finds nothing; -1: every read fails
    // The peer goes away at this tick: with closeError 0 it closes (what it sent before still
    // arrives, then reads answer Closed); otherwise it resets (reads answer Closed with that
    // error at once, what was still pending is lost). USB: the device is gone.
    std::uint32_t closeAt = UINT32_MAX;
    int closeError = 0;
    std::size_t maxRead = 0;  // bytes per read; 0: the transport's own limit
    std::uint32_t lastBaudCode = 0xFFFF;
    int closeCount = 0;
    // Reads that find nothing wait, in real time, until bytes come or the transport is shut
    // down: a call blocked in a read, for the tests of a close on another thread.
    std::atomic<bool> blockingReads{false};
    std::atomic<int> blockedReads{0};  // reads waiting now
    std::atomic<bool> shutDown{false};
    void shutdownTransport();

    // Transport side.
    VirtualClock& clock;
    const TransportKind kind;
    ReadWait wait;
    bool open = true;
    bool speedSwitched = false;

    std::size_t take(std::span<std::uint8_t> destination, std::size_t limit);
    // A blocking read: what take() gives once there is something, or 0 after a shutdown.
    std::size_t takeWaiting(std::span<std::uint8_t> destination, std::size_t limit);
    bool peerGone() const;              // closeAt has passed
    std::uint32_t nextRelease() const;  // UINT32 max when none
    std::size_t availableNow() const;
    void recordSend(std::span<const std::uint8_t> bytes);

  private:
    struct Chunk {
        std::uint32_t at;
        Bytes bytes;
    };
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any arrived_;
    std::deque<Chunk> chunks_;
    std::vector<Chunk> onNextSend_;
    std::vector<Bytes> sent_;
    std::uint32_t sendTick_ = 0;
};

// The simulated USB driver behind a Script: every request completes at once unless a knob says
// otherwise.
struct UsbKnobs {
    int pendingReads = 0;          // the next n data reads are pending...
    bool pendingCompletes = true;  // ...and then complete within their wait (else time out)
    std::uint32_t pendingMs = 10;  // virtual time a pending request takes
    bool waitFails = false;
    bool issueFails = false;
    std::uint32_t availableOverride = 0;  // a lying available count (0: truthful)
    bool lateCompletion = false;          // a timed-out read still completes, at cancel time
    // The count of waiting bytes waits, within the request's wait, for bytes to arrive (and
    // answers 0 when none did), as a driver that blocks does: time passes in the read, not in
    // the receive's passes.
    bool availableWaits = false;
    int overlappingRequests = 0;       // requests issued while one was still outstanding
    std::vector<std::uint32_t> codes;  // every control code issued
};

std::unique_ptr<Transport> makeScriptedTransport(std::shared_ptr<Script> script,
                                                 std::shared_ptr<UsbKnobs> usb = nullptr);

// Hands scripted transports to the open exports while installed.
class ScriptedFactory final : public TransportFactory {
  public:
    explicit ScriptedFactory(VirtualClock& clock);
    ~ScriptedFactory() override;

    // The next opens of each kind get these scripts; an empty queue makes the open fail.
    std::shared_ptr<Script> nextSerial(ReadWait wait = ReadWait::Immediate);
    std::shared_ptr<Script> nextTcp(ReadWait wait = ReadWait::Immediate);
    std::shared_ptr<Script> nextUsb(std::shared_ptr<UsbKnobs> knobs = nullptr);

    std::vector<std::string> serialDevicesTried;
    std::vector<std::string> tcpPeersTried;
    std::vector<std::uint16_t> tcpPortsTried;

    std::unique_ptr<Transport> openSerial(const std::string& device,
                                          std::uint8_t baudCode) override;
    std::unique_ptr<Transport> connectTcp(std::uint16_t port,
                                          const std::string& ipAddress) override;
    std::unique_ptr<Transport> openUsb() override;

    // Serial opens succeed only for these devices (empty: any device).
    std::vector<std::string> serialDevicesPresent;
    std::function<void()> duringTcpConnect;  // runs inside connectTcp (races)

  private:
    VirtualClock& clock_;
    std::deque<std::shared_ptr<Script>> serial_, tcp_;
    std::deque<std::pair<std::shared_ptr<Script>, std::shared_ptr<UsbKnobs>>> usb_;
};

// A reader that answers command 0x21 with its information, for opens.
Bytes readerInformation(std::uint8_t adr, std::uint8_t scanTime = 0x0A);
void answerHandshake(Script& script, std::uint8_t adr = 0x00, std::uint8_t scanTime = 0x0A);

// A connection in a slot with a scripted transport, without going through an open export.
struct TestConnection {
    int handle = -1;
    ReaderConnection* connection = nullptr;
    std::shared_ptr<Script> script;
    std::shared_ptr<UsbKnobs> usb;
    ~TestConnection();
};
std::unique_ptr<TestConnection> installTestConnection(VirtualClock& clock, TransportKind kind,
                                                      ReadWait wait = ReadWait::Immediate,
                                                      std::uint8_t lastAddress = 0x00);

}  // namespace varnel::testing

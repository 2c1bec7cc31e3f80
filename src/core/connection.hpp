// ReaderConnection: one connection's transport, frame buffers, flags and TagCallback, and the
// process-wide ConnectionTable of 255 slots that owns them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/link_observer.hpp"
#include "core/transport/transport.hpp"
#include "varnel.h"

namespace varnel {

inline constexpr std::size_t txFrameSize = 256;
inline constexpr std::size_t workBufferSize = 65536;
// The receive engine's pending bytes: less than one frame (256 bytes) is ever held between
// reads, so this takes that plus the largest read (a TCP read of 2,048 bytes) with room over.
inline constexpr std::size_t receiveWindowSize = 4096;
inline constexpr int maxHandle = 255;

using WorkBuffer = std::array<std::uint8_t, workBufferSize>;

enum class ConnectionLifetime : int { Opening, Serving, Closing };

// The buffers are left uninitialised on purpose: a connection's pages become resident only as
// its receives use them, so an idle connection costs a few KiB, not its 136 KiB of buffers.
// Nothing reads a buffer beyond what was written to it (rxCount, the window's indices).
struct ReaderConnection {
    ReaderConnection() {}  // user-provided, so that new ReaderConnection() does not zero them

    std::array<std::uint8_t, txFrameSize> txFrame{};
    std::unique_ptr<Transport> transport;  // the channel: port, socket or USB device
    std::uint32_t waitStartTick = 0;
    std::uint32_t waitNowTick = 0;
    std::uint32_t sweepTick = 0;
    std::uint8_t scanTime = 0;
    // Owners: `window` holds the bytes the engine has received and not yet taken as frames;
    // rxFrame the answer of the last receive (its accepted frames back to back, or one raw
    // read), rxCount bytes of it; `store` what a multi-frame receive stages before it may be
    // written to the caller (a chunk series, the WiFi list).
    std::array<std::uint8_t, receiveWindowSize> window;
    WorkBuffer rxFrame;
    WorkBuffer store;
    std::int32_t rxCount = 0;
    std::uint8_t lastAddress = 0;
    std::mutex connectionLock;
    // Read and written across threads: a close export on one thread, an inventory on another.
    std::atomic<int> awaitingInventory{0};
    std::atomic<int> stopRequested{0};
    std::atomic<int> inventoryBusy{0};
    std::atomic<int> isOpen{0};
    std::string peerIp;
    std::uint32_t tcpPort = 0;
    std::uint32_t transportKind = SerialTransport;
    int selfHandle = 0;
    std::uint32_t callbackMode = 0;
    TagCallback tagCallback = nullptr;
    TagCallbackEx tagCallbackEx = nullptr;  // InitRFIDCallBackEx: called with callbackUserData
    void* callbackUserData = nullptr;
    SecretMarks txSecrets;  // password and key runs of the request in txFrame (Request::secret)
    // The awaited answer carries passwords or keys: its data is traced masked.
    bool answerHoldsSecrets = false;
    LinkCounters counters;  // kept by the receive engine
    // Calls made on the connection so far (CallScope counts them): a call's drops are told apart
    // from the previous call's by it.
    mutable std::atomic<std::uint64_t> callsStarted{0};
    // Lifetime. The slot holds one reference and every call in flight another; whoever lets go
    // of the last closes what is still open and frees the connection. Calls are admitted only
    // while it serves: not while an open is still handshaking, nor once a close has begun.
    std::atomic<int> references{1};
    std::atomic<ConnectionLifetime> lifetime{ConnectionLifetime::Opening};

    // The transport's handle for this connection's kind is valid and the kind is known.
    bool transportUsable() const {
        return transportKind <= UsbTransport && transport && transport->handleValid();
    }
    std::span<std::uint8_t> rx() { return rxFrame; }
};

// What the slot holds now, whatever its lifetime, without taking a reference: for the opener of
// a connection it has not published yet, and for tests. Calls use ConnectionHold.
ReaderConnection* connectionAt(int handle);

// A call's reference to the handle's connection. Empty for a handle outside 1 to 255, an empty
// slot, or a connection that is not serving (opening, or closing): the connection cannot be
// freed while a hold on it lives.
class ConnectionHold {
  public:
    explicit ConnectionHold(int handle) noexcept;
    ConnectionHold(ConnectionHold&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;
    ConnectionHold& operator=(ConnectionHold&&) = delete;
    ~ConnectionHold();

    explicit operator bool() const { return c_ != nullptr; }
    ReaderConnection& operator*() const { return *c_; }
    ReaderConnection* operator->() const { return c_; }
    ReaderConnection* get() const { return c_; }

  private:
    ReaderConnection* c_ = nullptr;
};

// Re-entry: the calls this thread is inside, innermost first. A call on a connection from
// inside a call on the same connection (a TagCallback, a trace handler) would run over the
// buffers of the call it interrupts, or wait for its own lock.
class CallScope {
  public:
    explicit CallScope(const ReaderConnection& c) noexcept;
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope();

  private:
    friend bool insideCallOn(const ReaderConnection& c);
    const ReaderConnection* connection_;
    const CallScope* outer_;
};
bool insideCallOn(const ReaderConnection& c);
bool insideAnyCall();

// Slot choice: installs a new ReaderConnection in the lowest empty slot and writes its handle;
// it admits no calls until it is published. ConnectionBusy when all 255 slots are taken,
// CommError when it cannot be allocated; in both cases nothing is installed.
int reserveConnection(int& handle);
// The opened connection starts serving calls.
void publishConnection(ReaderConnection& c);
// reserveConnection and publishConnection at once (a connection set up by hand, in tests).
int installConnection(int& handle);

// The close of a connection, by the one caller that wins it (the others get false): calls
// that start from here on are refused, the transport is shut down so a call blocked in a read
// returns at once, and the slot is emptied. The caller holds `hold` and still owns it.
bool beginClose(ConnectionHold& hold);
// After beginClose: waits until every other call has left the connection, unless this thread
// is itself inside a call (a close from a TagCallback must not wait for calls that may be
// waiting for it); then the transport is the caller's to close. False when it did not wait:
// the last call to leave closes the transport and frees the connection.
bool awaitCallsLeaving(ConnectionHold& hold);

// Closes and frees the slot's connection (closing its transport if still open) and empties the
// slot, as soon as no call is inside it. For tests and for opens that failed.
void destroyConnection(int handle);

// Test seam: replaces the allocation of a ReaderConnection (null restores the default).
using ConnectionAllocator = ReaderConnection* (*)();
void installConnectionAllocator(ConnectionAllocator allocator);

}  // namespace varnel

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
    // Set when a replacing OpenNetPort closed this connection while it awaited an inventory:
    // its slot is reclaimed by the next open once that wait is over.
    std::atomic<bool> orphaned{false};

    // The transport's handle for this connection's kind is valid and the kind is known.
    bool transportUsable() const {
        return transportKind <= UsbTransport && transport && transport->handleValid();
    }
    std::span<std::uint8_t> rx() { return rxFrame; }
};

// Slot access. A handle check is a range test and one lookup, without a lock.
ReaderConnection* connectionAt(int handle);

// Slot choice: installs a new ReaderConnection in the lowest empty slot and writes its handle.
// ConnectionBusy when all 255 slots are taken, CommError when it cannot be allocated; in both
// cases nothing is installed.
int installConnection(int& handle);
// Destroys the slot's connection (closing its transport if still open) and empties the slot.
void destroyConnection(int handle);

// Test seam: replaces the allocation of a ReaderConnection (null restores the default).
using ConnectionAllocator = ReaderConnection* (*)();
void installConnectionAllocator(ConnectionAllocator allocator);

}  // namespace varnel

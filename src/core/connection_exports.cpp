// Opening and closing connections, and the TagCallback registration.
#include <atomic>
#include <string>

#include "core/clock.hpp"
#include "core/export.hpp"
#include "core/handshake.hpp"
#include "core/open_failure.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

constexpr std::uint32_t closePauseMs = 200;
constexpr int autoOpenLastPort = 9;

std::atomic_flag openInProgress = ATOMIC_FLAG_INIT;

void reportLink(int handle, LinkEventKind kind) {
    LinkEvent event;
    event.handle = handle;
    event.kind = kind;
    reportLinkEvent(event);
}

// Slot choice, transport open and handshake; on any failure the slot is empty again and
// *handle is -1. The connection admits calls only once it is open.
template <typename OpenTransport>
int openConnection(unsigned char* address, int* handle, OpenTransport&& openTransport) {
    if (handle == nullptr) return ParameterError;
    *handle = -1;
    if (address == nullptr) return ParameterError;
    int slot = -1;
    const int reserved = reserveConnection(slot);
    if (reserved != ResultOk) return reserved;
    ReaderConnection& c = *connectionAt(slot);
    int result = CommError;
    clearOpenFailure();
    try {
        result = openTransport(c);
        if (result != ResultOk) {
            noteOpenFailureUnlessNoted(VARNEL_OPEN_LINK_FAILED);
        } else {
            result = openHandshake(c, address);
            if (result != ResultOk) noteOpenFailure(VARNEL_OPEN_NO_ANSWER, 0);
        }
    } catch (...) {
        noteOpenFailureUnlessNoted(VARNEL_OPEN_LINK_FAILED);
        result = CommError;
    }
    if (result != ResultOk) {
        destroyConnection(slot);
        return CommError;
    }
    c.stopRequested = 0;
    publishConnection(c);
    *handle = slot;
    reportLink(slot, LinkEventKind::ConnectionOpened);
    return ResultOk;
}

int openSerialDevice(const std::string& device, unsigned char* address, unsigned char baudCode,
                     int* handle) {
    return openConnection(address, handle,
                          [&](ReaderConnection& c) { return serialOpen(c, device, baudCode); });
}

// The duplicate check of OpenNetPort: the first TCP connection to the same address text and
// port is closed once the calls inside it have left (they return at once: its transport is
// shut down). ConnectionBusy when it awaited an inventory, or when this thread is inside a
// call on it (a TagCallback cannot replace its own connection).
int replaceDuplicate(const std::string& ipAddress, std::uint32_t tcpPort) {
    for (int n = 1; n <= maxHandle; ++n) {
        ConnectionHold c(n);
        if (!c || c->transportKind != TcpTransport || c->peerIp != ipAddress ||
            c->tcpPort != tcpPort) {
            continue;
        }
        if (insideCallOn(*c)) return ConnectionBusy;
        c->stopRequested = 1;
        const bool inventoryWaits = c->awaitingInventory.load() != 0;
        if (!beginClose(c)) return ResultOk;  // another close has it
        if (awaitCallsLeaving(c)) tcpClose(*c);
        reportLink(n, LinkEventKind::ConnectionClosed);
        return inventoryWaits ? ConnectionBusy : ResultOk;
    }
    return ResultOk;
}

struct OpenInProgressGuard {
    bool acquired = !openInProgress.test_and_set(std::memory_order_acq_rel);
    ~OpenInProgressGuard() {
        if (acquired) openInProgress.clear(std::memory_order_release);
    }
};

}  // namespace
}  // namespace varnel

using namespace varnel;

extern "C" {

VARNEL_API int OpenComPort(int port, unsigned char* address, unsigned char baudCode, int* handle) {
    noteOpenFailure(VARNEL_OPEN_NOT_STARTED, 0);
    if (port > maxHandle || port < 0) {
        if (handle) *handle = -1;
        return CommError;
    }
    return openSerialDevice(serialDeviceName(port), address, baudCode, handle);
}

VARNEL_API int OpenComPortByPath(const char* devicePath, unsigned char* address,
                                 unsigned char baudCode, int* handle) {
    noteOpenFailure(VARNEL_OPEN_NOT_STARTED, 0);
    if (devicePath == nullptr || *devicePath == '\0') {
        if (handle) *handle = -1;
        return ParameterError;
    }
    return openSerialDevice(devicePath, address, baudCode, handle);
}

VARNEL_API int AutoOpenComPort(int* port, unsigned char* address, unsigned char baudCode,
                               int* handle) {
    if (port == nullptr) return ParameterError;
    for (int n = 1; n <= autoOpenLastPort; ++n) {
        const int result = OpenComPort(n, address, baudCode, handle);
        if (result == ResultOk) {
            *port = n;
            return ResultOk;
        }
        if (result == ParameterError) return result;
    }
    return CommError;
}

VARNEL_API int CloseSpecComPort(int handle) {
    if (handle < 1 || handle > maxHandle) return InvalidHandle;
    ConnectionHold c(handle);
    if (!c || !c->isOpen.load() || c->transportKind != SerialTransport) return CommError;
    if (insideCallOn(*c)) return ConnectionBusy;
    c->stopRequested = 1;
    varnel::clock().sleep(closePauseMs);
    if (c->awaitingInventory.load() != 0) return ConnectionBusy;
    if (!beginClose(c)) return CommError;  // another close was first: the slot is empty
    try {
        if (awaitCallsLeaving(c)) serialClose(*c);
    } catch (...) {
    }
    reportLink(handle, LinkEventKind::ConnectionClosed);
    return ResultOk;
}

VARNEL_API int CloseComPort(void) {
    for (int n = 1; n <= maxHandle; ++n) CloseSpecComPort(n);
    return ResultOk;
}

VARNEL_API int OpenNetPort(int tcpPort, const char* ipAddress, unsigned char* address,
                           int* handle) {
    noteOpenFailure(VARNEL_OPEN_NOT_STARTED, 0);
    const OpenInProgressGuard guard;
    if (!guard.acquired) return ConnectionBusy;
    // A port outside 1 to 65535 is refused rather than cut to its low 16 bits, which would
    // connect to a port the caller never named.
    if (ipAddress == nullptr || tcpPort < 1 || tcpPort > 65535) {
        if (handle) *handle = -1;
        return ParameterError;
    }
    try {
        const std::string peer(ipAddress);
        const auto port = static_cast<std::uint32_t>(tcpPort);
        const int replaced = replaceDuplicate(peer, port);
        if (replaced != ResultOk) {
            if (handle) *handle = -1;
            return replaced;
        }
        return openConnection(address, handle, [&](ReaderConnection& c) {
            c.tcpPort = port;
            c.peerIp = peer;
            return tcpConnect(c, port, peer);
        });
    } catch (...) {
        return CommError;
    }
}

VARNEL_API int CloseNetPort(int handle) {
    ConnectionHold c(handle);
    if (!c) return InvalidHandle;
    if (!c->isOpen.load() || c->transportKind != TcpTransport) return CommError;
    if (insideCallOn(*c)) return ConnectionBusy;
    c->stopRequested = 1;
    if (c->inventoryBusy.load() != 0) return ConnectionBusy;
    if (!beginClose(c)) return InvalidHandle;  // another close was first
    int result = ResultOk;
    try {
        if (awaitCallsLeaving(c)) tcpClose(*c);
    } catch (...) {
        result = CommError;
    }
    reportLink(handle, LinkEventKind::ConnectionClosed);
    return result;
}

VARNEL_API int OpenUSBPort(unsigned char* address, int* handle) {
    noteOpenFailure(VARNEL_OPEN_NOT_STARTED, 0);
    return openConnection(address, handle, [](ReaderConnection& c) { return usbOpen(c); });
}

VARNEL_API int CloseUSBPort(int handle) {
    if (handle < 1 || handle > maxHandle) return InvalidHandle;
    ConnectionHold c(handle);
    if (!c || !c->isOpen.load() || c->transportKind != UsbTransport) return CommError;
    if (insideCallOn(*c)) return ConnectionBusy;
    if (!beginClose(c)) return CommError;
    if (awaitCallsLeaving(c)) usbClose(*c);
    reportLink(handle, LinkEventKind::ConnectionClosed);
    return ResultOk;
}

VARNEL_API void InitRFIDCallBack(TagCallback callback, int callbackMode, int handle) {
    const ConnectionHold c(handle);
    if (!c || callback == nullptr) return;
    c->tagCallback = callback;
    c->tagCallbackEx = nullptr;
    c->callbackMode = static_cast<std::uint32_t>(callbackMode);
}

// Registering either kind of callback replaces the other; a null callback is ignored alike.
VARNEL_API void InitRFIDCallBackEx(TagCallbackEx callback, int callbackMode, void* userData,
                                   int handle) {
    const ConnectionHold c(handle);
    if (!c || callback == nullptr) return;
    c->tagCallbackEx = callback;
    c->callbackUserData = userData;
    c->tagCallback = nullptr;
    c->callbackMode = static_cast<std::uint32_t>(callbackMode);
}

}  // extern "C"

CVarnel::CVarnel() = default;
CVarnel& CVarnel::operator=(const CVarnel&) {
    return *this;
}

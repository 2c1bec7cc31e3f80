// Opening and closing connections, and the TagCallback registration.
#include <atomic>
#include <string>

#include "core/clock.hpp"
#include "core/export.hpp"
#include "core/handshake.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

constexpr std::uint32_t closePauseMs = 200;
constexpr int autoOpenLastPort = 9;

std::atomic_flag openInProgress = ATOMIC_FLAG_INIT;

// Slot choice, transport open and handshake; on any failure the slot is empty again and
// *handle is -1.
template <typename OpenTransport>
int openConnection(unsigned char* address, int* handle, OpenTransport&& openTransport) {
    if (handle == nullptr) return ParameterError;
    *handle = -1;
    if (address == nullptr) return ParameterError;
    int slot = -1;
    const int installed = installConnection(slot);
    if (installed != ResultOk) return installed;
    ReaderConnection& c = *connectionAt(slot);
    int result = CommError;
    try {
        result = openTransport(c);
        if (result == ResultOk) result = openHandshake(c, address);
    } catch (...) {
        result = CommError;
    }
    if (result != ResultOk) {
        destroyConnection(slot);
        return CommError;
    }
    *handle = slot;
    return ResultOk;
}

int openSerialDevice(const std::string& device, unsigned char* address, unsigned char baudCode, int* handle) {
    const int result = openConnection(address, handle, [&](ReaderConnection& c) {
        return serialOpen(c, device, baudCode);
    });
    if (result == ResultOk) connectionAt(*handle)->stopRequested = 0;
    return result;
}

// The duplicate check of OpenNetPort: the first TCP connection to the same address text is
// closed; ConnectionBusy when it awaits an inventory (it then stays, closed, in its slot).
int replaceDuplicate(const std::string& ipAddress) {
    for (int n = 1; n <= maxHandle; ++n) {
        ReaderConnection* c = connectionAt(n);
        if (c == nullptr || c->transportKind != TcpTransport || c->peerIp != ipAddress) continue;
        c->stopRequested = 1;
        {
            const std::lock_guard<std::mutex> hold(c->connectionLock);
            tcpClose(*c);
        }
        c->tcpPort = 0;
        c->peerIp.clear();
        if (c->awaitingInventory.load() != 0) {
            c->orphaned = true;
            return ConnectionBusy;
        }
        destroyConnection(n);
        return ResultOk;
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
    if (port > maxHandle || port < 0) {
        if (handle) *handle = -1;
        return CommError;
    }
    return openSerialDevice(serialDeviceName(port), address, baudCode, handle);
}

VARNEL_API int OpenComPortByPath(const char* devicePath, unsigned char* address, unsigned char baudCode,
                                 int* handle) {
    if (devicePath == nullptr || *devicePath == '\0') {
        if (handle) *handle = -1;
        return ParameterError;
    }
    return openSerialDevice(devicePath, address, baudCode, handle);
}

VARNEL_API int AutoOpenComPort(int* port, unsigned char* address, unsigned char baudCode, int* handle) {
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
    ReaderConnection* c = connectionAt(handle);
    if (c == nullptr || !c->isOpen.load() || c->transportKind != SerialTransport) return CommError;
    c->stopRequested = 1;
    varnel::clock().sleep(closePauseMs);
    if (c->awaitingInventory.load() != 0) return ConnectionBusy;
    try {
        const std::lock_guard<std::mutex> hold(c->connectionLock);
        serialClose(*c);
    } catch (...) {
    }
    destroyConnection(handle);
    return ResultOk;
}

VARNEL_API int CloseComPort(void) {
    for (int n = 1; n <= maxHandle; ++n) CloseSpecComPort(n);
    return ResultOk;
}

VARNEL_API int OpenNetPort(int tcpPort, const char* ipAddress, unsigned char* address, int* handle) {
    const OpenInProgressGuard guard;
    if (!guard.acquired) return ConnectionBusy;
    if (ipAddress == nullptr) {
        if (handle) *handle = -1;
        return ParameterError;
    }
    try {
        const std::string peer(ipAddress);
        const int replaced = replaceDuplicate(peer);
        if (replaced != ResultOk) return replaced;
        const int result = openConnection(address, handle, [&](ReaderConnection& c) {
            return tcpConnect(c, static_cast<std::uint32_t>(tcpPort), peer);
        });
        if (result != ResultOk) return result;
        ReaderConnection& c = *connectionAt(*handle);
        c.tcpPort = static_cast<std::uint32_t>(tcpPort);
        c.peerIp = peer;
        c.stopRequested = 0;
        return ResultOk;
    } catch (...) {
        return CommError;
    }
}

VARNEL_API int CloseNetPort(int handle) {
    ReaderConnection* c = connectionAt(handle);
    if (c == nullptr) return InvalidHandle;
    if (!c->isOpen.load() || c->transportKind != TcpTransport) return CommError;
    c->stopRequested = 1;
    if (c->inventoryBusy.load() != 0) return ConnectionBusy;
    try {
        {
            const std::lock_guard<std::mutex> hold(c->connectionLock);
            tcpClose(*c);
        }
        destroyConnection(handle);
    } catch (...) {
        return CommError;
    }
    return ResultOk;
}

VARNEL_API int OpenUSBPort(unsigned char* address, int* handle) {
    return openConnection(address, handle, [](ReaderConnection& c) { return usbOpen(c); });
}

VARNEL_API int CloseUSBPort(int handle) {
    if (handle < 1 || handle > maxHandle) return InvalidHandle;
    ReaderConnection* c = connectionAt(handle);
    if (c == nullptr || !c->isOpen.load() || c->transportKind != UsbTransport) return CommError;
    usbClose(*c);
    destroyConnection(handle);
    return ResultOk;
}

VARNEL_API void InitRFIDCallBack(TagCallback callback, int callbackMode, int handle) {
    ReaderConnection* c = connectionAt(handle);
    if (c == nullptr || callback == nullptr) return;
    c->tagCallback = callback;
    c->tagCallbackEx = nullptr;
    c->callbackMode = static_cast<std::uint32_t>(callbackMode);
}

// Registering either kind of callback replaces the other; a null callback is ignored alike.
VARNEL_API void InitRFIDCallBackEx(TagCallbackEx callback, int callbackMode, void* userData,
                                   int handle) {
    ReaderConnection* c = connectionAt(handle);
    if (c == nullptr || callback == nullptr) return;
    c->tagCallbackEx = callback;
    c->callbackUserData = userData;
    c->tagCallback = nullptr;
    c->callbackMode = static_cast<std::uint32_t>(callbackMode);
}

}  // extern "C"

CVarnel::CVarnel() = default;
CVarnel& CVarnel::operator=(const CVarnel&) { return *this; }

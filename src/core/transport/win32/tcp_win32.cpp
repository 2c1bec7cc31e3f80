// TCP through Winsock 2: a non-blocking connect with a 1 s readiness wait, then blocking sends
// and readiness-bounded receives. Each connection holds one start of the sockets library.
#include <algorithm>

#include "core/transport/win32/win32_transports.hpp"

namespace varnel {
namespace {

constexpr long readinessWaitSeconds = 1;
constexpr int sendAttempts = 3;

enum class Readiness { Read, Write, Connecting };

// Winsock reports a failed non-blocking connect in the exception set, not as writable; watching
// it while connecting ends a refused connect at once instead of after the whole wait. (Only
// then: for reads it would also report out-of-band data, and a recv would then block.)
bool waitFor(SOCKET socket, Readiness readiness, long waitMs = readinessWaitSeconds * 1000) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    fd_set* readable = readiness == Readiness::Read ? &ready : nullptr;
    fd_set* writable = readiness == Readiness::Read ? nullptr : &ready;
    fd_set* exceptions = readiness == Readiness::Connecting ? &failed : nullptr;
    if (select(0, readable, writable, exceptions, &wait) <= 0) return false;
    return FD_ISSET(socket, &ready) && !(exceptions && FD_ISSET(socket, exceptions));
}

// Errors after which the connection can never carry another byte.
bool peerGone(int error) {
    switch (error) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAETIMEDOUT:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENETDOWN:
        case WSAENOTSOCK:
            return true;
        default:
            return false;
    }
}

bool setNonBlocking(SOCKET socket, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(socket, FIONBIO, &mode) == 0;
}

class Win32TcpTransport final : public Transport {
  public:
    Win32TcpTransport() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 0), &data);  // a failure shows in socket()
    }
    ~Win32TcpTransport() override {
        close();
        releaseLibrary();
    }

    bool open() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        return handleValid();
    }
    SOCKET socket() const { return socket_; }

    bool handleValid() const override { return socket_ != INVALID_SOCKET; }

    int write(std::span<const std::uint8_t> bytes, bool) override {
        if (!handleValid()) return CommError;
        if (!waitFor(socket_, Readiness::Write)) return CommError;
        const int length = static_cast<int>(bytes.size());
        for (int attempt = 0; attempt < sendAttempts; ++attempt) {
            if (send(socket_, reinterpret_cast<const char*>(bytes.data()), length, 0) > 0)
                return ResultOk;
        }
        return CommError;
    }

    // Waits for readability within the caller's bound, then takes what the socket holds. A
    // zero-byte receive is the peer's close; a reset or an unreachable peer is gone as well.
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (!handleValid()) return ReadResult::closed(WSAENOTSOCK);
        const long wait = static_cast<long>(std::min(waitMs, readWaitLimitMs()));
        if (!waitFor(socket_, Readiness::Read, wait)) return ReadResult::nothing();
        const int wanted = static_cast<int>(std::min<std::size_t>(destination.size(), 65536));
        const int n = recv(socket_, reinterpret_cast<char*>(destination.data()), wanted, 0);
        if (n > 0) return ReadResult::bytes(static_cast<std::size_t>(std::min(n, wanted)));
        if (n == 0) return wanted == 0 ? ReadResult::nothing() : ReadResult::closed();
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAEINTR) return ReadResult::nothing();
        return peerGone(error) ? ReadResult::closed(error) : ReadResult::failed(error);
    }

    std::uint32_t readWaitLimitMs() const override { return readinessWaitSeconds * 1000; }

    int close() override {
        if (!handleValid()) return ResultOk;
        shutdown(socket_, SD_SEND);
        if (closesocket(socket_) != 0) return CommError;
        socket_ = INVALID_SOCKET;
        releaseLibrary();
        return ResultOk;
    }

  private:
    void releaseLibrary() {
        if (libraryHeld_) WSACleanup();
        libraryHeld_ = false;
    }

    SOCKET socket_ = INVALID_SOCKET;
    bool libraryHeld_ = true;
};

bool connectWithin(SOCKET socket, const sockaddr_in& address) {
    if (!setNonBlocking(socket, true)) return false;
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK || !waitFor(socket, Readiness::Connecting))
            return false;
        int pendingError = 0;
        int length = sizeof pendingError;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pendingError),
                       &length) != 0 ||
            pendingError != 0) {
            return false;
        }
    }
    return setNonBlocking(socket, false);
}

}  // namespace

std::unique_ptr<Transport> connectPlatformTcp(std::uint16_t port, const std::string& ipAddress) {
    auto transport = std::make_unique<Win32TcpTransport>();
    if (!transport->open()) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ipAddress.c_str());
    if (!connectWithin(transport->socket(), address)) return nullptr;
    // One frame per write: send it at once rather than waiting to coalesce.
    const BOOL on = TRUE;
    setsockopt(transport->socket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
    return transport;
}

}  // namespace varnel

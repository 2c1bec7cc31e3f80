// TCP through Winsock 2: a non-blocking connect with a 1 s readiness wait (for all the
// addresses of the peer together), then blocking sends and readiness-bounded receives. Each
// connection holds one start of the sockets library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "core/open_failure.hpp"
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

    bool open(int family) {
        socket_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        return handleValid();
    }
    SOCKET socket() const { return socket_; }

    bool handleValid() const override { return socket_ != INVALID_SOCKET; }

    int write(std::span<const std::uint8_t> bytes, bool) override {
        if (!handleValid() || shutDown_.load() || peerClosed()) return CommError;
        if (!waitFor(socket_, Readiness::Write)) return CommError;
        const int length = static_cast<int>(bytes.size());
        for (int attempt = 0; attempt < sendAttempts; ++attempt) {
            if (send(socket_, reinterpret_cast<const char*>(bytes.data()), length, 0) > 0)
                return ResultOk;
        }
        return CommError;
    }

    // Waits for readability within the caller's bound, then takes what the socket holds. A
    // zero-byte receive is the peer's close (or our own shutdown); a reset or an unreachable
    // peer is gone as well.
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (!handleValid() || shutDown_.load()) return ReadResult::closed(WSAENOTSOCK);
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

    // Both directions: a wait for readiness in progress ends, the socket then being readable.
    void shutdown() override {
        shutDown_.store(true);
        if (handleValid()) ::shutdown(socket_, SD_BOTH);
    }

    int close() override {
        if (!handleValid()) return ResultOk;
        ::shutdown(socket_, SD_SEND);
        if (closesocket(socket_) != 0) return CommError;
        socket_ = INVALID_SOCKET;
        releaseLibrary();
        return ResultOk;
    }

  private:
    // A peer that closed (or reset) while the link was idle is found before anything is sent:
    // its end of stream waits to be read, and the receive that follows reports the link gone.
    // Bytes waiting (a late answer) stay for that receive.
    bool peerClosed() const {
        if (!waitFor(socket_, Readiness::Read, 0)) return false;
        char byte = 0;
        const int n = recv(socket_, &byte, 1, MSG_PEEK);
        return n == 0 || (n < 0 && peerGone(WSAGetLastError()));
    }

    void releaseLibrary() {
        if (libraryHeld_) WSACleanup();
        libraryHeld_ = false;
    }

    SOCKET socket_ = INVALID_SOCKET;
    std::atomic<bool> shutDown_{false};
    bool libraryHeld_ = true;
};

using SteadyClock = std::chrono::steady_clock;

// One address of the peer, within what is left of the connect limit.
bool connectWithin(SOCKET socket, const addrinfo& peer, SteadyClock::time_point deadline) {
    if (!setNonBlocking(socket, true)) return false;
    if (connect(socket, peer.ai_addr, static_cast<int>(peer.ai_addrlen)) != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
            noteOpenFailure(connectFailureCause(error), error);
            return false;
        }
        const bool ready = left.count() > 0 &&
                           waitFor(socket, Readiness::Connecting, static_cast<long>(left.count()));
        // A refused connect shows in the exception set with its error pending; no error
        // pending after the wait is a connect still in progress: it timed out.
        int pendingError = 0;
        int length = sizeof pendingError;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pendingError),
                       &length) != 0)
            pendingError = WSAGetLastError();
        if (pendingError != 0) {
            noteOpenFailure(connectFailureCause(pendingError), pendingError);
            return false;
        }
        if (!ready) {
            noteOpenFailure(VARNEL_OPEN_TIMED_OUT, 0);
            return false;
        }
    }
    return setNonBlocking(socket, false);
}

// The peer's addresses, or null; the sockets library must be started.
addrinfo* resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) return found;
    noteOpenFailure(VARNEL_OPEN_NAME_NOT_RESOLVED, WSAGetLastError());
    return nullptr;
}

}  // namespace

// The address is a host name, a dotted IPv4 address or an IPv6 literal; every address it has
// is tried in turn, all within the one connect limit.
std::unique_ptr<Transport> connectPlatformTcp(std::uint16_t port, const std::string& ipAddress) {
    if (ipAddress.empty()) return nullptr;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(readinessWaitSeconds);
    std::unique_ptr<Win32TcpTransport> connected;
    auto library = std::make_unique<Win32TcpTransport>();  // holds the sockets library meanwhile
    addrinfo* found = resolve(ipAddress, port);
    for (const addrinfo* peer = found; peer && !connected; peer = peer->ai_next) {
        auto transport = std::make_unique<Win32TcpTransport>();
        if (transport->open(peer->ai_family) && connectWithin(transport->socket(), *peer, deadline))
            connected = std::move(transport);
    }
    if (found) freeaddrinfo(found);
    if (!connected) return nullptr;
    // One frame per write: send it at once rather than waiting to coalesce.
    const BOOL on = TRUE;
    setsockopt(connected->socket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
    return connected;
}

}  // namespace varnel

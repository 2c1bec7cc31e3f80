// TCP through BSD sockets: a non-blocking connect with a 1 s readiness wait, then blocking
// sends and readiness-bounded receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/transport/posix/poll_wait.hpp"
#include "core/transport/transport.hpp"

namespace varnel {
namespace {

constexpr int readinessWaitMs = 1000;
constexpr int sendAttempts = 3;

// Errors after which the connection can never carry another byte.
bool peerGone(int error) {
    switch (error) {
        case ECONNRESET:
        case ECONNABORTED:
        case ECONNREFUSED:
        case ENOTCONN:
        case EPIPE:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EBADF:
            return true;
        default:
            return false;
    }
}

bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

class PosixTcpTransport final : public Transport {
public:
    explicit PosixTcpTransport(int fd) : fd_(fd) {}
    ~PosixTcpTransport() override { close(); }

    bool handleValid() const override { return fd_ >= 0; }

    // The socket's send and receive time-outs are the 1 s readiness waits, so each operation is
    // one system call: an exchange costs no more than the round trip itself.
    int write(std::span<const std::uint8_t> bytes, bool) override {
        if (fd_ < 0) return CommError;
        for (int attempt = 0; attempt < sendAttempts; ++attempt) {
            // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the application.
            if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) return ResultOk;
        }
        return CommError;
    }

    // One blocking receive bounded by the caller's wait (the socket's receive time-out, set
    // only when the wait changes), so an exchange costs one system call each way. A zero-byte
    // receive is the peer's close; a reset or an unreachable peer is gone as well.
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (fd_ < 0) return ReadResult::closed(EBADF);
        if (destination.empty()) return ReadResult::nothing();
        const std::uint32_t wait = std::min(waitMs, readWaitLimitMs());
        // A time-out of 0 would mean none at all: a read that may not wait does not block.
        if (wait != 0 && wait != receiveTimeoutMs_) {
            const timeval timeout{static_cast<time_t>(wait / 1000),
                                  static_cast<suseconds_t>((wait % 1000) * 1000)};
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
                return ReadResult::failed(errno);
            }
            receiveTimeoutMs_ = wait;
        }
        for (;;) {
            const ssize_t n =
                ::recv(fd_, destination.data(), destination.size(), wait == 0 ? MSG_DONTWAIT : 0);
            if (n > 0)
                return ReadResult::bytes(std::min(static_cast<std::size_t>(n), destination.size()));
            if (n == 0) return ReadResult::closed();
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::nothing();
            return peerGone(errno) ? ReadResult::closed(errno) : ReadResult::failed(errno);
        }
    }

    std::uint32_t readWaitLimitMs() const override { return readinessWaitMs; }

    int close() override {
        if (fd_ < 0) return ResultOk;
        ::shutdown(fd_, SHUT_WR);
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? ResultOk : CommError;
    }

private:
    int fd_;
    std::uint32_t receiveTimeoutMs_ = readinessWaitMs;  // set at connect
};

}  // namespace

std::unique_ptr<Transport> connectPlatformTcp(std::uint16_t port, const std::string& ipAddress) {
    const in_addr_t peer = ::inet_addr(ipAddress.c_str());
    if (peer == INADDR_NONE && ipAddress != "255.255.255.255") return nullptr;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto transport = std::make_unique<PosixTcpTransport>(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = peer;
    if (!setNonBlocking(fd, true)) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, readinessWaitMs)) return nullptr;
        int pendingError = 0;
        socklen_t length = sizeof pendingError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &length) != 0 || pendingError != 0) {
            return nullptr;
        }
    }
    if (!setNonBlocking(fd, false)) return nullptr;
    // One frame per write: send it at once rather than waiting to coalesce.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval readiness{readinessWaitMs / 1000, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readiness, sizeof readiness) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &readiness, sizeof readiness) != 0) {
        return nullptr;
    }
    return transport;
}

}  // namespace varnel

// TCP through BSD sockets: a non-blocking connect with a 1 s readiness wait (for all the
// addresses of the peer together), then blocking sends and readiness-bounded receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "core/open_failure.hpp"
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
    int descriptor() const { return fd_; }

    // The socket's send and receive time-outs are the 1 s readiness waits, so each operation is
    // one system call: an exchange costs no more than the round trip itself.
    int write(std::span<const std::uint8_t> bytes, bool) override {
        if (fd_ < 0 || shutDown_.load() || peerClosed()) return CommError;
        for (int attempt = 0; attempt < sendAttempts; ++attempt) {
            // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the application.
            if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) return ResultOk;
        }
        return CommError;
    }

    // One blocking receive bounded by the caller's wait (the socket's receive time-out, set
    // only when the wait changes), so an exchange costs one system call each way. A zero-byte
    // receive is the peer's close (or our own shutdown); a reset or an unreachable peer is gone
    // as well.
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (fd_ < 0 || shutDown_.load()) return ReadResult::closed(EBADF);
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

    // Both directions: a recv blocked in its wait returns at once.
    void shutdown() override {
        shutDown_.store(true);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    int close() override {
        if (fd_ < 0) return ResultOk;
        ::shutdown(fd_, SHUT_WR);
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? ResultOk : CommError;
    }

  private:
    // A peer that closed (or reset) while the link was idle is found before anything is sent:
    // its end of stream waits to be read, and the receive that follows reports the link gone.
    // Bytes waiting (a late answer) stay for that receive.
    bool peerClosed() const {
#ifdef POLLRDHUP
        // Linux tells a peer's close even behind bytes not read yet.
        pollfd ready{fd_, POLLRDHUP, 0};
        if (::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
#endif
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && peerGone(errno));
    }

    int fd_;
    std::atomic<bool> shutDown_{false};
    std::uint32_t receiveTimeoutMs_ = readinessWaitMs;  // set at connect
};

using SteadyClock = std::chrono::steady_clock;

// One address of the peer, within what is left of the connect limit: the connected socket's
// transport, or null.
std::unique_ptr<PosixTcpTransport> connectWithin(const addrinfo& peer,
                                                 SteadyClock::time_point deadline) {
    const int fd = ::socket(peer.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto transport = std::make_unique<PosixTcpTransport>(fd);
    if (!setNonBlocking(fd, true)) return nullptr;
    if (::connect(fd, peer.ai_addr, peer.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            noteOpenFailure(connectFailureCause(errno), errno);
            return nullptr;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || !waitFor(fd, POLLOUT, static_cast<int>(left.count()))) {
            noteOpenFailure(VARNEL_OPEN_TIMED_OUT, 0);
            return nullptr;
        }
        int pendingError = 0;
        socklen_t length = sizeof pendingError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &length) != 0)
            pendingError = errno;
        if (pendingError != 0) {
            noteOpenFailure(connectFailureCause(pendingError), pendingError);
            return nullptr;
        }
    }
    if (!setNonBlocking(fd, false)) return nullptr;
    return transport;
}

}  // namespace

// The address is a host name, a dotted IPv4 address or an IPv6 literal; every address it has
// is tried in turn, all within the one connect limit.
std::unique_ptr<Transport> connectPlatformTcp(std::uint16_t port, const std::string& ipAddress) {
    if (ipAddress.empty()) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error =
            ::getaddrinfo(ipAddress.c_str(), std::to_string(port).c_str(), &hints, &found);
        error != 0) {
        noteOpenFailure(VARNEL_OPEN_NAME_NOT_RESOLVED, error, ::gai_strerror(error));
        return nullptr;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(readinessWaitMs);
    std::unique_ptr<PosixTcpTransport> transport;
    for (const addrinfo* peer = found; peer && !transport; peer = peer->ai_next) {
        transport = connectWithin(*peer, deadline);
    }
    ::freeaddrinfo(found);
    if (!transport) return nullptr;
    const int fd = transport->descriptor();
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

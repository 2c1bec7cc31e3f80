// Serial ports through termios. A read waits for its first byte at most as long as the port's
// time-out set allows (after opening 5 ms x 256 + 10 ms; after a speed switch not at all) and
// never longer than its caller has left; it returns with the bytes as soon as they are there.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "core/open_failure.hpp"
#include "core/transport/posix/poll_wait.hpp"
#include "core/transport/transport.hpp"

namespace varnel {
namespace {

constexpr std::size_t readRequestSize = 256;
constexpr int readTotalPerByteMs = 5;
constexpr int readTotalConstantMs = 10;

speed_t speedOf(std::uint8_t baudCode) {
    switch (baudRate(baudCode)) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 115200:
            return B115200;
        case 921600:
            return B921600;
        default:
            return B57600;
    }
}

bool deviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

using SteadyClock = std::chrono::steady_clock;

int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class PosixSerialTransport final : public Transport {
  public:
    PosixSerialTransport(int fd, int wakeRead, int wakeWrite)
        : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
    ~PosixSerialTransport() override {
        close();
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    // Speed and 8N1; hardware flow control stays as the port had it. Input and output
    // processing are switched off, software flow control with them: the frames are binary, and
    // a Linux port in its default settings would swallow every 0x11 and 0x13 (0x11 is the Len
    // of the reader information).
    bool configure(std::uint8_t baudCode) {
        termios settings{};
        if (::tcgetattr(fd_, &settings) != 0) return false;
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
        settings.c_cflag |= CS8 | CREAD | CLOCAL;
        settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                                   IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        if (::cfsetispeed(&settings, speedOf(baudCode)) != 0 ||
            ::cfsetospeed(&settings, speedOf(baudCode)) != 0) {
            return false;
        }
        return ::tcsetattr(fd_, TCSANOW, &settings) == 0;
    }

    bool handleValid() const override { return fd_ >= 0; }

    int write(std::span<const std::uint8_t> bytes, bool purge) override {
        if (fd_ < 0 || shutDown_.load()) return CommError;
        if (purge) ::tcflush(fd_, TCIOFLUSH);
        const auto deadline =
            SteadyClock::now() +
            std::chrono::milliseconds(writeTotalConstantMs_ +
                                      writeTotalPerByteMs_ * static_cast<int>(bytes.size()));
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            const int left = millisecondsUntil(deadline);
            if (left == 0 || !waitFor(fd_, POLLOUT, left, wakeRead_) || shutDown_.load()) break;
        }
        return written == bytes.size() ? ResultOk : CommError;
    }

    // Waits for the first byte within the caller's bound, then takes what the port holds: an
    // answer completes when its last byte arrives, not a silence after it. A device that
    // vanished (a USB adapter pulled, a pseudo-terminal whose other side closed) reads as
    // EIO, ENXIO or ENODEV, or as a hang-up without data. A shutdown from another thread ends
    // the wait through the wake pipe and reads as closed.
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (fd_ < 0 || shutDown_.load()) return ReadResult::closed(EBADF);
        const std::size_t wanted = std::min(destination.size(), readRequestSize);
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int timeout = static_cast<int>(std::min(waitMs, readWaitLimitMs()));
        int ready = 0;
        do {
            ready = ::poll(p, 2, timeout);
        } while (ready < 0 && errno == EINTR);
        if (shutDown_.load()) return ReadResult::closed(EBADF);
        if (ready < 0) return ReadResult::failed(errno);
        if (ready == 0 || p[0].revents == 0) return ReadResult::nothing();
        for (;;) {
            const ssize_t n = ::read(fd_, destination.data(), wanted);
            if (n > 0) return ReadResult::bytes(static_cast<std::size_t>(n));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::nothing();
            if (n < 0)
                return deviceGone(errno) ? ReadResult::closed(errno) : ReadResult::failed(errno);
            // Readable without data: the line hung up.
            return (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? ReadResult::closed(EIO)
                                                                        : ReadResult::nothing();
        }
    }

    std::uint32_t readWaitLimitMs() const override {
        return immediateReads_ ? 0
                               : static_cast<std::uint32_t>(readTotalConstantMs +
                                                            readTotalPerByteMs * readRequestSize);
    }

    // A terminal cannot be shut down like a socket: the byte on the wake pipe ends the poll of
    // a read or write in progress, and the flag every later one.
    void shutdown() override {
        shutDown_.store(true);
        const std::uint8_t wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &wake, 1);
    }

    int close() override {
        if (fd_ < 0) return ResultOk;
        ::ioctl(fd_, TIOCNXCL);
        ::flock(fd_, LOCK_UN);
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? ResultOk : CommError;
    }

    int switchSpeed(std::uint8_t baudCode) override {
        if (fd_ < 0) return CommError;
        if (!configure(baudCode)) {
            close();
            return CommError;
        }
        immediateReads_ = true;
        writeTotalPerByteMs_ = 100;
        writeTotalConstantMs_ = 500;
        ::tcflush(fd_, TCIOFLUSH);
        return ResultOk;
    }

  private:
    int fd_;
    int wakeRead_;
    int wakeWrite_;
    std::atomic<bool> shutDown_{false};
    bool immediateReads_ = false;
    int writeTotalPerByteMs_ = 20;
    int writeTotalConstantMs_ = 20;
};

}  // namespace

std::unique_ptr<Transport> openPlatformSerial(const std::string& device, std::uint8_t baudCode) {
    if (device.empty()) return nullptr;
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        noteOpenFailure(VARNEL_OPEN_LINK_FAILED, errno);
        return nullptr;
    }
    // Not shared: a second opener is refused, as on a port opened for exclusive use.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        noteOpenFailure(VARNEL_OPEN_LINK_FAILED, EBUSY);
        ::close(fd);
        return nullptr;
    }
    ::ioctl(fd, TIOCEXCL);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    auto transport = std::make_unique<PosixSerialTransport>(fd, wake[0], wake[1]);
    if (!transport->configure(baudCode)) return nullptr;
    ::tcflush(fd, TCIOFLUSH);
    return transport;
}

}  // namespace varnel

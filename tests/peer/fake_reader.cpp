/*
 * Answers a few reader commands from one background thread, over loopback TCP and a
 * pseudo-terminal alike. The constructor starts the thread; listenTcp and openPty then add
 * descriptors under mutex_ and write to a pipe so that a sleeping poll picks them up. Bytes from a
 * peer collect in its own pending buffer until serve can cut out a frame with a valid CRC, which
 * answer turns into a reply or into silence. The destructor stops and joins the thread before it
 * closes the descriptors.
 */
#include "fake_reader.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/crc16.hpp"

namespace varnel::testing {
namespace {

// Appends the CRC low byte first. serve relies on that order: it runs crc16 over a whole frame,
// CRC included, and expects 0.
void appendCrcTo(std::vector<std::uint8_t>& frame) {
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::vector<std::uint8_t> statusAnswer(std::uint8_t adr, std::uint8_t command, std::uint8_t status) {
    // Len counts the bytes after itself: address, command, status and two CRC bytes make 5, so 6
    // bytes go out.
    std::vector<std::uint8_t> frame{0x05, adr, command, status};
    appendCrcTo(frame);
    return frame;
}

// The pty master is non-blocking, so a full buffer shows as EAGAIN; this waits up to 100 ms for
// room and goes on from the byte reached. Other errors drop the rest without a report.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

}  // namespace

FakeReader::FakeReader(Options options) : options_(options) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Set before the thread starts, since run ends as soon as it finds this false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

FakeReader::~FakeReader() {
    running_ = false;
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
    // No descriptor may be closed while run can still poll or read it.
    thread_.join();
    for (Peer& peer : peers_) {
        // The pty master is in peers_ too; it is left to the close of ptyMaster_ below.
        if (peer.fd != ptyMaster_) ::close(peer.fd);
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (ptyMaster_ >= 0) ::close(ptyMaster_);
    if (ptyDevice_ >= 0) ::close(ptyDevice_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::uint16_t FakeReader::listenTcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("listen");
    }
    // The port was left 0, so the kernel picked one at bind; getsockname fetches it.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    {
        std::lock_guard hold(mutex_);
        listenFd_ = fd;
    }
    // run may be asleep in poll with a list that lacks this descriptor; the byte makes it build a
    // new one.
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
    return ntohs(address.sin_port);
}

std::string FakeReader::openPty() {
    int master = -1;
    int device = -1;
    char name[128] = {};
    if (::openpty(&master, &device, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // Raw mode keeps the terminal from echoing or translating the binary frames.
    termios settings{};
    ::tcgetattr(device, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(device, TCSANOW, &settings);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard hold(mutex_);
        ptyMaster_ = master;
        ptyDevice_ = device;
        peers_.push_back(Peer{master, {}});
    }
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
    return name;
}

std::uint32_t FakeReader::ptySpeed() const {
    if (ptyMaster_ < 0) return 0;
    termios settings{};
    if (::tcgetattr(ptyMaster_, &settings) != 0) return 0;
    switch (::cfgetospeed(&settings)) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B921600: return 921600;
        default: return 0;
    }
}

std::vector<std::uint8_t> FakeReader::informationAnswer(std::uint8_t address, std::uint8_t scanTime,
                                                        std::uint8_t status) {
    if (status != 0) return statusAnswer(address, 0x21, status);
    // Len is 0x11 = 17: the 15 bytes that follow it here plus two CRC bytes.
    std::vector<std::uint8_t> frame{0x11, address, 0x21, 0x00, 0x03, 0x01, 0x0C, 0x00,
                                    0x3E, 0x00, 0x1E, scanTime, 0x00, 0x00, 0x00, 0x00};
    appendCrcTo(frame);
    return frame;
}

std::vector<std::uint8_t> FakeReader::answer(const std::uint8_t* frame, std::size_t length) {
    const std::uint8_t adr = frame[1];
    const std::uint8_t command = frame[2];
    // A frame for another address gets no reply at all. 0xFF is accepted too, and the reply then
    // carries the reader's own address.
    if (adr != options_.address && adr != 0xFF) return {};
    switch (command) {
        case 0x21:
            return informationAnswer(options_.address, options_.scanTime, options_.informationStatus);
        case 0x28:
            // In a frame of 5 bytes frame[3] is already part of the CRC; a data byte exists only
            // from 6 bytes on.
            lastBaudCode_ = length > 5 ? frame[3] : -1;
            return statusAnswer(options_.address, command, 0x00);
        case 0x6A:
            return statusAnswer(options_.address, command, 0x00);
        default:
            return statusAnswer(options_.address, command, 0xFE);
    }
}

void FakeReader::serve(Peer& peer) {
    std::uint8_t chunk[4096];
    const ssize_t n = ::read(peer.fd, chunk, sizeof chunk);
    if (n <= 0) {
        // The -1 tells run to close and drop the peer. EIO keeps it: a Linux pty master reports
        // that while no device side is open.
        if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO)) peer.fd = -1;
        return;
    }
    peer.pending.insert(peer.pending.end(), chunk, chunk + n);
    // Cut frames: Len, then Len bytes; a frame that fails its CRC costs one byte.
    while (peer.pending.size() >= 5) {
        const std::size_t frameLength = static_cast<std::size_t>(peer.pending[0]) + 1;
        if (frameLength < 5) {
            peer.pending.erase(peer.pending.begin());
            continue;
        }
        if (peer.pending.size() < frameLength) break;
        if (crc16(std::span(peer.pending.data(), frameLength)) != 0) {
            peer.pending.erase(peer.pending.begin());
            continue;
        }
        ++framesHandled_;
        // Built before the erase, because answer reads straight from pending.
        const auto reply = answer(peer.pending.data(), frameLength);
        peer.pending.erase(peer.pending.begin(), peer.pending.begin() + static_cast<std::ptrdiff_t>(frameLength));
        if (!reply.empty()) writeAll(peer.fd, reply);
    }
}

void FakeReader::run() {
    while (running_) {
        std::vector<pollfd> fds;
        {
            std::lock_guard hold(mutex_);
            fds.push_back({wakeRead_, POLLIN, 0});
            if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
            for (const Peer& peer : peers_) fds.push_back({peer.fd, POLLIN, 0});
        }
        // Waits without the mutex, so that listenTcp and openPty can add descriptors meanwhile.
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        std::lock_guard hold(mutex_);
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == wakeRead_) {
                char drain[16];
                (void)!::read(wakeRead_, drain, sizeof drain);
            } else if (p.fd == listenFd_) {
                const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    peers_.push_back(Peer{client, {}});
                }
            } else {
                for (Peer& peer : peers_) {
                    if (peer.fd == p.fd) {
                        // serve overwrites peer.fd with -1 on a hang-up, so the number to close is
                        // kept here.
                        const int fd = peer.fd;
                        serve(peer);
                        if (peer.fd < 0) ::close(fd);
                        break;
                    }
                }
            }
        }
        std::erase_if(peers_, [](const Peer& peer) { return peer.fd < 0; });
    }
}

}  // namespace varnel::testing

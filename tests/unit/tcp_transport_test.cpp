// The platform TCP transport against a real loopback peer.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>

#include "core/transport/transport.hpp"

namespace varnel {
namespace {

// A listener on a free loopback port, closed with the test.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

struct Connected {
    Listener listener;
    std::unique_ptr<Transport> transport;
    int peer = -1;
    Connected() {
        if (listener.port == 0) return;
        transport = connectPlatformTcp(listener.port, "127.0.0.1");
        if (transport) peer = ::accept(listener.fd, nullptr, nullptr);
    }
    ~Connected() {
        if (peer >= 0) ::close(peer);
    }
};

const std::array<std::uint8_t, 5> request{0x04, 0x00, 0x21, 0xD9, 0x6A};

// The peer's end of stream is in before the next request goes out: the request is not sent,
// and the read after it reports the link gone at once.
TEST(TcpTransport, APeerThatClosedWhileIdleIsFoundBeforeASend) {
    Connected link;
    ASSERT_GE(link.peer, 0);
    // A live peer: the request goes out.
    ASSERT_EQ(link.transport->write(request, false), ResultOk);
    std::array<std::uint8_t, 16> got{};
    ASSERT_EQ(::recv(link.peer, got.data(), got.size(), 0), 5);

    ::close(link.peer);  // loopback delivers the close at once
    link.peer = -1;
    EXPECT_EQ(link.transport->write(request, false), CommError) << "not sent to a closed peer";
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(link.transport->read(bytes, 0).kind, ReadResult::Kind::Closed);
}

#ifdef POLLRDHUP
// A late answer in front of the close does not hide it; the answer is still read first.
TEST(TcpTransport, ALateAnswerDoesNotHideThePeersClose) {
    Connected link;
    ASSERT_GE(link.peer, 0);
    ASSERT_EQ(::send(link.peer, "\x05\x00\x21\x00", 4, 0), 4);
    ::close(link.peer);
    link.peer = -1;
    EXPECT_EQ(link.transport->write(request, false), CommError);
    std::array<std::uint8_t, 16> bytes{};
    const ReadResult read = link.transport->read(bytes, 0);
    ASSERT_EQ(read.kind, ReadResult::Kind::Bytes);
    EXPECT_EQ(read.count, 4u);
    EXPECT_EQ(link.transport->read(bytes, 0).kind, ReadResult::Kind::Closed);
}
#endif

}  // namespace
}  // namespace varnel
#endif

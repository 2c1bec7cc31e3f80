// The library through its public header against a reader on real loopback TCP and a real
// pseudo-terminal (or, under Wine, a COM port mapped to one).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(VARNEL_TEST_WITH_SIMULATOR)
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "reader_peer.hpp"
#include "simulated_reader.hpp"
#include "varnel.h"

namespace {

using varnel::testing::ReaderPeer;

struct Information {
    unsigned char word[2] = {};
    unsigned char bytes[11] = {};
};

int readInformation(unsigned char& address, Information& info, int handle) {
    return GetReaderInformation(&address, info.word, &info.bytes[0], &info.bytes[1], &info.bytes[2],
                                &info.bytes[3], &info.bytes[4], &info.bytes[5], &info.bytes[6],
                                &info.bytes[7], &info.bytes[8], &info.bytes[9], handle);
}

TEST(ConnectionOverTcp, OpensQueriesAndCloses) {
    const auto peer = varnel::testing::startReaderPeer(false);
    if (!peer->available()) GTEST_SKIP() << "no reader";
    unsigned char address = 0xFF;
    int handle = 0;
    ASSERT_EQ(OpenNetPort(peer->tcpPort, "127.0.0.1", &address, &handle), VARNEL_RESULT_OK);
    EXPECT_GE(handle, 1);
    EXPECT_EQ(address, 0x00) << "the answering reader's address is written back";

    Information info;
    ASSERT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(info.word[0], 0x03);
    EXPECT_EQ(info.bytes[5], 0x0A) << "scan time";

    // On TCP the reader's speed changes, the host has nothing to switch.
    EXPECT_EQ(SetBaudRate(&address, 6, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(handle), VARNEL_RESULT_OK);
    EXPECT_EQ(readInformation(address, info, handle), VARNEL_INVALID_HANDLE);
}

TEST(ConnectionOverTcp, NothingListeningFailsWithCommError) {
    unsigned char address = 0xFF;
    int handle = 0;
    // A port from the dynamic range that nobody listens on: the connect is refused at once.
    EXPECT_EQ(OpenNetPort(1, "127.0.0.1", &address, &handle), VARNEL_COMM_ERROR);
    EXPECT_EQ(handle, -1);
}

VarnelOpenFailure lastOpenFailure() {
    VarnelOpenFailure failure{};
    failure.size = sizeof failure;
    EXPECT_EQ(VarnelLastOpenFailure(&failure), VARNEL_RESULT_OK);
    return failure;
}

#if !defined(_WIN32)
// A listener whose queue is full drops the handshake: the connect times out, on loopback.
TEST(ConnectionOpenFailure, AConnectThatGetsNoAnswerTimesOut) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    unsigned char address = 0xFF;
    int handle = 0;
    EXPECT_EQ(OpenNetPort(ntohs(where.sin_port), "127.0.0.1", &address, &handle),
              VARNEL_COMM_ERROR);
    VarnelOpenFailure failure{};
    failure.size = sizeof failure;
    ASSERT_EQ(VarnelLastOpenFailure(&failure), VARNEL_RESULT_OK);
    EXPECT_EQ(failure.cause, VARNEL_OPEN_TIMED_OUT) << failure.text;
    EXPECT_NE(std::string(failure.text).find("timed out"), std::string::npos) << failure.text;
    ::close(filler);
    ::close(listener);
}
#endif

// Every failed open gives CommError; the cause tells a name that does not resolve from a port
// nobody listens on, and both from a port or device that does not open.
TEST(ConnectionOpenFailure, TheCauseOfTheLastOpenOnThisThreadIsToldApart) {
    unsigned char address = 0xFF;
    int handle = 0;
    struct Case {
        std::function<int()> open;
        int cause;
        const char* words;
    };
    const Case cases[] = {
        {[&] { return OpenNetPort(1, "127.0.0.1", &address, &handle); }, VARNEL_OPEN_REFUSED,
         "refused"},
        {[&] { return OpenNetPort(6000, "no-such-host.invalid", &address, &handle); },
         VARNEL_OPEN_NAME_NOT_RESOLVED, "not resolved"},
        {[&] { return OpenComPortByPath("/no/such/serial/port", &address, 5, &handle); },
         VARNEL_OPEN_LINK_FAILED, "could not be opened"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.open(), VARNEL_COMM_ERROR);
        const VarnelOpenFailure failure = lastOpenFailure();
        EXPECT_EQ(failure.cause, c.cause) << failure.text;
        EXPECT_NE(std::string(failure.text).find(c.words), std::string::npos) << failure.text;
        EXPECT_EQ(failure.size, sizeof failure);
    }
    EXPECT_NE(lastOpenFailure().osError, 0) << "the system's error travels with the cause";

    // Another thread's open leaves this thread's cause alone.
    std::thread([] {
        unsigned char address = 0xFF;
        int handle = 0;
        OpenNetPort(1, "127.0.0.1", &address, &handle);
        EXPECT_EQ(lastOpenFailure().cause, VARNEL_OPEN_REFUSED);
    }).join();
    EXPECT_EQ(lastOpenFailure().cause, VARNEL_OPEN_LINK_FAILED);

    EXPECT_EQ(OpenNetPort(1, "127.0.0.1", &address, nullptr), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(lastOpenFailure().cause, VARNEL_OPEN_NOT_STARTED);

    const auto peer = varnel::testing::startReaderPeer(false);
    if (peer->available()) {
        ASSERT_EQ(OpenNetPort(peer->tcpPort, "127.0.0.1", &address, &handle), VARNEL_RESULT_OK);
        EXPECT_EQ(lastOpenFailure().cause, VARNEL_OPEN_NO_FAILURE);
        EXPECT_STREQ(lastOpenFailure().text, "");
        EXPECT_EQ(CloseNetPort(handle), VARNEL_RESULT_OK);
    }

    // The caller's size bounds what is written; too small for the cause is refused.
    VarnelOpenFailure small{};
    std::memset(&small, 0x55, sizeof small);
    small.size = offsetof(VarnelOpenFailure, text) + 8;
    OpenNetPort(1, "127.0.0.1", &address, &handle);
    ASSERT_EQ(VarnelLastOpenFailure(&small), VARNEL_RESULT_OK);
    EXPECT_EQ(small.size, offsetof(VarnelOpenFailure, text) + 8);
    EXPECT_EQ(small.text[7], '\0');
    EXPECT_EQ(static_cast<unsigned char>(small.text[8]), 0x55) << "nothing past the size";
    small.size = 4;
    EXPECT_EQ(VarnelLastOpenFailure(&small), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelLastOpenFailure(nullptr), VARNEL_PARAMETER_ERROR);
}

TEST(ConnectionOverSerial, OpensSwitchesSpeedAndCloses) {
    const auto peer = varnel::testing::startReaderPeer(true);
    if (peer->serialDevice.empty() && peer->comPort == 0) GTEST_SKIP() << "no serial reader";
    unsigned char address = 0x00;
    int handle = 0;
    const int opened = peer->comPort
                           ? OpenComPort(peer->comPort, &address, 5, &handle)
                           : OpenComPortByPath(peer->serialDevice.c_str(), &address, 5, &handle);
    ASSERT_EQ(opened, VARNEL_RESULT_OK);
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    if (peer->simulator) {
        EXPECT_EQ(peer->simulator->lineRate(), 57600u);
    }
#endif

    Information info;
    ASSERT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    ASSERT_EQ(SetBaudRate(&address, 6, handle), VARNEL_RESULT_OK);
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    if (peer->simulator) {
        EXPECT_EQ(peer->simulator->lineRate(), 115200u) << "the host port follows the reader";
    }
#endif
    // After the switch reads return at once: the exchange still works.
    ASSERT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(handle), VARNEL_COMM_ERROR) << "not a TCP connection";
    EXPECT_EQ(CloseSpecComPort(handle), VARNEL_RESULT_OK);
}

TEST(ConnectionOverTcp, HostNamesAndIpv6LiteralsOpenAndTheirTextIsTheirOwn) {
    const auto peer = varnel::testing::startReaderPeer(false);
    if (!peer->available()) GTEST_SKIP() << "no reader";
    unsigned char address = 0xFF;
    int byNumber = 0;
    int byName = 0;
    ASSERT_EQ(OpenNetPort(peer->tcpPort, "127.0.0.1", &address, &byNumber), VARNEL_RESULT_OK);
    // "localhost" may name ::1 first, where nothing listens: the next address is tried.
    ASSERT_EQ(OpenNetPort(peer->tcpPort, "localhost", &address, &byName), VARNEL_RESULT_OK);
    EXPECT_NE(byName, byNumber) << "another text is another connection, not a duplicate";
    Information info;
    EXPECT_EQ(readInformation(address, info, byNumber), VARNEL_RESULT_OK);
    EXPECT_EQ(readInformation(address, info, byName), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(byName), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(byNumber), VARNEL_RESULT_OK);
    int handle = 0;
    EXPECT_EQ(OpenNetPort(peer->tcpPort, "no-such-host.invalid", &address, &handle),
              VARNEL_COMM_ERROR);
    EXPECT_EQ(handle, -1);
}

#if defined(VARNEL_TEST_WITH_SIMULATOR)
TEST(ConnectionOverTcp, AnIpv6LiteralOpens) {
    varnel::sim::Simulator reader{varnel::sim::ReaderOptions{}};
    std::uint16_t port = 0;
    try {
        port = reader.listenTcp("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    unsigned char address = 0xFF;
    int handle = 0;
    ASSERT_EQ(OpenNetPort(port, "::1", &address, &handle), VARNEL_RESULT_OK);
    Information info;
    EXPECT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(handle), VARNEL_RESULT_OK);
}

// A freshly plugged USB-serial adapter is in the kernel's default settings: software flow
// control on, so 0x11 and 0x13 would never reach the library (0x11 is the Len of the answer
// to the open's handshake).
TEST(ConnectionOverSerial, OpensAPortLeftInLinuxDefaultSettings) {
    const auto peer = varnel::testing::startReaderPeer(true);
    if (peer->serialDevice.empty()) GTEST_SKIP() << "no serial reader";
    int master = -1;
    int fresh = -1;
    ASSERT_EQ(::openpty(&master, &fresh, nullptr, nullptr, nullptr), 0);
    termios defaults{};
    ASSERT_EQ(::tcgetattr(fresh, &defaults), 0);
    ::close(fresh);
    ::close(master);
    ASSERT_NE(defaults.c_iflag & IXON, 0u) << "a new terminal has software flow control";
    const int device = ::open(peer->serialDevice.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
    ASSERT_EQ(::tcsetattr(device, TCSANOW, &defaults), 0);
    ::close(device);

    unsigned char address = 0xFF;
    int handle = 0;
    ASSERT_EQ(OpenComPortByPath(peer->serialDevice.c_str(), &address, 5, &handle),
              VARNEL_RESULT_OK);
    Information info;
    EXPECT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseSpecComPort(handle), VARNEL_RESULT_OK);
}
#endif

using varnel::testing::Link;
using varnel::testing::SimulatedReader;

struct CallKind {
    const char* what;
    std::function<int(unsigned char& address, int handle)> call;
};

const CallKind callKinds[] = {
    {"inventory",
     [](unsigned char& address, int handle) {
         SimulatedReader reader;  // only for its output buffers
         reader.address = address;
         reader.handle = handle;
         const int status = varnel::testing::inventory(reader).status;
         reader.handle = -1;
         return status;
     }},
    {"tag operation",
     [](unsigned char& address, int handle) {
         unsigned char epc[12] = {}, password[4] = {}, maskAdr[2] = {}, maskData[4] = {},
                       data[64] = {};
         int errorCode = 0;
         return ReadData_G2(&address, epc, 0, 2, 0, 2, password, 0, maskAdr, 0, maskData, data,
                            &errorCode, handle);
     }},
    {"configuration",
     [](unsigned char& address, int handle) {
         unsigned char powers[4] = {};
         return GetRfPowerByAnt(&address, powers, handle);
     }},
    {"raw read",
     [](unsigned char& address, int handle) {
         unsigned char buffer[2048] = {};
         int count = 0;
         return GetRfidTagData(&address, buffer, &count, handle);
     }},
};

class CloseAgainstCalls : public ::testing::TestWithParam<Link> {};

// Another thread calls in a loop while this one closes the connection and opens it again into
// the slot just freed; under the sanitizers no call may touch the closed connection.
TEST_P(CloseAgainstCalls, CallsOnAnotherThreadEndAndTheSlotIsReused) {
    for (const CallKind& kind : callKinds) {
        SimulatedReader reader;
        varnel::testing::ReaderSetup setup;
        setup.link = GetParam();
        setup.tags = 20;
        if (!reader.open(setup)) GTEST_SKIP() << "no reader for this link";
        ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK) << kind.what;
        const int first = reader.handle;
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread caller([&] {
            unsigned char address = reader.address;
            while (!stop.load()) {
                if (kind.call(address, first) == VARNEL_INVALID_HANDLE) std::this_thread::yield();
                ++calls;
            }
        });
        while (calls.load() < 2) std::this_thread::yield();
        const auto close = [&] {
            return reader.link == Link::Tcp ? CloseNetPort(first) : CloseSpecComPort(first);
        };
        int closed = close();
        if (closed == VARNEL_CONNECTION_BUSY) {
            // An inventory was running: it ends early, and the application closes once it has.
            stop = true;
            caller.join();
            closed = close();
        }
        EXPECT_EQ(closed, VARNEL_RESULT_OK) << kind.what;
        reader.handle = -1;
        reader.address = 0xFF;
        const int reopened =
            reader.link == Link::Tcp
                ? OpenNetPort(reader.peer->tcpPort, "127.0.0.1", &reader.address, &reader.handle)
                : OpenComPortByPath(reader.peer->serialDevice.c_str(), &reader.address, 6,
                                    &reader.handle);
        stop = true;
        if (caller.joinable()) caller.join();
        ASSERT_EQ(reopened, VARNEL_RESULT_OK) << kind.what;
        Information info;
        EXPECT_EQ(readInformation(reader.address, info, reader.handle), VARNEL_RESULT_OK)
            << kind.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CloseAgainstCalls, ::testing::Values(Link::Tcp, Link::Serial),
                         [](const auto& info) { return varnel::testing::linkName(info.param); });

#if defined(VARNEL_TEST_WITH_SIMULATOR)
// 64 threads, each with a reader of its own (its own port), open, query and close at once:
// every open gets a slot no other thread holds.
TEST(ConnectionOverTcp, SixtyFourThreadsOpenAndCloseTheirReadersAtOnce) {
    constexpr int threads = 64;
    constexpr int rounds = 3;
    std::vector<std::unique_ptr<varnel::sim::Simulator>> readers;
    std::vector<std::uint16_t> ports;
    for (int r = 0; r < 4; ++r) {
        varnel::sim::ReaderOptions options;
        options.log = [](const std::string&) {};
        readers.push_back(std::make_unique<varnel::sim::Simulator>(std::move(options)));
        for (int p = 0; p < threads / 4; ++p) ports.push_back(readers.back()->listenTcp());
    }
    std::array<std::atomic<int>, 256> owner{};
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                unsigned char address = 0xFF;
                int handle = -1;
                int opened = VARNEL_CONNECTION_BUSY;
                // Only one OpenNetPort runs at a time; the others are told to retry.
                while (opened == VARNEL_CONNECTION_BUSY) {
                    opened = OpenNetPort(ports[t], "127.0.0.1", &address, &handle);
                    if (opened == VARNEL_CONNECTION_BUSY) std::this_thread::yield();
                }
                int free = 0;
                if (opened != VARNEL_RESULT_OK || handle < 1 || handle > 255 ||
                    !owner[handle].compare_exchange_strong(free, t + 1)) {
                    ++failures;
                    return;
                }
                Information info;
                if (readInformation(address, info, handle) != VARNEL_RESULT_OK) ++failures;
                owner[handle] = 0;
                if (CloseNetPort(handle) != VARNEL_RESULT_OK) ++failures;
            }
        });
    }
    go = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
}
#endif

}  // namespace

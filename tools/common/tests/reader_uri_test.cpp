// Reader location texts as users write them, and the refusals that say what was meant.
#include "reader_uri.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "varnel.h"

namespace varnel::tools {
namespace {

TEST(ReaderUri, LocationsAUserWritesAreReadAsMeant) {
    struct Case {
        const char* text;
        LinkKind kind;
        std::string host;
        int port;
        std::string device;
        int comPort;
        unsigned char baudCode;
        std::string canonical;
    };
    const Case cases[] = {
        {"tcp://192.168.1.190", LinkKind::Tcp, "192.168.1.190", 6000, "", 0, 5,
         "tcp://192.168.1.190:6000"},
        {"tcp://reader.local:27011", LinkKind::Tcp, "reader.local", 27011, "", 0, 5,
         "tcp://reader.local:27011"},
        {"tcp://[::1]:6001", LinkKind::Tcp, "::1", 6001, "", 0, 5, "tcp://[::1]:6001"},
        {"tcp://[fe80::1]", LinkKind::Tcp, "fe80::1", 6000, "", 0, 5, "tcp://[fe80::1]:6000"},
        {"serial:///dev/ttyUSB0", LinkKind::Serial, "", 6000, "/dev/ttyUSB0", 0, 5,
         "serial:///dev/ttyUSB0"},
        {"serial:///dev/ttyUSB0?baud=115200", LinkKind::Serial, "", 6000, "/dev/ttyUSB0", 0, 6,
         "serial:///dev/ttyUSB0"},
        {"serial:///dev/ttyS1?baud=7", LinkKind::Serial, "", 6000, "/dev/ttyS1", 0, 7,
         "serial:///dev/ttyS1"},
        {"serial://COM4?baud=9600", LinkKind::Serial, "", 6000, "", 4, 0, "serial://COM4"},
        {"COM3", LinkKind::Serial, "", 6000, "", 3, 5, "serial://COM3"},
        {"com12", LinkKind::Serial, "", 6000, "", 12, 5, "serial://com12"},
        {"usb:", LinkKind::Usb, "", 6000, "", 0, 5, "usb:"},
        {"usb://", LinkKind::Usb, "", 6000, "", 0, 5, "usb:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ReaderLocation location = parseReaderUri(c.text);
        EXPECT_EQ(location.kind, c.kind);
        EXPECT_EQ(location.host, c.host);
        EXPECT_EQ(location.port, c.port);
        EXPECT_EQ(location.device, c.device);
        EXPECT_EQ(location.comPort, c.comPort);
        EXPECT_EQ(location.baudCode, c.baudCode);
        EXPECT_EQ(location.text, c.canonical);
    }
}

TEST(ReaderUri, TextsThatNameNoReaderAreRefusedSayingWhy) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"192.168.1.190", "names no reader"},
        {"http://reader", "names no reader"},
        {"tcp://", "expected tcp://HOST[:PORT]"},
        {"tcp://reader:0", "the TCP port must be a number from 1 to 65535"},
        {"tcp://reader:70000", "the TCP port"},
        {"tcp://reader:", "the TCP port"},
        {"tcp://fe80::1", "IPv6 address in brackets"},
        {"tcp://[::1", "needs its ]"},
        {"tcp://[::1]6000", "expected :PORT after ]"},
        {"tcp://user@reader", "expected tcp://HOST[:PORT]"},
        {"serial://", "expected serial:///dev/ttyUSB0"},
        {"serial:///dev/ttyUSB0?baud=12345", "the baud rate must be 9600"},
        {"serial:///dev/ttyUSB0?parity=even", "unknown parameter \"parity=even\""},
        {"COM0", "a COM port number must be a number from 1 to 255"},
        {"COM256", "a COM port number"},
        {"", "names no reader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseReaderUri(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ReaderUriError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(ReaderOpener, AFailedOpenSaysWhetherTheNameTheHostOrTheReaderFailed) {
    const struct {
        const char* location;
        int cause;
        const char* words;
    } cases[] = {
        {"tcp://no-such-host.invalid:6000", VARNEL_OPEN_NAME_NOT_RESOLVED, "not resolved"},
        {"tcp://127.0.0.1:1", VARNEL_OPEN_REFUSED, "refused"},
        {"serial:///no/such/serial/port", VARNEL_OPEN_LINK_FAILED, "could not be opened"},
    };
    for (const auto& c : cases) {
        unsigned char address = 0xFF;
        int handle = 0;
        EXPECT_EQ(openReader(parseReaderUri(c.location), address, handle), VARNEL_COMM_ERROR);
        EXPECT_EQ(handle, -1);
        const OpenCause failure = lastOpenFailure();
        EXPECT_EQ(failure.cause, c.cause) << c.location;
        EXPECT_TRUE(failure.unreachable()) << c.location;
        EXPECT_NE(failure.text.find(c.words), std::string::npos) << failure.text;
    }
}

#ifndef _WIN32
// A loopback port: listening (the kernel takes connections, nobody answers) or closed again.
int loopbackPort(bool keepListening, int& listener) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (keepListening) {
        ::listen(listener, 4);
    } else {
        ::close(listener);
        listener = -1;
    }
    return ntohs(address.sin_port);
}

TEST(ReaderUri, AFailedOpenIsToldApartByItsCause) {
    int silent = -1, closed = -1;
    const int silentPort = loopbackPort(true, silent);
    const int closedPort = loopbackPort(false, closed);
    const auto file = std::filesystem::temp_directory_path() /
                      ("varnel-not-a-reader-" + std::to_string(::getpid()));
    std::ofstream(file) << "";
    const struct {
        std::string uri;
        OpenFailure kind;
        const char* says;
    } cases[] = {
        {"tcp://no-such-reader.invalid:6000", OpenFailure::NameNotFound, "no-such-reader.invalid"},
        {"tcp://127.0.0.1:" + std::to_string(closedPort), OpenFailure::Refused,
         "connection refused"},
        {"tcp://127.0.0.1:" + std::to_string(silentPort), OpenFailure::NoAnswer,
         "no answer in time"},
        {"serial:///dev/no-such-reader", OpenFailure::DeviceMissing, "serial device missing"},
        {"serial://" + file.string(), OpenFailure::NoAnswer, "no answer in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const ReaderLocation location = parseReaderUri(c.uri);
        unsigned char address = 0xFF;
        int handle = -1;
        const int result = openReader(location, address, handle);
        ASSERT_NE(result, VARNEL_RESULT_OK);
        const OpenProblem problem = openProblem(location, result);
        EXPECT_EQ(problem.kind, c.kind) << problem.text;
        EXPECT_NE(problem.text.find(c.says), std::string::npos) << problem.text;
    }
    ::close(silent);
    std::filesystem::remove(file);
}
#endif

}  // namespace
}  // namespace varnel::tools

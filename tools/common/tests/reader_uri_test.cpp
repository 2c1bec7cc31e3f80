// Reader location texts as users write them, and the refusals that say what was meant.
#include "reader_uri.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

// The table every parser of the location texts shares (tests/data/reader_uris.json; Python's
// tests read it too).
nlohmann::json uriTable() {
    std::ifstream file(VARNEL_READER_URI_TABLE);
    EXPECT_TRUE(file) << VARNEL_READER_URI_TABLE;
    return nlohmann::json::parse(file);
}

LinkKind kindNamed(const std::string& name) {
    if (name == "tcp") return LinkKind::Tcp;
    if (name == "serial") return LinkKind::Serial;
    EXPECT_EQ(name, "usb");
    return LinkKind::Usb;
}

TEST(ReaderUri, LocationsAUserWritesAreReadAsMeant) {
    const nlohmann::json table = uriTable();
    ASSERT_GE(table["valid"].size(), 20u);
    for (const auto& c : table["valid"]) {
        const std::string text = c["text"];
        SCOPED_TRACE(text);
        const ReaderLocation location = parseReaderUri(text);
        EXPECT_EQ(location.kind, kindNamed(c["kind"]));
        EXPECT_EQ(location.host, c.value("host", ""));
        EXPECT_EQ(location.port, c.value("port", defaultTcpPort));
        EXPECT_EQ(location.device, c.value("device", ""));
        EXPECT_EQ(location.comPort, c.value("comPort", 0));
        EXPECT_EQ(location.baudCode, c.value("baudCode", int{defaultBaudCode}));
        EXPECT_EQ(location.text, c["canonical"]);
    }
}

TEST(ReaderUri, TextsThatNameNoReaderAreRefusedSayingWhy) {
    const nlohmann::json table = uriTable();
    ASSERT_GE(table["invalid"].size(), 20u);
    for (const auto& c : table["invalid"]) {
        const std::string text = c["text"];
        const std::string message = c["message"];
        SCOPED_TRACE(text);
        try {
            parseReaderUri(text);
            ADD_FAILURE() << "accepted";
        } catch (const ReaderUriError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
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
        // A plain file is no serial line: it cannot be set up as one.
        {"serial://" + file.string(), OpenFailure::DeviceRefused, "cannot open the device"},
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

// Where an integration test finds its fake reader: in this process (Linux), or, for the Windows
// build under Wine, a varnel_fake_reader process named by the environment:
//   VARNEL_TEST_TCP_PORT  its loopback TCP port
//   VARNEL_TEST_COM_PORT  the COM port number that Wine maps to its pseudo-terminal
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#if !defined(_WIN32)
#include "fake_reader.hpp"
#endif

namespace varnel::testing {

struct ReaderPeer {
    std::uint16_t tcpPort = 0;
    std::string serialDevice;  // a path for OpenComPortByPath, or empty
    int comPort = 0;           // a COM number for OpenComPort, or 0
#if !defined(_WIN32)
    std::unique_ptr<FakeReader> reader;
#endif
    bool external = false;
};

inline std::unique_ptr<ReaderPeer> startReaderPeer(bool withSerial) {
    auto peer = std::make_unique<ReaderPeer>();
    if (const char* port = std::getenv("VARNEL_TEST_TCP_PORT")) {
        peer->external = true;
        peer->tcpPort = static_cast<std::uint16_t>(std::atoi(port));
        if (const char* com = std::getenv("VARNEL_TEST_COM_PORT")) peer->comPort = std::atoi(com);
        return peer;
    }
#if !defined(_WIN32)
    peer->reader = std::make_unique<FakeReader>();
    peer->tcpPort = peer->reader->listenTcp();
    if (withSerial) peer->serialDevice = peer->reader->openPty();
#else
    (void)withSerial;
#endif
    return peer;
}

}  // namespace varnel::testing

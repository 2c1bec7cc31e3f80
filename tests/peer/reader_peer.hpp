// Where an integration test finds its reader: in this process (Linux), or, for the Windows build
// under Wine, processes named by the environment:
//   VARNEL_TEST_TCP_PORT      the fake reader's loopback TCP port
//   VARNEL_TEST_COM_PORT      the COM port number that Wine maps to its pseudo-terminal
//   VARNEL_TEST_SIM_TCP_PORT  the loopback TCP ports of varnel-sim readers, comma-separated
//                             (one process, --tags 200, default faults); each test family uses
//                             its own reader so that what one changes cannot upset another
//   VARNEL_TEST_SLOW_SIM_TCP_PORT  a varnel-sim reader whose answers trickle in (--tags 200
//                             --chunks 32 --chunk-delay 50), for the concurrency tests
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#if !defined(_WIN32)
#include "fake_reader.hpp"
#endif
#if defined(VARNEL_TEST_WITH_SIMULATOR)
#include "varnel_sim/simulator.hpp"
#endif

namespace varnel::testing {

struct ReaderPeer {
    std::uint16_t tcpPort = 0;
    std::string serialDevice;  // a path for OpenComPortByPath, or empty
    int comPort = 0;           // a COM number for OpenComPort, or 0
#if !defined(_WIN32)
    std::unique_ptr<FakeReader> reader;
#endif
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    std::unique_ptr<sim::Simulator> simulator;  // null when the simulator is external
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

#if defined(VARNEL_TEST_WITH_SIMULATOR)
// A virtual reader in this process, on loopback TCP and, when asked, a pseudo-terminal.
inline std::unique_ptr<ReaderPeer> startSimulatorPeer(sim::ReaderOptions options,
                                                      bool withSerial = false) {
    auto peer = std::make_unique<ReaderPeer>();
    peer->simulator = std::make_unique<sim::Simulator>(std::move(options));
    peer->tcpPort = peer->simulator->listenTcp();
    if (withSerial) peer->serialDevice = peer->simulator->openPty();
    return peer;
}
#endif

// The field of the external varnel-sim readers (the Windows test stage starts them with it).
constexpr int externalSimulatorTags = 200;

// Entry `reader` of a comma-separated port list in the environment, or 0 when there is none.
inline std::uint16_t portFromEnvironment(const char* variable, int reader) {
    const char* list = std::getenv(variable);
    if (list == nullptr) return 0;
    std::string entries(list);
    std::size_t at = 0;
    for (int i = 0; i < reader; ++i) {
        at = entries.find(',', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return static_cast<std::uint16_t>(std::atoi(entries.c_str() + at));
}

// A varnel-sim reader started by the Windows test stage, or 0 when there is none.
inline std::uint16_t externalSimulatorPort(int reader = 0) {
    return portFromEnvironment("VARNEL_TEST_SIM_TCP_PORT", reader);
}
inline std::uint16_t externalSlowSimulatorPort() {
    return portFromEnvironment("VARNEL_TEST_SLOW_SIM_TCP_PORT", 0);
}

}  // namespace varnel::testing

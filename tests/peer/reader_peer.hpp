// Where an integration test finds its reader: the virtual reader in this process (Linux), or,
// for the Windows build under Wine, varnel-sim processes named by the environment:
//   VARNEL_TEST_TCP_PORT           a reader's loopback TCP port, for the connection tests
//   VARNEL_TEST_COM_PORT           the COM port number that Wine maps to that reader's terminal
//   VARNEL_TEST_SIM_TCP_PORT       the readers of the subsystem tests (comma-separated ports)
//   VARNEL_TEST_SLOW_SIM_TCP_PORT  a reader that answers slowly, for the concurrency test
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(VARNEL_TEST_WITH_SIMULATOR)
#include "varnel_sim/simulator.hpp"
#endif

namespace varnel::testing {

struct ReaderPeer {
    std::uint16_t tcpPort = 0;
    std::string serialDevice;  // a path for OpenComPortByPath, or empty
    int comPort = 0;           // a COM number for OpenComPort, or 0
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    std::unique_ptr<sim::Simulator> simulator;  // null when the reader is external
#endif
    bool available() const { return tcpPort != 0; }
};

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

// The reader of the connection tests: the external one the environment names, else a virtual
// reader in this process; unavailable (tcpPort 0) when there is neither.
inline std::unique_ptr<ReaderPeer> startReaderPeer(bool withSerial) {
    if (const char* port = std::getenv("VARNEL_TEST_TCP_PORT")) {
        auto peer = std::make_unique<ReaderPeer>();
        peer->tcpPort = static_cast<std::uint16_t>(std::atoi(port));
        if (const char* com = std::getenv("VARNEL_TEST_COM_PORT")) peer->comPort = std::atoi(com);
        return peer;
    }
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    return startSimulatorPeer({}, withSerial);
#else
    (void)withSerial;
    return std::make_unique<ReaderPeer>();
#endif
}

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

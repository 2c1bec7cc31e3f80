// A virtual reader for one integration test and a library connection to it: varnel-sim in this
// process on Linux, or, for the Windows build under Wine, one of the varnel-sim readers that the
// test stage started (reader_peer.hpp), over TCP only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "reader_peer.hpp"
#include "varnel.h"

namespace varnel::testing {

enum class Link { Tcp, Serial };

inline const char* linkName(Link link) {
    return link == Link::Tcp ? "Tcp" : "Serial";
}

// Which reader of the external varnel-sim process a test family uses.
enum ExternalReader { InventoryReader = 0, TagReader = 1, ConfigReader = 2 };

struct ReaderSetup {
    int tags = externalSimulatorTags;
    double readRate = 1.0;
    bool slow = false;  // answers trickle in: chunks of 32 bytes, 50 ms apart
    Link link = Link::Tcp;
    ExternalReader external = InventoryReader;
};

class SimulatedReader {
  public:
    SimulatedReader() = default;
    SimulatedReader(const SimulatedReader&) = delete;
    SimulatedReader& operator=(const SimulatedReader&) = delete;
    ~SimulatedReader() { close(); }

    // Starts or finds the reader and opens a connection (result in openResult); false when
    // there is no reader for this setup (the test should skip).
    bool open(const ReaderSetup& setup) {
        link = setup.link;
#if defined(VARNEL_TEST_WITH_SIMULATOR)
        sim::ReaderOptions options;
        options.field.tagCount = setup.tags;
        options.field.readRate = setup.readRate;
        options.log = [](const std::string&) {};
        if (setup.slow) {
            options.faults.chunkSizes = {32};
            options.faults.chunkDelayMs = 50;
        }
        peer = startSimulatorPeer(std::move(options), setup.link == Link::Serial);
#else
        if (setup.link == Link::Serial) return false;
        peer = std::make_unique<ReaderPeer>();
        peer->tcpPort =
            setup.slow ? externalSlowSimulatorPort() : externalSimulatorPort(setup.external);
        if (peer->tcpPort == 0) return false;
#endif
        openResult = setup.link == Link::Tcp
                         ? OpenNetPort(peer->tcpPort, "127.0.0.1", &address, &handle)
                         : OpenComPortByPath(peer->serialDevice.c_str(), &address, 6, &handle);
        return true;
    }

    void close() {
        if (handle < 1) return;
        if (link == Link::Tcp)
            CloseNetPort(handle);
        else
            CloseSpecComPort(handle);
        handle = -1;
    }

#if defined(VARNEL_TEST_WITH_SIMULATOR)
    sim::Simulator& simulator() {
        return *peer->simulator;
    }
#endif

    std::unique_ptr<ReaderPeer> peer;
    Link link = Link::Tcp;
    unsigned char address = 0xFF;
    int handle = -1;
    int openResult = -1;
};

inline std::string hex(const unsigned char* bytes, std::size_t count) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

inline std::vector<unsigned char> bytesOf(const std::string& hexText) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The data of `count` PlainRecords (lengthByte, data, rssi, optional 7 extras) as hex texts;
// `leading` bytes before each lengthByte (1 for MixedRecords).
inline std::vector<std::string> recordData(const unsigned char* list, int total, int count,
                                           int leading = 0) {
    std::vector<std::string> data;
    int at = 0;
    for (int i = 0; i < count && at + leading < total; ++i) {
        const unsigned char lengthByte = list[at + leading];
        const int n = lengthByte & 0x3F;
        data.push_back(hex(list + at + leading + 1, static_cast<std::size_t>(n)));
        at += leading + n + 2 + ((lengthByte & 0x40) ? 7 : 0);
    }
    return data;
}

struct InventoryOutput {
    int status = -1;
    std::vector<unsigned char> list = std::vector<unsigned char>(65536);
    unsigned char antenna = 0;
    int totalLength = 0;
    int tagCount = 0;
    std::vector<std::string> epcs() const { return recordData(list.data(), totalLength, tagCount); }
};

// A plain Inventory_G2 (no mask, TID window or trailer) with this qValue.
inline InventoryOutput inventory(SimulatedReader& reader, unsigned char qValue = 0x04) {
    InventoryOutput out;
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    out.status =
        Inventory_G2(&reader.address, qValue, 0x00, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                     out.list.data(), &out.antenna, &out.totalLength, &out.tagCount, reader.handle);
    return out;
}

}  // namespace varnel::testing

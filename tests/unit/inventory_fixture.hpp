// A connection on the scripted transport with the outputs of an inventory export, tag-frame
// builders and a TagCallback that keeps copies of what it was handed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel::testing {

struct CapturedReport {
    int kind;
    std::uint8_t recordFlags;
    std::uint8_t lengthByte;
    std::string epc;
    unsigned extra16a, extra16b, extra24;
    std::uint8_t rssi, antenna;
    int handle;
};

inline std::vector<CapturedReport>& reports() {
    static std::vector<CapturedReport> captured;
    return captured;
}

inline void captureReport(TagReport* r, int kind) {
    reports().push_back({kind, r->recordFlags, r->lengthByte, r->epcText, r->extra16a, r->extra16b,
                         r->extra24, r->rssi, r->antenna, r->handle});
}

// lengthByte n, n bytes, rssi: a PlainRecord without extras.
inline Bytes plainRecord(Bytes epc, std::uint8_t rssi = 0x50) {
    Bytes record;
    record.reserve(epc.size() + 2);  // one allocation; no g++ 12 -Warray-bounds
    record.push_back(static_cast<std::uint8_t>(epc.size()));
    record.insert(record.end(), epc.begin(), epc.end());
    record.push_back(rssi);
    return record;
}

// Antenna byte, record count and records, as inventory frames carry them.
inline Bytes tagFrame(std::uint8_t command, std::uint8_t status, std::uint8_t antenna,
                      const std::vector<Bytes>& records, std::uint8_t adr = 0x00) {
    Bytes data{antenna, static_cast<std::uint8_t>(records.size())};
    for (const Bytes& r : records) data.insert(data.end(), r.begin(), r.end());
    return responseFrame(adr, command, status, data);
}

inline Bytes epcOf(std::uint8_t first, std::size_t n = 12) {
    Bytes epc(n);
    for (std::size_t i = 0; i < n; ++i) epc[i] = static_cast<std::uint8_t>(first + i);
    return epc;
}

class InventoryHarness {
  public:
    explicit InventoryHarness(TransportKind kind) : test(installTestConnection(*clock, kind)) {
        reports().clear();
    }

    ScopedVirtualClock clock{1000};
    std::unique_ptr<TestConnection> test;
    ReaderConnection& c = *test->connection;
    Script& script = *test->script;
    int handle = test->handle;

    unsigned char address = 0x00;
    unsigned char maskAdr[2] = {0x00, 0x20};
    unsigned char maskData[32] = {0x30, 0x00, 0xE2, 0x00};
    std::vector<std::uint8_t> epcList = std::vector<std::uint8_t>(70000, 0xAA);
    unsigned char antennaOut = 0xAA;
    int totalLength = -7;
    int tagCount = -7;

    void answer(Bytes bytes, std::uint32_t delayMs = 5) {
        script.afterNextSend(delayMs, std::move(bytes));
    }
    void registerCallback(int mode = 0) { InitRFIDCallBack(captureReport, mode, handle); }
    Bytes lastSent() const {
        const auto sent = script.sent();
        return sent.empty() ? Bytes{} : sent.back();
    }
    Bytes output() const {
        return Bytes(epcList.begin(), epcList.begin() + std::max(totalLength, 0));
    }

    int inventoryG2(unsigned char qValue = 0x04) {
        return Inventory_G2(&address, qValue, 0x00, 0x01, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0,
                            0, epcList.data(), &antennaOut, &totalLength, &tagCount, handle);
    }
};

struct InventoryTest : ::testing::Test, InventoryHarness {
    InventoryTest() : InventoryHarness(TcpTransport) {}
};

struct InventoryTransportTest : ::testing::TestWithParam<TransportKind>, InventoryHarness {
    InventoryTransportTest() : InventoryHarness(GetParam()) {}
};

inline std::string transportName(const ::testing::TestParamInfo<TransportKind>& info) {
    return info.param == SerialTransport ? "Serial" : info.param == TcpTransport ? "Tcp" : "Usb";
}

}  // namespace varnel::testing

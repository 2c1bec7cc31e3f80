// The library itself, through its public header, against the simulator: open, query,
// inventory, tag memory and settings over TCP, and the open over the pseudo-terminal.
#include <set>

#include "fixture.hpp"
#include "varnel.h"

namespace {

// Runs the client library against an in-process simulator, so a call made here travels over a real
// link and its effect is checked from both ends. Each test builds the simulator first and the
// connection second, so the connection is closed while the reader still exists. EPCs arrive two
// ways: from the output list that inventory() unpacks, and through onTag, which gathers them in
// this set. The set is shared state at namespace scope because the callback receives no pointer to
// a test's own data, so it must be cleared before use.
std::set<std::string> callbackEpcs;
void onTag(TagReport* report, int) {
    callbackEpcs.insert(report->epcText);
}

// Ties the open handle to a scope: the port is closed on leaving a test, even through a failed
// ASSERT, but only if the open succeeded. Pass it by reference, since a copy would close the same
// handle again.
struct Connection {
    explicit Connection(std::uint16_t port) {
        result = OpenNetPort(port, "127.0.0.1", &address, &handle);
    }
    ~Connection() {
        if (result == VARNEL_RESULT_OK) CloseNetPort(handle);
    }
    // 0xFF is the broadcast address going in; the open overwrites it with the address the reader
    // answered from, and later calls use that.
    unsigned char address = 0xFF;
    int handle = -1;
    int result = -1;
};

// The EPCs of one Inventory_G2, from its output list.
std::vector<std::string> inventory(Connection& c, int& status) {
    std::vector<unsigned char> list(65536);
    unsigned char antenna = 0;
    int total = 0;
    int count = 0;
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    status = Inventory_G2(&c.address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                          list.data(), &antenna, &total, &count, c.handle);
    std::vector<std::string> epcs;
    for (int at = 0, i = 0; i < count && at < total; ++i) {
        // A record is a length byte, the EPC and one trailing byte, hence the step of n + 2: a
        // 12-byte EPC starts with 0x0C and the next record is 14 bytes on. The mask keeps the low
        // six bits as the length.
        const int n = list[at] & 0x3F;
        epcs.push_back(wire::hex(std::span(list).subspan(at + 1, n)));
        at += n + 2;
    }
    return epcs;
}

TEST(Library, OpensQueriesAndInventoriesTwoHundredTags) {
    varnel::sim::Simulator simulator(simtest::quietOptions(200));
    Connection c(simulator.listenTcp());
    ASSERT_EQ(c.result, VARNEL_RESULT_OK);
    EXPECT_EQ(c.address, 0x00) << "the broadcast open learns the reader's address";

    unsigned char word[2] = {};
    unsigned char b[11] = {};
    ASSERT_EQ(GetReaderInformation(&c.address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                                   &b[6], &b[7], &b[8], &b[9], c.handle),
              VARNEL_RESULT_OK);
    EXPECT_EQ(b[5], 10) << "scan time";

    std::set<std::string> found;
    // One inventory need not catch all 200 tags, so up to three rounds are merged; the set absorbs
    // tags seen again.
    for (int round = 0; round < 3 && found.size() < 200; ++round) {
        int status = 0;
        const auto epcs = inventory(c, status);
        EXPECT_EQ(status, 0x01);
        found.insert(epcs.begin(), epcs.end());
    }
    const auto expected = simulator.epcs();
    // Comparing whole sets catches an invented or garbled EPC as well as a missing one.
    EXPECT_EQ(found, std::set<std::string>(expected.begin(), expected.end()));

    // The TagCallback sees the same tags while the inventory runs.
    callbackEpcs.clear();
    InitRFIDCallBack(onTag, 0, c.handle);
    int status = 0;
    inventory(c, status);
    EXPECT_EQ(callbackEpcs.size(), 200u);
}

TEST(Library, WritesAndReadsTagMemoryAndSettings) {
    varnel::sim::Simulator simulator(simtest::quietOptions(3));
    Connection c(simulator.listenTcp());
    ASSERT_EQ(c.result, VARNEL_RESULT_OK);
    const std::string epcText = simulator.epcs().at(0);
    std::vector<unsigned char> epc;
    // Two hex digits make one byte: "E200" becomes 0xE2, 0x00.
    for (std::size_t i = 0; i < epcText.size(); i += 2)
        epc.push_back(static_cast<unsigned char>(std::stoi(epcText.substr(i, 2), nullptr, 16)));
    unsigned char password[4] = {};
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    unsigned char data[4] = {0xCA, 0xFE, 0xF0, 0x0D};
    int error = 0;
    // The commands count an EPC in 16-bit words, so 12 bytes are passed as 6.
    const auto words = static_cast<unsigned char>(epc.size() / 2);
    EXPECT_EQ(WriteData_G2(&c.address, epc.data(), 2, words, 3, 0, data, password, 0, maskAdr, 0,
                           maskData, &error, c.handle),
              0);
    // The variable started at 0, so -1 shows that the library itself reported the absence of a tag
    // error.
    EXPECT_EQ(error, -1);
    unsigned char back[4] = {};
    EXPECT_EQ(ReadData_G2(&c.address, epc.data(), words, 3, 0, 2, password, 0, maskAdr, 0, maskData,
                          back, &error, c.handle),
              0);
    EXPECT_EQ(wire::hex(back), "CAFEF00D");
    EXPECT_EQ(ReadData_G2(&c.address, epc.data(), words, 3, 200, 2, password, 0, maskAdr, 0,
                          maskData, back, &error, c.handle),
              0xFC);
    EXPECT_EQ(error, 0x03) << "memory overrun";

    // Five different values, so that two parameters swapped on the way out or back would show in
    // the comparison.
    EXPECT_EQ(SetWieGandParam(&c.address, 1, 2, 3, 4, 5, c.handle), 0);
    unsigned char w[5] = {};
    EXPECT_EQ(GetWieGandParam(&c.address, &w[0], &w[1], &w[2], &w[3], &w[4], c.handle), 0);
    EXPECT_EQ(wire::hex(w), "0102030405");
    EXPECT_EQ(ResetReader(&c.address, c.handle), 0) << "the guard matches the library's";
}

TEST(Library, OpensOverThePseudoTerminal) {
    auto options = simtest::quietOptions(1);
    varnel::sim::Simulator simulator(options);
    const std::string device = simulator.openPty();
    unsigned char address = 0xFF;
    int handle = -1;
    // The address again starts as broadcast. This test has no Connection to clean up, so it closes
    // the handle itself, with the serial close call.
    ASSERT_EQ(OpenComPortByPath(device.c_str(), &address, 6, &handle), VARNEL_RESULT_OK);
    unsigned char word[2] = {};
    unsigned char b[11] = {};
    EXPECT_EQ(GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                   &b[7], &b[8], &b[9], handle),
              VARNEL_RESULT_OK);
    EXPECT_EQ(CloseSpecComPort(handle), VARNEL_RESULT_OK);
}

}  // namespace

// Inventories through the public header against the virtual reader: a field of 200 tags over
// several frames, masks, the mixed layout, the statistics frame, the reader's buffer, and a
// close that races a running inventory on real TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "simulated_reader.hpp"

namespace {

using namespace varnel::testing;
using Clock = std::chrono::steady_clock;

// What the TagCallback saw. The callback has no context argument, so one collector serves the
// test that runs; the inventory may call it from another thread.
struct Reports {
    std::mutex lock;
    std::set<std::string> epcs;
    std::vector<int> handles;
    std::vector<unsigned char> antennas;
    std::atomic<int> count{0};

    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        epcs.clear();
        handles.clear();
        antennas.clear();
        count = 0;
    }
    static void collect(TagReport* report, int reportKind) {
        Reports& r = instance();
        std::lock_guard<std::mutex> hold(r.lock);
        if (reportKind == 1) r.epcs.insert(report->epcText);
        r.handles.push_back(report->handle);
        r.antennas.push_back(report->antenna);
        ++r.count;
    }
    static Reports& instance() {
        static Reports reports;
        return reports;
    }
};

std::set<std::string> asSet(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

// The tags the reader holds: the simulator's own list in process; under Wine, the union of a
// few inventories, which must come to the field size the test stage started it with.
std::set<std::string> fieldOf(SimulatedReader& reader) {
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    return asSet(reader.simulator().epcs());
#else
    std::set<std::string> found;
    for (int round = 0; round < 3; ++round) {
        const auto epcs = inventory(reader).epcs();
        found.insert(epcs.begin(), epcs.end());
    }
    EXPECT_EQ(found.size(), static_cast<std::size_t>(externalSimulatorTags));
    return found;
#endif
}

class InventoryOverLink : public ::testing::TestWithParam<Link> {};

TEST_P(InventoryOverLink, FindsEveryTagOfALargeFieldInAFewRounds) {
    SimulatedReader reader;
    // Each tag answers a round with a chance of 0.7: the union of a few rounds is the field.
    if (!reader.open({.tags = 200, .readRate = 0.7, .link = GetParam()}))
        GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    const std::set<std::string> field = fieldOf(reader);
    ASSERT_EQ(field.size(), 200u);

    std::set<std::string> found;
    int rounds = 0;
    for (; rounds < 10 && found.size() < field.size(); ++rounds) {
        const InventoryOutput out = inventory(reader);
        ASSERT_EQ(out.status, 0x01);
        const auto epcs = out.epcs();
        ASSERT_EQ(epcs.size(), static_cast<std::size_t>(out.tagCount));
        EXPECT_GT(out.tagCount, 20) << "more records than one frame holds";
        // Records of 12-byte EPCs: lengthByte, 12 bytes, RSSI, nothing more in between.
        EXPECT_EQ(out.totalLength, out.tagCount * 14);
        EXPECT_NE(out.antenna, 0) << "the antenna byte of the last record frame";
        for (const auto& epc : epcs) EXPECT_TRUE(field.count(epc)) << epc;
        found.insert(epcs.begin(), epcs.end());
    }
    EXPECT_EQ(found, field) << "after " << rounds << " rounds";

    // The TagCallback sees each record of a round while it runs, the buffer gets the same.
    Reports::instance().clear();
    InitRFIDCallBack(Reports::collect, 0, reader.handle);
    const InventoryOutput out = inventory(reader);
    ASSERT_EQ(out.status, 0x01);
    Reports& reports = Reports::instance();
    EXPECT_EQ(reports.count.load(), out.tagCount);
    EXPECT_EQ(reports.epcs, asSet(out.epcs()));
    for (int handle : reports.handles) EXPECT_EQ(handle, reader.handle);
    for (unsigned char antenna : reports.antennas) EXPECT_NE(antenna, 0);

    // In callback mode the buffer stays untouched and the tags still arrive.
    reports.clear();
    InitRFIDCallBack(Reports::collect, 1, reader.handle);
    InventoryOutput callbackOnly;
    callbackOnly.totalLength = 77;
    callbackOnly.list[0] = 0xAB;
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    callbackOnly.status =
        Inventory_G2(&reader.address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                     callbackOnly.list.data(), &callbackOnly.antenna, &callbackOnly.totalLength,
                     &callbackOnly.tagCount, reader.handle);
    EXPECT_EQ(callbackOnly.status, 0x01);
    EXPECT_EQ(callbackOnly.totalLength, 0);
    EXPECT_EQ(callbackOnly.tagCount, 0);
    EXPECT_EQ(callbackOnly.list[0], 0xAB);
    EXPECT_GT(reports.count.load(), 20);
}

INSTANTIATE_TEST_SUITE_P(Links, InventoryOverLink, ::testing::Values(Link::Tcp, Link::Serial),
                         [](const auto& info) { return linkName(info.param); });

TEST(Inventory, MaskSelectsTheMatchingTags) {
    SimulatedReader reader;
    if (!reader.open({})) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    const std::set<std::string> field = fieldOf(reader);
    const std::string sample = *field.begin();

    struct Case {
        const char* name;
        unsigned char maskLen;               // bits from the start of the EPC (bit 0x20 of bank 1)
        std::vector<unsigned char> pattern;  // the bits of a partial last byte, the rest zero
    };
    const std::vector<unsigned char> one = bytesOf(sample);
    const Case cases[] = {
        {"one bit set", 1, {0x80}},
        {"twelve bits of one tag", 12, {one[0], static_cast<unsigned char>(one[1] & 0xF0)}},
        {"the whole EPC of one tag", 96, one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> expected;
        for (const std::string& epc : field) {
            const auto bytes = bytesOf(epc);
            bool match = true;
            for (int bit = 0; bit < c.maskLen && match; ++bit)
                match = ((bytes[bit / 8] ^ c.pattern[bit / 8]) >> (7 - bit % 8) & 1) == 0;
            if (match) expected.insert(epc);
        }
        ASSERT_FALSE(expected.empty());

        InventoryOutput out;
        unsigned char maskAdr[2] = {0x00, 0x20};
        std::vector<unsigned char> maskData = c.pattern;
        out.status = Inventory_G2(&reader.address, 0x04, 0x00, 1, maskAdr, c.maskLen,
                                  maskData.data(), 1, 0, 0, 0, 0, 0, 0, 0, out.list.data(),
                                  &out.antenna, &out.totalLength, &out.tagCount, reader.handle);
        ASSERT_EQ(out.status, 0x01);
        EXPECT_EQ(asSet(out.epcs()), expected);
        EXPECT_LT(expected.size(), field.size());
    }
}

TEST(Inventory, TidWindowAndMixedLayoutCarryMemoryAfterTheEpc) {
    SimulatedReader reader;
    if (!reader.open({})) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    const std::set<std::string> field = fieldOf(reader);
    const std::size_t epcDigits = field.begin()->size();

    // Every generated tag's TID starts E2 80 11 05.
    const auto checkRecords = [&](const std::vector<std::string>& data) {
        ASSERT_EQ(data.size(), field.size());
        std::set<std::string> epcs;
        for (const std::string& d : data) {
            ASSERT_EQ(d.size(), epcDigits + 8) << d;
            EXPECT_EQ(d.substr(epcDigits), "E2801105");
            epcs.insert(d.substr(0, epcDigits));
        }
        EXPECT_EQ(epcs, field);
    };

    InventoryOutput out;
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    out.status = Inventory_G2(&reader.address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 0x00, 0x02,
                              1, 0, 0, 0, 0, out.list.data(), &out.antenna, &out.totalLength,
                              &out.tagCount, reader.handle);
    ASSERT_EQ(out.status, 0x01);
    checkRecords(out.epcs());

    // InventoryMix_G2: MixedRecords (flags, lengthByte, EPC and 2 TID words, RSSI), the mask
    // quartet left out, a trailer for all antennas.
    InventoryOutput mixed;
    unsigned char wordPtr[2] = {0x00, 0x00};
    unsigned char password[4] = {};
    mixed.status = InventoryMix_G2(
        &reader.address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 2, wordPtr, 2, password, 0, 0, 10,
        1, mixed.list.data(), &mixed.antenna, &mixed.totalLength, &mixed.tagCount, reader.handle);
    ASSERT_EQ(mixed.status, 0x01);
    EXPECT_EQ(mixed.list[0], 0x00) << "flags: the memory read succeeded";
    checkRecords(recordData(mixed.list.data(), mixed.totalLength, mixed.tagCount, 1));

    // The TagCallback gets mixed reports with the memory in epcText.
    Reports::instance().clear();
    InitRFIDCallBack(Reports::collect, 1, reader.handle);
    mixed.status = InventoryMix_G2(
        &reader.address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 2, wordPtr, 2, password, 0, 0, 10,
        1, mixed.list.data(), &mixed.antenna, &mixed.totalLength, &mixed.tagCount, reader.handle);
    ASSERT_EQ(mixed.status, 0x01);
    checkRecords({Reports::instance().epcs.begin(), Reports::instance().epcs.end()});
}

TEST(Inventory, StatisticsFrameLeadsTheOutput) {
    SimulatedReader reader;
    if (!reader.open({})) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    const std::set<std::string> field = fieldOf(reader);

    // Bit 0x40 of qValue asks for the statistics frame: the walk stops there with its Status.
    const InventoryOutput out = inventory(reader, 0x44);
    ASSERT_EQ(out.status, 0x26);
    ASSERT_GE(out.totalLength, 6);
    EXPECT_EQ(out.tagCount, static_cast<int>(field.size()));
    EXPECT_EQ(out.totalLength, 6 + out.tagCount * 14);
    const auto epcs = recordData(out.list.data() + 6, out.totalLength - 6, out.tagCount);
    EXPECT_EQ(asSet(epcs), field);
    const int rate = out.list[0] << 8 | out.list[1];
    EXPECT_GT(rate, 0) << "read rate from the statistics frame";
}

TEST(Inventory, ReaderBufferKeepsTheTagsUntilCleared) {
    SimulatedReader reader;
    if (!reader.open({})) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    const std::set<std::string> field = fieldOf(reader);
    const int fieldSize = static_cast<int>(field.size());

    ASSERT_EQ(ClearBuffer_G2(&reader.address, reader.handle), VARNEL_RESULT_OK);
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    int buffered = -1;
    int seen = -1;
    ASSERT_EQ(InventoryBuffer_G2(&reader.address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 0, 0, 0,
                                 0, 0, 0, 0, &buffered, &seen, reader.handle),
              VARNEL_RESULT_OK);
    EXPECT_EQ(buffered, fieldSize);
    EXPECT_EQ(seen, fieldSize);
    int count = -1;
    ASSERT_EQ(GetBufferCnt_G2(&reader.address, &count, reader.handle), VARNEL_RESULT_OK);
    EXPECT_EQ(count, fieldSize);

    // Buffer records: lengthByte, EPC, RSSI, antenna, read count.
    std::vector<unsigned char> data(65536);
    int totalLength = 0;
    int tagCount = 0;
    ASSERT_EQ(ReadBuffer_G2(&reader.address, &totalLength, &tagCount, data.data(), reader.handle),
              0x01);
    ASSERT_EQ(tagCount, fieldSize);
    std::set<std::string> epcs;
    int at = 0;
    for (int i = 0; i < tagCount && at < totalLength; ++i) {
        const int n = data[at] & 0x3F;
        epcs.insert(hex(&data[at + 1], static_cast<std::size_t>(n)));
        EXPECT_EQ(data[at + n + 3], 1) << "read once";
        at += n + 4;
    }
    EXPECT_EQ(at, totalLength);
    EXPECT_EQ(epcs, field);

    ASSERT_EQ(ClearBuffer_G2(&reader.address, reader.handle), VARNEL_RESULT_OK);
    ASSERT_EQ(GetBufferCnt_G2(&reader.address, &count, reader.handle), VARNEL_RESULT_OK);
    EXPECT_EQ(count, 0);
}

TEST(InventoryConcurrency, CloseDuringALongInventoryIsRefusedAndEndsIt) {
    SimulatedReader reader;
    // 200 tags in chunks of 32 bytes 50 ms apart: a run of about five seconds.
    if (!reader.open({.slow = true})) GTEST_SKIP() << "no slow virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    Reports::instance().clear();
    InitRFIDCallBack(Reports::collect, 0, reader.handle);

    InventoryOutput out;
    Clock::duration took{};
    std::thread running([&] {
        const auto start = Clock::now();
        out = inventory(reader);
        took = Clock::now() - start;
    });
    // The first tags have arrived: the inventory is under way.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Reports::instance().count.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int tagsBeforeClose = Reports::instance().count.load();
    const int refused = CloseNetPort(reader.handle);
    running.join();

    EXPECT_GT(tagsBeforeClose, 0);
    EXPECT_EQ(refused, VARNEL_CONNECTION_BUSY);
    EXPECT_EQ(out.status, VARNEL_COMM_ERROR) << "the close's stop request ends the run";
    EXPECT_EQ(out.tagCount, 0);
    EXPECT_LT(Reports::instance().count.load(), 200) << "ended before the last frame";
    EXPECT_LT(took, std::chrono::seconds(3));

    const int closed = reader.handle;
    EXPECT_EQ(CloseNetPort(closed), VARNEL_RESULT_OK);
    reader.handle = -1;
    EXPECT_EQ(CloseNetPort(closed), VARNEL_INVALID_HANDLE);
}

}  // namespace

// The multi-frame collection, TagReport delivery and record extraction, driven through the
// inventory exports on the scripted transport.
#include "core/transport/usb_device.hpp"
#include "inventory/collect.hpp"
#include "inventory_fixture.hpp"

namespace varnel {
namespace {

using namespace testing;

INSTANTIATE_TEST_SUITE_P(Transports, InventoryTransportTest,
                         ::testing::Values(SerialTransport, TcpTransport, UsbTransport),
                         transportName);

TEST_P(InventoryTransportTest, CollectsARunAndSkipsWhatIsNotOurs) {
    // A reader at 0x05: a byte pair "x, 0x00" would pass the frame-start test as reCmd 0x00.
    c.lastAddress = 0x05;
    const auto frame = [](std::uint8_t command, std::uint8_t status, std::uint8_t antenna,
                          const std::vector<Bytes>& records, std::uint8_t adr = 0x05) {
        return tagFrame(command, status, antenna, records, adr);
    };
    const Bytes first =
        frame(0x01, 0x03, 1,
              {plainRecord(epcOf(0x10)), plainRecord(epcOf(0x20)), plainRecord(epcOf(0x30))});
    const Bytes second = frame(0x01, 0x03, 2, {plainRecord(epcOf(0x40)), plainRecord(epcOf(0x50))});
    const Bytes last = frame(0x01, 0x01, 3, {plainRecord(epcOf(0x60))});
    Bytes badCrc = frame(0x01, 0x03, 1, {plainRecord(epcOf(0x70))});
    badCrc.back() ^= 0x01;
    const Bytes otherReader = frame(0x01, 0x03, 1, {plainRecord(epcOf(0x80))}, 0x06);
    const Bytes otherCommand = frame(0x19, 0x03, 1, {plainRecord(epcOf(0x90))});
    // Garbage, a frame split over two chunks, and in the last chunk two frames together.
    answer(concat({Bytes{0xFF, 0x13, 0x07, 0x42}, badCrc, otherReader,
                   Bytes(first.begin(), first.begin() + 9)}));
    answer(concat({Bytes(first.begin() + 9, first.end()), otherCommand}), 30);
    answer(concat({second, last}), 60);
    registerCallback();

    ASSERT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(tagCount, 6);
    EXPECT_EQ(antennaOut, 3);
    Bytes records;
    for (const Bytes* f : {&first, &second, &last})
        records.insert(records.end(), f->begin() + 6, f->end() - 2);
    EXPECT_EQ(output(), records);
    ASSERT_EQ(reports().size(), 6u);
    EXPECT_EQ(reports()[0].epc, "101112131415161718191A1B");
    EXPECT_EQ(reports()[5].epc, "606162636465666768696A6B");
    EXPECT_EQ(reports()[5].antenna, 3);
    EXPECT_EQ(reports()[5].handle, handle);
    EXPECT_EQ(c.awaitingInventory.load(), 0);
    EXPECT_EQ(c.inventoryBusy.load(), 0);
}

TEST_P(InventoryTransportTest, SilenceEndsInCommErrorCountedFromTheLastGoodFrame) {
    EXPECT_EQ(inventoryG2(), CommError);
    EXPECT_GT(clock->now() - 1000, silenceLimitMs);
    EXPECT_LE(clock->now() - 1000, silenceLimitMs + 20);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(totalLength, -7);
    EXPECT_EQ(antennaOut, 0xAA);

    const std::uint32_t start = clock->now();
    answer(tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(1))}), 4000);
    EXPECT_EQ(inventoryG2(), CommError);
    EXPECT_GT(clock->now() - start, 4000 + silenceLimitMs);
    EXPECT_LE(clock->now() - start, 4000 + silenceLimitMs + 20);
}

TEST_P(InventoryTransportTest, SensorCollectionEndsWhenBytesKeepComingButNoFrameDoes) {
    for (std::uint32_t t = 10; t < 20000; t += 50) script.at(1000 + t, Bytes{0x11, 0x22, 0x33});
    unsigned char block[2] = {0, 0};
    EXPECT_EQ(Inventory_Temperature(&address, 0, block, 0, 0, 0, 0, 0, 0, 0, 0, epcList.data(),
                                    &antennaOut, &totalLength, &tagCount, handle),
              CommError);
    EXPECT_GT(clock->now() - 1000, silenceLimitMs);
    EXPECT_LE(clock->now() - 1000, silenceLimitMs + 20);
}

TEST_P(InventoryTransportTest, StatisticsFrameStopsTheWalkAndLeadsTheList) {
    const Bytes records = tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(1)), plainRecord(epcOf(2))});
    const Bytes statistics =
        responseFrame(0x00, 0x01, 0x26, {9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 9});
    const Bytes run =
        concat({records, statistics, tagFrame(0x01, 0x01, 1, {plainRecord(epcOf(3))})});
    answer(run);
    ASSERT_EQ(inventoryG2(), 0x26);
    EXPECT_EQ(tagCount, 2);
    EXPECT_EQ(totalLength, 28 + 6);
    EXPECT_EQ(Bytes(epcList.begin(), epcList.begin() + 6),
              (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(Bytes(epcList.begin() + 6, epcList.begin() + 34),
              Bytes(records.begin() + 6, records.end() - 2));

    // Without the statistics block, as the sensor inventory of the Gen2 form has it.
    answer(concat({tagFrame(0xB1, 0x03, 1, {plainRecord(epcOf(1))}),
                   responseFrame(0x00, 0xB1, 0x26, {9, 1, 2, 3, 4, 5, 6, 9}),
                   tagFrame(0xB1, 0x01, 1, {})}));
    EXPECT_EQ(
        Inventory_Temperature_Ast010(&address, 0, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0,
                                     epcList.data(), &antennaOut, &totalLength, &tagCount, handle),
        0x26);
    EXPECT_EQ(totalLength, 14);
    EXPECT_EQ(epcList[0], 12);
}

TEST_F(InventoryTest, ErrorStatusAloneWritesNoRecords) {
    answer(responseFrame(0x00, 0x01, 0xFB));
    EXPECT_EQ(inventoryG2(), 0xFB);
    EXPECT_EQ(totalLength, 0);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(antennaOut, 0xAA);

    // The reader's refusal (Len 5, reCmd 0x00) is taken from any address.
    answer(responseFrame(0x42, 0x00, 0xFE));
    EXPECT_EQ(inventoryG2(), 0xFE);
}

TEST_F(InventoryTest, CallbackModeDeliversOnlyThroughTheCallback) {
    registerCallback(1);
    answer(concat({tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(1))}),
                   tagFrame(0x01, 0x01, 2, {plainRecord(epcOf(2))})}));
    EXPECT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(totalLength, 0);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(epcList[0], 0xAA);
    EXPECT_EQ(antennaOut, 0xAA);

    // The QT inventory leaves *totalLength as the caller set it.
    totalLength = -7;
    answer(tagFrame(0x1B, 0x01, 2, {plainRecord(epcOf(2))}));
    EXPECT_EQ(Inventory_QT_G2(&address, 0, 0, 0, 0, 0, 0, epcList.data(), &antennaOut, &totalLength,
                              &tagCount, handle),
              0x01);
    EXPECT_EQ(totalLength, -7);
    EXPECT_EQ(tagCount, 0);
}

TEST_F(InventoryTest, TagReportsOfEachRecordLayout) {
    registerCallback();
    // Plain: lengthByte 0xCC (n 12, extras), an empty record, then the mixed and extended forms.
    Bytes flagged{0xCC};
    const Bytes epc = epcOf(0xA0);
    flagged.insert(flagged.end(), epc.begin(), epc.end());
    flagged.insert(flagged.end(), {0x61, 1, 2, 3, 4, 5, 6, 7});
    answer(tagFrame(0x01, 0x01, 4, {flagged, plainRecord({}, 0x33)}));
    ASSERT_EQ(inventoryG2(), 0x01);
    ASSERT_EQ(reports().size(), 2u);
    const CapturedReport& r = reports()[0];
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.recordFlags, 0);
    EXPECT_EQ(r.lengthByte, 0xCC);
    EXPECT_EQ(r.epc, "A0A1A2A3A4A5A6A7A8A9AAAB");
    EXPECT_EQ(r.rssi, 0x61);
    EXPECT_EQ(r.extra16a, 0x0102u);
    EXPECT_EQ(r.extra16b, 0x0304u);
    EXPECT_EQ(r.extra24, 0x050607u);
    EXPECT_EQ(r.antenna, 4);
    EXPECT_EQ(reports()[1].epc, "");
    EXPECT_EQ(reports()[1].rssi, 0x33);
    EXPECT_EQ(reports()[1].extra16a, 0u);
    EXPECT_EQ(tagCount, 2);
    EXPECT_EQ(totalLength, 21 + 2);

    reports().clear();
    unsigned char wordPtr[2] = {0, 2}, password[4] = {0, 0, 0, 0};
    Bytes mixed{0x07, 0x02, 0xBE, 0xEF, 0x44};
    answer(tagFrame(0x19, 0x01, 1, {mixed}));
    EXPECT_EQ(
        InventoryMix_G2(&address, 0, 0, 0, maskAdr, 0, maskData, 0, 1, wordPtr, 1, password, 0, 0,
                        0, 0, epcList.data(), &antennaOut, &totalLength, &tagCount, handle),
        0x01);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].recordFlags, 0x07);
    EXPECT_EQ(reports()[0].epc, "BEEF");
    EXPECT_EQ(reports()[0].rssi, 0x44);

    // Extended: the whole length byte counts (64 is not masked), flag 0x10 brings the extras,
    // and 245 bytes, the most a frame holds, give 490 digits.
    reports().clear();
    Bytes ext{0x10, 64};
    const Bytes long64 = epcOf(0, 64);
    ext.insert(ext.end(), long64.begin(), long64.end());
    ext.insert(ext.end(), {0x55, 0, 1, 0, 2, 0, 0, 3});
    Bytes longest{0x00, 245};
    const Bytes long245 = epcOf(0, 245);
    longest.insert(longest.end(), long245.begin(), long245.end());
    longest.push_back(0x66);
    answer(concat({tagFrame(0x20, 0x03, 1, {ext}), tagFrame(0x20, 0x01, 1, {longest})}));
    unsigned char specs[4] = {1, 0, 0, 4};
    EXPECT_EQ(
        InventoryExtMix_G2(&address, 0, 0, 1, specs, 0, maskAdr, 0, maskData, 0, password, 0, 0, 0,
                           0, epcList.data(), &antennaOut, &totalLength, &tagCount, handle),
        0x01);
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[0].kind, 2);
    EXPECT_EQ(reports()[0].lengthByte, 64);
    EXPECT_EQ(reports()[0].epc.size(), 128u);
    EXPECT_EQ(reports()[0].rssi, 0x55);
    EXPECT_EQ(reports()[0].extra24, 3u);
    EXPECT_EQ(reports()[1].epc.size(), 490u);
    EXPECT_EQ(reports()[1].epc.substr(486), "F3F4");
    EXPECT_EQ(reports()[1].rssi, 0x66);
}

TEST_F(InventoryTest, RecordFramesWhoseRecordsDoNotParseToTheirLengthAreRefused) {
    registerCallback();
    // recordCount 5 with two records, the second claiming 63 bytes; a count of 1 with two
    // records; a frame with its antenna byte but no count: none is a frame of the inventory,
    // none is delivered or copied, each is counted. (A bare frame, Len 5, carries none.)
    Bytes overrun{1, 5};
    const Bytes good = plainRecord(epcOf(1, 4));
    overrun.insert(overrun.end(), good.begin(), good.end());
    overrun.insert(overrun.end(), {0x3F, 0xDE, 0xAD});
    Bytes extra{1, 1};
    for (int i = 0; i < 2; ++i) extra.insert(extra.end(), good.begin(), good.end());
    answer(concat({responseFrame(0x00, 0x01, 0x03, overrun), responseFrame(0x00, 0x01, 0x03, extra),
                   responseFrame(0x00, 0x01, 0x03, {7}), responseFrame(0x00, 0x01, 0x03, {7, 0}),
                   responseFrame(0x00, 0x01, 0x01, {9}), tagFrame(0x01, 0x01, 4, {})}));
    EXPECT_EQ(inventoryG2(), 0x01);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(c.counters.framesRefused.load(), 4u);
    EXPECT_EQ(c.counters.callFramesDropped.load(), 4u);
}

TEST_F(InventoryTest, RecordFramesWithoutRecordsCopyNothing) {
    // A bare frame (Len 5) and frames with a count of 0.
    answer(concat({responseFrame(0x00, 0x01, 0x03), responseFrame(0x00, 0x01, 0x03, {7, 0}),
                   responseFrame(0x00, 0x01, 0x01, {9, 0})}));
    EXPECT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(c.counters.framesRefused.load(), 0u);
    EXPECT_EQ(totalLength, 0);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(antennaOut, 9);
    EXPECT_EQ(epcList[0], 0xAA);
}

// 246-byte frames of seventeen 12-byte EPC records.
Bytes floodOfFrames(std::size_t bytes, std::uint8_t command = 0x01) {
    std::vector<Bytes> records(17, plainRecord(epcOf(0x11)));
    const Bytes frame = tagFrame(command, 0x03, 1, records);
    Bytes flood;
    while (flood.size() < bytes) flood.insert(flood.end(), frame.begin(), frame.end());
    return flood;
}

TEST_F(InventoryTest, WithoutCallbackAnOverflowingRunEndsInCommError) {
    const Bytes flood = floodOfFrames(70000);
    for (std::size_t at = 0; at < flood.size(); at += 2048) {
        answer(Bytes(flood.begin() + at, flood.begin() + std::min(at + 2048, flood.size())), 5);
    }
    answer(tagFrame(0x01, 0x01, 1, {}), 10);
    EXPECT_EQ(inventoryG2(), CommError);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(totalLength, -7);
}

TEST_F(InventoryTest, WithCallbackFramesPastTheBufferAreDeliveredNotStored) {
    registerCallback();
    const Bytes flood = floodOfFrames(100000);
    answer(concat({flood, tagFrame(0x01, 0x01, 2, {plainRecord(epcOf(0x99))})}));
    ASSERT_EQ(inventoryG2(), 0x01);
    const std::size_t frames = flood.size() / 246;
    EXPECT_EQ(reports().size(), frames * 17 + 1);
    EXPECT_EQ(reports().back().epc, "999A9B9C9D9E9FA0A1A2A3A4");
    // The stored run is a prefix of whole frames that still ends with the final frame.
    ASSERT_LE(c.rxCount, 65536);
    const std::size_t stored = (65536 - 256) / 246;
    EXPECT_EQ(c.rxCount, static_cast<std::int32_t>(stored * 246 + 22));
    EXPECT_EQ(tagCount, static_cast<int>(stored * 17 + 1));
    EXPECT_EQ(antennaOut, 2);
}

TEST_F(InventoryTest, StopRequestedEndsTheCollectionAtTheEndOfItsPass) {
    registerCallback();
    // Set while the inventory runs (a close on another thread): the pass ends it.
    script.responder = [this](const Bytes&, Script&) { c.stopRequested = 1; };
    answer(concat({tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(1))}),
                   tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(2))})}));
    EXPECT_EQ(inventoryG2(), CommError);
    EXPECT_LT(clock->now() - 1000, 100u);
    // Still set (a refused close leaves it so): the next inventory ends before it sends, so a
    // loop of them cannot queue answers at the reader.
    const std::size_t sends = script.sent().size();
    EXPECT_EQ(inventoryG2(), CommError);
    EXPECT_EQ(script.sent().size(), sends);

    // The sensor collection does not look at it; it runs into its time-out.
    unsigned char block[2] = {};
    const std::uint32_t start = clock->now();
    EXPECT_EQ(Inventory_Temperature(&address, 0, block, 0, 0, 0, 0, 0, 0, 0, 0, epcList.data(),
                                    &antennaOut, &totalLength, &tagCount, handle),
              CommError);
    EXPECT_GT(clock->now() - start, silenceLimitMs);
}

TEST_F(InventoryTest, ReadErrorEndsTheStandardCollectionAtOnceButNotTheSensorOne) {
    script.readChunkResult = -1;
    EXPECT_EQ(inventoryG2(), CommError);
    EXPECT_LT(clock->now() - 1000, 10u);

    unsigned char block[2] = {};
    const std::uint32_t start = clock->now();
    EXPECT_EQ(
        Inventory_Temperature_ltu32(&address, 0, block, 0, 0, 0, 0, 0, 0, 0, 0, epcList.data(),
                                    &antennaOut, &totalLength, &tagCount, handle),
        CommError);
    EXPECT_GT(clock->now() - start, silenceLimitMs);
}

TEST(InventoryUsbPolling, FastBitPollsWithoutPausingAndOnlyWhereAsked) {
    const auto readsDuringSilence = [](auto&& inventory) {
        InventoryHarness h(UsbTransport);
        inventory(h);
        std::size_t reads = 0;
        for (std::uint32_t code : h.test->usb->codes) reads += code == IoctlGetAvailable;
        return reads;
    };
    const std::size_t standard =
        readsDuringSilence([](InventoryHarness& h) { h.inventoryG2(0x04); });
    const std::size_t fast = readsDuringSilence([](InventoryHarness& h) { h.inventoryG2(0x84); });
    const std::size_t pattern = readsDuringSilence([](InventoryHarness& h) {
        unsigned char len[2] = {0, 8}, adr[2] = {0, 0x20}, data[1] = {0x30};
        Inventory_EPC_G2(&h.address, 0x84, len, adr, data, h.epcList.data(), &h.antennaOut,
                         &h.totalLength, &h.tagCount, h.handle);
    });
    EXPECT_NEAR(static_cast<double>(standard), 1000, 10);  // 5 ms a pass over 5 s
    EXPECT_GT(fast, 4 * standard);                         // a yield a pass
    EXPECT_NEAR(static_cast<double>(pattern), 1000, 10);
}

TEST_F(InventoryTest, InvalidTransportGivesInvalidHandle) {
    c.transportKind = 7;
    EXPECT_EQ(inventoryG2(), InvalidHandle);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(Inventory_G2(&address, 0, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                           epcList.data(), &antennaOut, &totalLength, &tagCount, 0),
              InvalidHandle);
}

}  // namespace
}  // namespace varnel

// Request layouts of every inventory, buffer, Select, sweep and list export, and the behaviour
// of the single-response and buffer exports.
#include <functional>

#include "core/crc16.hpp"
#include "inventory_fixture.hpp"

namespace varnel {
namespace {

using namespace testing;

// Answers every request with a final frame that echoes its command (0x43 wants Status 0x00,
// the sweep its marker byte).
void answerEverything(Script& script) {
    script.responder = [](const Bytes& frame, Script& s) {
        const std::uint8_t command = frame[2];
        // The tag buffer's run ends with a bare Status 0 frame; the list search keeps its count
        // in byte 6.
        Bytes answer = command == 0x43   ? responseFrame(0x00, command, 0x00)
                       : command == 0xE7 ? responseFrame(0x00, command, 0x01, {0x01, 0x00, 0x00})
                                         : responseFrame(0x00, command, 0x01, {0x01, 0x00});
        if (command == 0x1C) answer.insert(answer.begin(), 0xA0);
        s.afterSend(5, answer);
    };
}

struct LayoutCase {
    const char* name;
    std::function<int(InventoryHarness&)> call;
    Bytes expected;  // Adr, Cmd and data; empty: refused with ParameterError, nothing sent
};

Bytes withLen(Bytes body) {
    body.insert(body.begin(), static_cast<std::uint8_t>(body.size() + 2));
    return body;
}

unsigned char wordPtr[2] = {0x00, 0x02};
unsigned char password[4] = {0xA1, 0xA2, 0xA3, 0xA4};
unsigned char specs[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
unsigned char blockData[28] = {0xB0, 0xB1, 0xB2, 0xB3};
unsigned char antennas8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
unsigned char listData[247] = {0xEE};

const std::vector<LayoutCase>& layoutCases() {
    using H = InventoryHarness;
    static const std::vector<LayoutCase> cases = {
        {"G2 plain", [](H& h) { return h.inventoryG2(0x84); }, {0x00, 0x01, 0x84, 0x00}},
        {"G2 mask 0 bits",
         [](H& h) {
             return Inventory_G2(&h.address, 4, 1, 2, h.maskAdr, 0, h.maskData, 1, 0, 0, 0, 0, 0, 0,
                                 0, h.epcList.data(), &h.antennaOut, &h.totalLength, &h.tagCount,
                                 h.handle);
         },
         {0x00, 0x01, 4, 1, 2, 0x00, 0x20, 0}},
        {"G2 mask 9 bits, TID, trailer",
         [](H& h) {
             return Inventory_G2(&h.address, 4, 1, 2, h.maskAdr, 9, h.maskData, 1, 0x10, 0x11, 1,
                                 0x21, 0x22, 0x23, 1, h.epcList.data(), &h.antennaOut,
                                 &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x01, 4, 1, 2, 0x00, 0x20, 9, 0x30, 0x00, 0x10, 0x11, 0x21, 0x22, 0x23}},
        {"G2 flags of 2 leave parts out",
         [](H& h) {
             return Inventory_G2(&h.address, 4, 1, 2, h.maskAdr, 9, h.maskData, 2, 0x10, 0x11, 2,
                                 0x21, 0x22, 0x23, 2, h.epcList.data(), &h.antennaOut,
                                 &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x01, 4, 1}},
        {"G2 mask without its data",
         [](H& h) {
             return Inventory_G2(&h.address, 4, 1, 2, h.maskAdr, 8, nullptr, 1, 0, 0, 0, 0, 0, 0, 0,
                                 h.epcList.data(), &h.antennaOut, &h.totalLength, &h.tagCount,
                                 h.handle);
         },
         {}},
        {"Mix plain",
         [](H& h) {
             return InventoryMix_G2(&h.address, 4, 1, 2, h.maskAdr, 16, h.maskData, 0, 3, wordPtr,
                                    6, password, 0x21, 0x22, 0x23, 0, h.epcList.data(),
                                    &h.antennaOut, &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x19, 4, 1, 3, 0x00, 0x02, 6, 0xA1, 0xA2, 0xA3, 0xA4}},
        {"Mix mask and trailer",
         [](H& h) {
             return InventoryMix_G2(&h.address, 4, 1, 2, h.maskAdr, 16, h.maskData, 1, 3, wordPtr,
                                    6, password, 0x21, 0x22, 0x23, 1, h.epcList.data(),
                                    &h.antennaOut, &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x19, 4, 1,    2,    0x00, 0x20, 16,   0x30, 0x00, 3,
          0x00, 0x02, 6, 0xA1, 0xA2, 0xA3, 0xA4, 0x21, 0x22, 0x23}},
        {"ExtMix two descriptors",
         [](H& h) {
             return InventoryExtMix_G2(&h.address, 4, 1, 2, specs, 2, h.maskAdr, 8, h.maskData, 1,
                                       password, 0, 0, 0, 0, h.epcList.data(), &h.antennaOut,
                                       &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x20, 4, 1,    2,    1, 2,    3,    4,    5,    6,
          7,    8,    2, 0x00, 0x20, 8, 0x30, 0xA1, 0xA2, 0xA3, 0xA4}},
        {"ExtMix 0 descriptors",
         [](H& h) {
             return InventoryExtMix_G2(&h.address, 4, 1, 0, specs, 2, h.maskAdr, 8, h.maskData, 0,
                                       password, 0, 0, 0, 0, h.epcList.data(), &h.antennaOut,
                                       &h.totalLength, &h.tagCount, h.handle);
         },
         {}},
        {"ExtMix 4 descriptors",
         [](H& h) {
             return InventoryExtMix_G2(&h.address, 4, 1, 4, specs, 2, h.maskAdr, 8, h.maskData, 0,
                                       password, 0, 0, 0, 0, h.epcList.data(), &h.antennaOut,
                                       &h.totalLength, &h.tagCount, h.handle);
         },
         {}},
        {"EPC pattern of 96 bits",
         [](H& h) {
             unsigned char len[2] = {0x00, 0x60}, adr[2] = {0x00, 0x20}, data[12] = {0xE2, 0x80};
             return Inventory_EPC_G2(&h.address, 4, len, adr, data, h.epcList.data(), &h.antennaOut,
                                     &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x1A, 4, 0x00, 0x60, 0x00, 0x20, 0xE2, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"QT trailer",
         [](H& h) {
             return Inventory_QT_G2(&h.address, 4, 1, 0x21, 0x22, 0x23, 1, h.epcList.data(),
                                    &h.antennaOut, &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x1B, 4, 1, 0x21, 0x22, 0x23}},
        {"FastBID",
         [](H& h) {
             return Inventory_FastBID_NXP(&h.address, 4, 1, 0x21, 0x22, 0x23, 0, h.epcList.data(),
                                          &h.antennaOut, &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x96, 4, 1}},
        {"FastTID",
         [](H& h) {
             return Inventory_FastTID_NXP(&h.address, 4, 1, 0x21, 0x22, 0x23, 0, h.epcList.data(),
                                          &h.antennaOut, &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x97, 4, 1}},
        {"Buffer inventory",
         [](H& h) {
             int a = 0, b = 0;
             return InventoryBuffer_G2(&h.address, 4, 1, 2, h.maskAdr, 0, h.maskData, 0, 0x10, 0x11,
                                       1, 0, 0, 0, 0, &a, &b, h.handle);
         },
         {0x00, 0x18, 4, 1, 0x10, 0x11}},
        {"ReadBuffer",
         [](H& h) {
             return ReadBuffer_G2(&h.address, &h.totalLength, &h.tagCount, h.epcList.data(),
                                  h.handle);
         },
         {0x00, 0x72}},
        {"ClearBuffer", [](H& h) { return ClearBuffer_G2(&h.address, h.handle); }, {0x00, 0x73}},
        {"GetBufferCnt",
         [](H& h) { return GetBufferCnt_G2(&h.address, &h.tagCount, h.handle); },
         {0x00, 0x74}},
        {"GetTagBufferInfo",
         [](H& h) {
             return GetTagBufferInfo(&h.address, h.epcList.data(), &h.totalLength, h.handle);
         },
         {0x00, 0x43}},
        {"ClearTagBuffer", [](H& h) { return ClearTagBuffer(&h.address, h.handle); }, {0x00, 0x44}},
        {"SingleTag",
         [](H& h) {
             return SingleTagInventory_G2(&h.address, h.epcList.data(), &h.totalLength, &h.tagCount,
                                          h.handle);
         },
         {0x00, 0x0F}},
        {"6B single",
         [](H& h) {
             return InventorySingle_6B(&h.address, &h.antennaOut, h.epcList.data(), h.handle);
         },
         {0x00, 0x50}},
        {"6B multiple",
         [](H& h) {
             unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             return InventoryMultiple_6B(&h.address, 0, 0, 0xFF, data, &h.antennaOut,
                                         h.epcList.data(), &h.tagCount, h.handle);
         },
         {0x00, 0x51, 0, 0, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"GB plain",
         [](H& h) {
             return Inventory_GB(&h.address, 2, h.maskAdr, 96, h.maskData, 0, 0x22, 0x23, 0,
                                 h.epcList.data(), &h.antennaOut, &h.totalLength, &h.tagCount,
                                 h.handle);
         },
         {0x00, 0x56}},
        {"GB mask 96 and trailer",
         [](H& h) {
             return Inventory_GB(&h.address, 2, h.maskAdr, 96, h.maskData, 1, 0x22, 0x23, 1,
                                 h.epcList.data(), &h.antennaOut, &h.totalLength, &h.tagCount,
                                 h.handle);
         },
         {0x00, 0x56, 2, 0x00, 0x20, 96, 0x30, 0x00, 0xE2, 0x00,
          0,    0,    0, 0,    0,    0,  0,    0,    0x22, 0x23}},
        {"JB plain",
         [](H& h) {
             return Inventory_JB(&h.address, 0x77, 2, h.maskAdr, 96, h.maskData, 0, 0x22, 0x23, 0,
                                 h.epcList.data(), &h.antennaOut, &h.totalLength, &h.tagCount,
                                 h.handle);
         },
         {0x00, 0x56, 0x77}},
        {"Mix GB",
         [](H& h) {
             return InventoryMix_GB(&h.address, 2, h.maskAdr, 8, h.maskData, 1, 3, wordPtr, 6,
                                    password, 0x22, 0x23, 0, h.epcList.data(), &h.antennaOut,
                                    &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x57, 3, 0x00, 0x02, 6, 0xA1, 0xA2, 0xA3, 0xA4, 2, 0x00, 0x20, 8, 0x30}},
        {"Mix JB",
         [](H& h) {
             return InventoryMix_JB(&h.address, 0x77, 2, h.maskAdr, 8, h.maskData, 0, 3, wordPtr, 6,
                                    password, 0x22, 0x23, 0, h.epcList.data(), &h.antennaOut,
                                    &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x57, 0x77, 3, 0x00, 0x02, 6, 0xA1, 0xA2, 0xA3, 0xA4}},
        {"Temperature 0 words",
         [](H& h) {
             return Inventory_Temperature(&h.address, 0, blockData, 0x31, 0x32, 0x33, 4, 1, 0x21,
                                          0x22, 0x23, h.epcList.data(), &h.antennaOut,
                                          &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0x17, 0, 0x31, 0x32, 0x33, 4, 1, 0x21, 0x22, 0x23}},
        {"Temperature ltu32 2 words",
         [](H& h) {
             return Inventory_Temperature_ltu32(&h.address, 2, blockData, 0x31, 0x32, 0x33, 4, 1,
                                                0x21, 0x22, 0x23, h.epcList.data(), &h.antennaOut,
                                                &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0xB0, 2, 0xB0, 0xB1, 0xB2, 0xB3, 0x31, 0x32, 0x33, 4, 1, 0x21, 0x22, 0x23}},
        {"Temperature 15 words",
         [](H& h) {
             return Inventory_Temperature(&h.address, 15, blockData, 0, 0, 0, 0, 0, 0, 0, 0,
                                          h.epcList.data(), &h.antennaOut, &h.totalLength,
                                          &h.tagCount, h.handle);
         },
         {}},
        {"Ast010 mask 8 and trailer",
         [](H& h) {
             return Inventory_Temperature_Ast010(
                 &h.address, 4, 1, 2, h.maskAdr, 8, h.maskData, 1, 0x21, 0x22, 0x23, 1,
                 h.epcList.data(), &h.antennaOut, &h.totalLength, &h.tagCount, h.handle);
         },
         {0x00, 0xB1, 4, 1, 2, 0x00, 0x20, 8, 0x30, 0x21, 0x22, 0x23}},
        {"Select mask 0",
         [](H& h) {
             return SelectCMD(&h.address, 0x41, 1, 2, 3, h.maskAdr, 0, h.maskData, 0x09, h.handle);
         },
         {0x00, 0x98, 0x41, 1, 2, 3, 0x00, 0x20, 0, 0x09}},
        {"Select with carrier",
         [](H& h) {
             return SelectCmdWithCarrier(&h.address, 0x41, 1, 2, 3, h.maskAdr, 32, h.maskData, 0x09,
                                         0x0C, h.handle);
         },
         {0x00, 0x98, 0x41, 1, 2, 3, 0x00, 0x20, 32, 0x30, 0x00, 0xE2, 0x00, 0x09, 0x0C}},
        {"Select by 4 antennas",
         [](H& h) {
             return SelectCMDByAntenna(&h.address, 0x0103, 8, 1, 2, 3, h.maskAdr, 0, h.maskData,
                                       0x09, h.handle);
         },
         {0x00, 0x9A, 0x03, 1, 2, 3, 0x00, 0x20, 0, 0x09}},
        {"Select by 16 antennas",
         [](H& h) {
             return SelectCMDByAntenna(&h.address, 0x0003, 16, 1, 2, 3, h.maskAdr, 0, h.maskData,
                                       0x09, h.handle);
         },
         {0x00, 0x9A, 0x00, 0x03, 1, 2, 3, 0x00, 0x20, 0, 0x09}},
        {"Select by antenna mask of 8 bytes",
         [](H& h) {
             return SelectCMDByMutipleAntenna(&h.address, antennas8, 1, 2, 3, h.maskAdr, 0,
                                              h.maskData, 0x09, h.handle);
         },
         {0x00, 0x9A, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 0x00, 0x20, 0, 0x09}},
        {"Sweep",
         [](H& h) {
             return Fast_switch_ant_inventory(&h.address, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, h.handle);
         },
         {0x00, 0x1C, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"List of 2 bytes",
         [](H& h) { return Find_epc_list_cfg(&h.address, 1, 30, listData, 2, h.handle); },
         {0x00, 0xE6, 0x01, 1, 30, 0xEE, 0x00}},
        {"List mode 2",
         [](H& h) { return Find_epc_list_cfg(&h.address, 2, 1, listData, 2, h.handle); },
         {}},
        {"List count 31",
         [](H& h) { return Find_epc_list_cfg(&h.address, 1, 31, listData, 2, h.handle); },
         {}},
        {"List of 247 bytes",
         [](H& h) { return Find_epc_list_cfg(&h.address, 1, 1, listData, 247, h.handle); },
         {}},
        {"List search",
         [](H& h) {
             return Find_epc_by_list(&h.address, 0x05, 0x0102, &h.tagCount, h.epcList.data(),
                                     &h.totalLength, h.handle);
         },
         {0x00, 0xE7, 0x01, 0x05, 0x01, 0x02}},
    };
    return cases;
}

TEST(InventoryLayouts, EveryExportSendsItsFieldsInWireOrder) {
    for (const LayoutCase& row : layoutCases()) {
        SCOPED_TRACE(row.name);
        InventoryHarness h(TcpTransport);
        answerEverything(h.script);
        const int result = row.call(h);
        if (row.expected.empty()) {
            EXPECT_EQ(result, ParameterError);
            EXPECT_TRUE(h.script.sent().empty());
            continue;
        }
        ASSERT_EQ(h.script.sent().size(), 1u);
        const Bytes sent = h.lastSent();
        EXPECT_EQ(Bytes(sent.begin(), sent.end() - 2), withLen(row.expected));
        EXPECT_TRUE(frameIntact(sent));
        EXPECT_NE(result, CommError);
    }
}

TEST_F(InventoryTest, EpcPatternMustFitTheTransmitFrame) {
    std::vector<unsigned char> pattern(300, 0x5A);
    unsigned char adr[2] = {0, 0x20};
    const auto send = [&](std::uint16_t bits) {
        unsigned char len[2] = {static_cast<unsigned char>(bits >> 8),
                                static_cast<unsigned char>(bits)};
        return Inventory_EPC_G2(&address, 4, len, adr, pattern.data(), epcList.data(), &antennaOut,
                                &totalLength, &tagCount, handle);
    };
    answer(tagFrame(0x1A, 0x01, 1, {}));
    EXPECT_EQ(send(1968), 0x01);
    EXPECT_EQ(lastSent()[0], 255);
    EXPECT_EQ(lastSent().size(), 256u);
    EXPECT_EQ(send(1969), ParameterError);
    EXPECT_EQ(send(0xFFFF), ParameterError);
    EXPECT_EQ(script.sent().size(), 1u);
}

TEST_F(InventoryTest, BufferCountsAreWrittenWhateverTheStatus) {
    int count1 = -1, count2 = -1, bufferCount = -1;
    answer(responseFrame(0x00, 0x18, 0xFB, {0x00, 0x05, 0x00, 0x03}));
    EXPECT_EQ(InventoryBuffer_G2(&address, 4, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                                 &count1, &count2, handle),
              0xFB);
    EXPECT_EQ(count1, 5);
    EXPECT_EQ(count2, 3);

    answer(responseFrame(0x00, 0x74, 0x00, {0x01, 0x2C}));
    EXPECT_EQ(GetBufferCnt_G2(&address, &bufferCount, handle), 0x00);
    EXPECT_EQ(bufferCount, 300);
    answer(responseFrame(0x00, 0x73, 0x00));
    EXPECT_EQ(ClearBuffer_G2(&address, handle), 0x00);

    // A wrong echo writes nothing.
    bufferCount = -1;
    answer(responseFrame(0x00, 0x75, 0x00, {0x01, 0x2C}));
    EXPECT_EQ(GetBufferCnt_G2(&address, &bufferCount, handle), ResponseMismatch);
    EXPECT_EQ(bufferCount, -1);
}

// Bytes behind the answer do not hide it: it is taken as soon as its last byte is in.
TEST_F(InventoryTest, BufferInventoryAnswerWithAnExtraFrameIsTakenAtOnce) {
    int count1 = -1, count2 = -1;
    answer(
        concat({responseFrame(0x00, 0x18, 0x00, {0, 1, 0, 2}), responseFrame(0x00, 0x18, 0x00)}));
    EXPECT_EQ(InventoryBuffer_G2(&address, 4, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                                 &count1, &count2, handle),
              0x00);
    EXPECT_LE(clock->now() - 1000, 20u);
    EXPECT_EQ(count1, 1);
    EXPECT_EQ(count2, 2);
}

TEST_F(InventoryTest, ReadBufferWalksItsFramesAndRefusesCorruptOnes) {
    const Bytes first = responseFrame(0x00, 0x72, 0x03, {2, 0x11, 0x12, 0x13});
    const Bytes last = responseFrame(0x00, 0x72, 0x01, {1, 0x21, 0x22});
    answer(concat({first, last}));
    EXPECT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0x01);
    EXPECT_EQ(tagCount, 3);
    EXPECT_EQ(output(), (Bytes{0x11, 0x12, 0x13, 0x21, 0x22}));

    answer(responseFrame(0x00, 0x72, 0x01, {0, 0, 0, 0}));
    EXPECT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0x01);
    EXPECT_EQ(totalLength, 0);
    EXPECT_EQ(tagCount, 0);

    // A corrupted record frame, or a frame of another command, never reaches the caller: it
    // is skipped, and the frames of the answer are taken.
    Bytes corrupt = first;
    corrupt[5] ^= 0xFF;
    // (The final frame alone is shorter than 11 bytes: no records, as for any such answer.)
    const Bytes longLast = responseFrame(0x00, 0x72, 0x01, {2, 0x21, 0x22, 0x23, 0x24});
    answer(concat({corrupt, longLast}));
    EXPECT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0x01);
    EXPECT_EQ(output(), (Bytes{0x21, 0x22, 0x23, 0x24}));
    EXPECT_EQ(tagCount, 2);
    answer(concat({responseFrame(0x00, 0x71, 0x03, {2, 0x31, 0x32, 0x33}), longLast}));
    EXPECT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0x01);
    EXPECT_EQ(output(), (Bytes{0x21, 0x22, 0x23, 0x24}));
    EXPECT_EQ(tagCount, 2);
    totalLength = tagCount = -7;

    answer(responseFrame(0x00, 0x72, 0xFE));
    EXPECT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0xFE);
    EXPECT_EQ(totalLength, -7);
}

// A record frame whose CRC fails is skipped, never copied to the caller as a record.
TEST_F(InventoryTest, TagBufferInfoSkipsACorruptRecordFrame) {
    Bytes record(11, 0x11);
    record.push_back(2);
    record.push_back(0xA1);
    record.push_back(0xA2);
    Bytes corrupt = responseFrame(0x00, 0x43, 0x03, record);
    corrupt[8] ^= 0x20;
    record[12] = 0xB1;
    answer(concat(
        {corrupt, responseFrame(0x00, 0x43, 0x03, record), responseFrame(0x00, 0x43, 0x00)}));
    int infoLength = -1;
    ASSERT_EQ(GetTagBufferInfo(&address, epcList.data(), &infoLength, handle), ResultOk);
    ASSERT_EQ(infoLength, 14);
    EXPECT_EQ(epcList[12], 0xB1);
}

TEST(InventoryBuffers, ReadBufferHasNoUsbPath) {
    InventoryHarness h(UsbTransport);
    h.answer(responseFrame(0x00, 0x72, 0x01, {0}));
    EXPECT_EQ(ReadBuffer_G2(&h.address, &h.totalLength, &h.tagCount, h.epcList.data(), h.handle),
              CommError);
    EXPECT_EQ(h.script.sent().size(), 1u);
}

TEST_F(InventoryTest, TagBufferRecordsAndMalformedFrames) {
    const auto tagRecord = [](std::uint8_t n, std::uint8_t fill) {
        Bytes data(11, fill);
        data.push_back(n);
        for (std::uint8_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(fill + i));
        return responseFrame(0x00, 0x43, 0x01, data);
    };
    const Bytes end = responseFrame(0x00, 0x43, 0x00);
    answer(end);
    EXPECT_EQ(GetTagBufferInfo(&address, epcList.data(), &totalLength, handle), ResultOk);
    EXPECT_EQ(totalLength, 0);

    answer(concat({tagRecord(12, 0x10), tagRecord(12, 0x20), end}));
    EXPECT_EQ(GetTagBufferInfo(&address, epcList.data(), &totalLength, handle), ResultOk);
    EXPECT_EQ(totalLength, 48);
    EXPECT_EQ(epcList[11], 12);
    EXPECT_EQ(epcList[24 + 12], 0x20);

    // A frame too short for its record, and one whose n runs past it, add nothing.
    Bytes longN = tagRecord(4, 0x30);
    longN[15] = 200;
    longN = responseFrame(0x00, 0x43, 0x01, Bytes(longN.begin() + 4, longN.end() - 2));
    answer(concat({responseFrame(0x00, 0x43, 0x01, {1, 2, 3}), longN, tagRecord(2, 0x40), end}));
    EXPECT_EQ(GetTagBufferInfo(&address, epcList.data(), &totalLength, handle), ResultOk);
    EXPECT_EQ(totalLength, 14);
    EXPECT_EQ(epcList[12], 0x40);
}

TEST_F(InventoryTest, SingleTagOutputsOnlyForStatusOne) {
    int length = -1, count = -1;
    address = 0x00;
    answer(responseFrame(0x07, 0x0F, 0xFB));
    EXPECT_EQ(SingleTagInventory_G2(&address, epcList.data(), &length, &count, handle), 0xFB);
    EXPECT_EQ(address, 0x00);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(epcList[0], 0xAA);

    Bytes data{0x01, 0x01, 0x0C};
    const Bytes epc = epcOf(0x30, 13);
    data.insert(data.end(), epc.begin(), epc.end());
    answer(responseFrame(0x07, 0x0F, 0x01, data));
    EXPECT_EQ(SingleTagInventory_G2(&address, epcList.data(), &length, &count, handle), 0x01);
    EXPECT_EQ(address, 0x07);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(Bytes(epcList.begin(), epcList.begin() + 15),
              concat({Bytes{0x01}, epc, Bytes{0xAA}}));
}

TEST_F(InventoryTest, SixBAnswersWithLittleOrNoData) {
    unsigned char uid[10];
    std::fill(std::begin(uid), std::end(uid), 0xAA);
    answer(responseFrame(0x09, 0x50, 0xFB));
    EXPECT_EQ(InventorySingle_6B(&address, &antennaOut, uid, handle), 0xFB);
    EXPECT_EQ(address, 0x09);
    EXPECT_EQ(antennaOut, 0xAA);
    EXPECT_EQ(uid[0], 0xAA);

    answer(responseFrame(0x00, 0x50, 0x00, {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(InventorySingle_6B(&address, &antennaOut, uid, handle), 0x00);
    EXPECT_EQ(antennaOut, 2);
    EXPECT_EQ(uid[9], 10);

    // One data byte: the antenna, no tag list, no copy.
    unsigned char condition[8] = {};
    answer(responseFrame(0x00, 0x51, 0x00, {3}));
    EXPECT_EQ(InventoryMultiple_6B(&address, 0, 0, 0xFF, condition, &antennaOut, epcList.data(),
                                   &tagCount, handle),
              0x00);
    EXPECT_EQ(antennaOut, 3);
    EXPECT_EQ(tagCount, 0);
    EXPECT_EQ(epcList[0], 0xAA);

    answer(responseFrame(0x00, 0x51, 0x00, {3, 2, 0xC1, 0xC2}));
    EXPECT_EQ(InventoryMultiple_6B(&address, 0, 0, 0xFF, condition, &antennaOut, epcList.data(),
                                   &tagCount, handle),
              0x00);
    EXPECT_EQ(tagCount, 2);
    EXPECT_EQ(Bytes(epcList.begin(), epcList.begin() + 3), (Bytes{0xC1, 0xC2, 0xAA}));
}

TEST_F(InventoryTest, GbInventoryInCallbackMode) {
    registerCallback(2);
    answer(tagFrame(0x57, 0x01, 1, {{0x01, 0x02, 0xAB, 0xCD, 0x40}}));
    EXPECT_EQ(InventoryMix_GB(&address, 0, maskAdr, 0, maskData, 0, 0, maskAdr, 1, maskData, 0, 0,
                              0, epcList.data(), &antennaOut, &totalLength, &tagCount, handle),
              0x01);
    EXPECT_EQ(totalLength, 0);
    EXPECT_EQ(tagCount, 0);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].recordFlags, 0x01);
    EXPECT_EQ(reports()[0].epc, "ABCD");
}

Bytes swept(Bytes frame) {
    return concat({Bytes{0xA0}, frame});
}

int sweep(InventoryHarness& h) {
    return Fast_switch_ant_inventory(&h.address, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, h.handle);
}

TEST_F(InventoryTest, SweepDeliversThroughTheCallbackUntilAFinalStatus) {
    registerCallback();
    answer(concat({Bytes{0x01, 0x02}, swept(tagFrame(0x1C, 0x03, 1, {plainRecord(epcOf(1))})),
                   swept(tagFrame(0x1C, 0xF8, 2, {plainRecord(epcOf(2))})),
                   // Any reCmd and address; a bad CRC drops the marker only.
                   swept(responseFrame(0x00, 0x33, 0x03, {1, 0}))}));
    Bytes bad = swept(tagFrame(0x1C, 0x03, 1, {plainRecord(epcOf(9))}));
    bad.back() ^= 1;
    answer(concat({bad, swept(tagFrame(0x1C, 0x01, 3, {plainRecord(epcOf(3))}))}), 40);
    EXPECT_EQ(sweep(*this), 0x01);
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[1].antenna, 2);
    EXPECT_EQ(reports()[2].antenna, 3);
    EXPECT_EQ(c.awaitingInventory.load(), 0);

    answer(swept(responseFrame(0x00, 0xEE, 0x05)));
    EXPECT_EQ(sweep(*this), ResponseMismatch);

    c.stopRequested = 1;
    EXPECT_EQ(sweep(*this), ResultOk);
}

TEST_F(InventoryTest, SweepTimesOut) {
    c.scanTime = 5;  // no byte at all: 500 + 4,000 ms
    EXPECT_EQ(sweep(*this), CommError);
    EXPECT_GT(clock->now() - 1000, 4500u);
    EXPECT_LE(clock->now() - 1000, 4520u);

    c.scanTime = 100;  // the 5,000 ms silence comes first
    const std::uint32_t start = clock->now();
    EXPECT_EQ(sweep(*this), CommError);
    EXPECT_LE(clock->now() - start, 5020u);
}

TEST(InventorySweep, UsbSendsThenRefuses) {
    InventoryHarness h(UsbTransport);
    EXPECT_EQ(sweep(h), InvalidHandle);
    EXPECT_EQ(h.script.sent().size(), 1u);
}

TEST_F(InventoryTest, ListSearchFramesReadTheSameForReportsAndRecords) {
    // Two uninterpreted bytes (the first taken as the antenna), the count, PlainRecords.
    const auto listFrame = [](std::uint8_t status, const std::vector<Bytes>& records) {
        Bytes data{0x04, 0x99, static_cast<std::uint8_t>(records.size())};
        for (const Bytes& r : records) data.insert(data.end(), r.begin(), r.end());
        return responseFrame(0x00, 0xE7, status, data);
    };
    registerCallback();
    const Bytes first = listFrame(0x03, {plainRecord(epcOf(0x10)), plainRecord(epcOf(0x20))});
    const Bytes last = listFrame(0x01, {plainRecord(epcOf(0x30))});
    answer(concat({first, last}));
    EXPECT_EQ(Find_epc_by_list(&address, 0, 1, &tagCount, epcList.data(), &totalLength, handle),
              0x01);
    EXPECT_EQ(tagCount, 3);
    EXPECT_EQ(output(), concat({Bytes(first.begin() + 7, first.end() - 2),
                                Bytes(last.begin() + 7, last.end() - 2)}));
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[0].epc, "101112131415161718191A1B");
    EXPECT_EQ(reports()[2].epc, "303132333435363738393A3B");
    EXPECT_EQ(reports()[2].antenna, 0x04);
    EXPECT_EQ(c.inventoryBusy.load(), 0);
}

TEST_F(InventoryTest, ListSearchInCallbackModeReportsTheRunsEnd) {
    registerCallback(1);
    answer(responseFrame(0x00, 0xE7, 0x01, {0, 0, 0}));
    EXPECT_EQ(Find_epc_by_list(&address, 0, 1, &tagCount, epcList.data(), &totalLength, handle),
              0x00);
    EXPECT_EQ(totalLength, 0);
    EXPECT_EQ(tagCount, 0);
    // A run the reader ended in error is not reported as success.
    answer(responseFrame(0x00, 0xE7, 0xFE));
    EXPECT_EQ(Find_epc_by_list(&address, 0, 1, &tagCount, epcList.data(), &totalLength, handle),
              0xFE);
    EXPECT_EQ(Find_epc_by_list(&address, 0, 1, &tagCount, epcList.data(), &totalLength, handle),
              CommError);
}

}  // namespace
}  // namespace varnel

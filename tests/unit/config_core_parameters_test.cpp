#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

using enum AddressOut;
using enum Written;

struct CoreParametersTable : ConfigTableTest {};
VARNEL_CONFIG_TABLE_TRANSPORTS(CoreParametersTable);

TEST_P(CoreParametersTable, RequestsAndAnswerHandling) {
    unsigned char* in = inputs();
    // clang-format off
    run({
        {"SetRegion", [](auto a, auto, int h) { return SetRegion(a, 0x01, 0x02, h); }, 0x22, {0x01, 0x02}, Any},
        {"ExtSetRegion", [](auto a, auto, int h) { return ExtSetRegion(a, 1, 2, 3, 4, h); }, 0x22, {1, 2, 3, 4}, Any},
        {"SetCustomRegion", [=](auto a, auto, int h) { return SetCustomRegion(a, 0x01, 0x02, 0x03, in, h); },
         0x22, {0x01, 0xFF, 0x02, 0x03, 0x10, 0x11, 0x12}, No},
        {"ExtGetRegion", [](auto a, auto o, int h) { return ExtGetRegion(a, o, o + 1, o + 2, h); },
         0x9E, {}, Any, AfterAnyValidResponse, upTo(3)},
        {"GetCustomRegion", [](auto a, auto o, int h) { return GetCustomRegion(a, o + 1, o + 2, o + 3, h); },
         0x9E, {}, No, AfterAnyValidResponse, range(1, 5), 6},
        {"SetRegionType", [](auto a, auto, int h) { return SetRegionType(a, 0x07, h); }, 0xE6, {0x04, 0x07}, Any},
        {"SetAddress", [](auto a, auto, int h) { return SetAddress(a, 0x05, h); }, 0x24, {0x05}, Any},
        {"SetInventoryScanTime", [](auto a, auto, int h) { return SetInventoryScanTime(a, 30, h); }, 0x25, {30}, Any},
        {"SetRfPower", [](auto a, auto, int h) { return SetRfPower(a, 0x1E, h); },
         0x2F, {0x1E}, Ok, OnSuccess, {}, 0, -1, true},
        {"WriteRfPower", [](auto a, auto, int h) { return WriteRfPower(a, 0x1E, h); }, 0x79, {0x1E}, Ok},
        {"ReadRfPower", [](auto a, auto o, int h) { return ReadRfPower(a, o, h); }, 0x7A, {}, Ok, OnSuccess, {0}},
        {"SetWorkMode", [](auto a, auto, int h) { return SetWorkMode(a, 0x01, h); },
         0x35, {0x01}, No, OnSuccess, {}, 0, -1, true},
        {"GetSystemParameter", [](auto a, auto o, int h) {
             return GetSystemParameter(a, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 9, o + 10,
                                       o + 42, o + 43, o + 44, h);
         },
         0x36, {}, No, OnSuccess, upTo(45)},
        {"SetReadMode", [](auto a, auto, int h) { return SetReadMode(a, 0x02, h); },
         0x76, {0x02}, No, OnSuccess, {}, 0, -1, true},
        {"SetReadParameter mask of 9 bits and TID window", [=](auto a, auto, int h) {
             return SetReadParameter(a, in, 0x01, in + 5, 9, in + 7, 1, 0x20, 0x06, 1, h);
         },
         0x75, cat({seq(0x10, 5), {0x01, 0x15, 0x16, 0x09, 0x17, 0x18, 0x20, 0x06}}), No},
        {"SetReadParameter empty mask", [=](auto a, auto, int h) {
             return SetReadParameter(a, in, 0x01, in + 5, 0, in + 7, 1, 0x20, 0x06, 0, h);
         },
         0x75, cat({seq(0x10, 5), {0x01, 0x15, 0x16, 0x00}}), No},
        {"SetReadParameter full mask", [=](auto a, auto, int h) {
             return SetReadParameter(a, in, 0x03, in + 5, 255, in + 7, 1, 0, 0, 0, h);
         },
         0x75, cat({seq(0x10, 5), {0x03, 0x15, 0x16, 0xFF}, seq(0x17, 32)}), No},
        {"SetReadParameter TID window only (flags other than 1 are off)", [=](auto a, auto, int h) {
             return SetReadParameter(a, in, 0x01, nullptr, 9, nullptr, 2, 0x20, 0x06, 1, h);
         },
         0x75, cat({seq(0x10, 5), {0x20, 0x06}}), No},
        {"SetReadParameter neither block", [=](auto a, auto, int h) {
             return SetReadParameter(a, in, 0x01, nullptr, 9, nullptr, 0, 0x20, 0x06, 0xFF, h);
         },
         0x75, seq(0x10, 5), No},
        {"GetReadParameter", [](auto a, auto o, int h) { return GetReadParameter(a, o, h); },
         0x77, {}, No, OnSuccess, upTo(16)},
        {"SetProfile", [](auto a, auto o, int h) { return SetProfile(a, o, h); },
         0x7F, {sentinel}, Ok, OnSuccess, {0}},
        {"SwitchProtocol", [](auto a, auto o, int h) { return SwitchProtocol(a, o, h); },
         0xCE, {sentinel}, Ok, OnSuccess, {0}},
        {"SetQS", [](auto a, auto, int h) { return SetQS(a, 0x04, 0x01, h); }, 0x81, {0x04, 0x01}, Ok},
        {"GetQS", [](auto a, auto o, int h) { return GetQS(a, o, o + 1, h); }, 0x82, {}, Ok, OnSuccess, upTo(2)},
        {"RetryTimes", [](auto a, auto o, int h) { return RetryTimes(a, o, h); },
         0x7B, {sentinel}, Ok, OnSuccess, {0}},
        {"GetModuleVersion", [](auto a, auto o, int h) { return GetModuleVersion(a, o, h); },
         0x83, {}, No, OnSuccess, upTo(2)},
        {"GetModuleDetails", [](auto a, auto o, int h) { return GetModuleDetails(a, o, o + 2, o + 3, h); },
         0x83, {0x00}, No, OnSuccess, upTo(4)},
        {"GetModuleDescribe", [](auto a, auto o, int h) { return GetModuleDescribe(a, o + 1, h); },
         0xE6, {0x02}, No, AfterAnyValidResponse, range(1, 16), 17},
        {"SetFlashRom", [](auto a, auto, int h) { return SetFlashRom(a, h); }, 0x84, {}, No},
        {"GetStartInformation", [](auto a, auto o, int h) {
             return GetStartInformation(a, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 8, h);
         },
         0x2D, {}, Ok, OnSuccess, upTo(9)},
        {"SetSaveLen", [](auto a, auto, int h) { return SetSaveLen(a, 0x10, h); }, 0x70, {0x10}, No},
        {"GetSaveLen", [](auto a, auto o, int h) { return GetSaveLen(a, o, h); },
         0x71, {}, No, AfterAnyValidResponse, {0}},
        {"ResetReader", [](auto a, auto, int h) { return ResetReader(a, h); }, 0x99, {0x55, 0xAA}, Ok},
    });
    // clang-format on
}

struct CoreParametersTest : ConfigTest {};

TEST_F(CoreParametersTest, SetAddressAndScanTimeUpdateTheConnectionWhateverTheStatus) {
    address = 0xFF;
    script.afterNextSend(5, responseFrame(0x05, 0x24, 0x05));
    EXPECT_EQ(SetAddress(&address, 0x05, handle), 0x05);
    EXPECT_EQ(address, 0x05);
    EXPECT_EQ(c.lastAddress, 0x05);

    answer(0x05, {}, 0x25);
    EXPECT_EQ(SetInventoryScanTime(&address, 30, handle), 0x05);
    EXPECT_EQ(c.scanTime, 30);

    // A rejected answer changes neither.
    answer(0x00, {}, 0x26);
    EXPECT_EQ(SetInventoryScanTime(&address, 99, handle), ResponseMismatch);
    EXPECT_EQ(c.scanTime, 30);
}

TEST_F(CoreParametersTest, GetCustomRegionIsDecidedByTheAnswersLength) {
    unsigned char out1 = sentinel, out2 = sentinel, block[3] = {sentinel, sentinel, sentinel};
    const auto untouched = [&] {
        return out1 == sentinel && out2 == sentinel && block[0] == sentinel;
    };
    struct Case {
        std::uint8_t status;
        Bytes data;
        int result;
        bool written;
    };
    for (const Case& k :
         {Case{0x00, {1, 2, 3}, 0xFF, false}, Case{0x05, {1, 2, 3}, 0xFF, false},
          Case{0x00, {1, 2, 3, 4}, 0x00, false}, Case{0x06, {9, 1, 2, 3, 4, 5}, 0x06, true}}) {
        SCOPED_TRACE(k.data.size());
        out1 = out2 = block[0] = block[1] = block[2] = sentinel;
        answer(k.status, k.data, 0x9E);
        EXPECT_EQ(GetCustomRegion(&address, &out1, &out2, block, handle), k.result);
        EXPECT_EQ(untouched(), !k.written);
        if (k.written) {
            EXPECT_EQ(Bytes({out1, out2, block[0], block[1], block[2]}), Bytes({1, 2, 3, 4, 5}));
        }
    }
}

TEST_F(CoreParametersTest, GetSystemParameterShortFormZeroesOut11AndKeepsTheLastTwo) {
    std::array<unsigned char, 64> out;
    out.fill(sentinel);
    const Bytes data = seq(0x40, 42);  // Len 0x2F
    answer(0x00, data, 0x36);
    unsigned char* o = out.data();
    ASSERT_EQ(GetSystemParameter(&address, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7,
                                 o + 9, o + 10, o + 42, o + 43, o + 44, handle),
              ResultOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 42), data);
    EXPECT_EQ(out[42], 0x00);
    EXPECT_EQ(out[43], sentinel);
    EXPECT_EQ(out[44], sentinel);
}

TEST_F(CoreParametersTest, GetModuleDescribeWritesOnlyFromAFullLengthAnswer) {
    std::array<unsigned char, 16> description;
    description.fill(sentinel);
    answer(0x00, seq(0x02, 10), 0xE6);
    EXPECT_EQ(GetModuleDescribe(&address, description.data(), handle), ResultOk);
    EXPECT_TRUE(
        std::all_of(description.begin(), description.end(), [](auto b) { return b == sentinel; }));
}

TEST_F(CoreParametersTest, MatchedReceiveSkipsStrayFramesOnlyForItsThreeCommands) {
    // SetRfPower waits past a stray frame for its own answer...
    script.afterNextSend(
        5, concat({responseFrame(0x00, 0x22, 0x00, {1, 2}), responseFrame(answerAdr, 0x2F, 0x00)}));
    EXPECT_EQ(SetRfPower(&address, 0x1E, handle), ResultOk);
    EXPECT_EQ(address, answerAdr);
    // ...while the per-antenna power, on the same code, takes its answer from the first byte.
    answer(0x00, {1, 2, 3}, 0x2F);
    EXPECT_EQ(SetRfPowerByAnt(&address, inputs(), handle), ResultOk);
}

TEST_F(CoreParametersTest, RefusedBeforeSendingSendsNothing) {
    EXPECT_EQ(SetRegion(nullptr, 1, 2, handle), ParameterError);
    EXPECT_EQ(SetRegion(&address, 1, 2, 0), InvalidHandle);
    EXPECT_EQ(SetRegion(&address, 1, 2, 256), InvalidHandle);
    EXPECT_EQ(SetCustomRegion(&address, 1, 2, 3, nullptr, handle), ParameterError);
    EXPECT_TRUE(script.sent().empty());
}

}  // namespace
}  // namespace varnel::testing

#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

using enum AddressOut;
using enum Written;

struct AntennasRfTable : ConfigTableTest {};
VARNEL_CONFIG_TABLE_TRANSPORTS(AntennasRfTable);

TEST_P(AntennasRfTable, RequestsAndAnswerHandling) {
    unsigned char* in = inputs();
    const Bytes untouchedBlock(8, sentinel);
    // clang-format off
    run({
        {"SetAntennaMultiplexing", [](auto a, auto, int h) { return SetAntennaMultiplexing(a, 0x01, h); }, 0x3F, {1}},
        {"SetAntenna", [](auto a, auto, int h) { return SetAntenna(a, 1, 2, 3, h); }, 0x3F, {1, 2, 3}},
        {"OptAntenna read-back", [](auto a, auto o, int h) {
             return OptAntenna(a, 0x00, 0x12, o, h);
         }, 0x3F, cat({{0x00, 0x12}, untouchedBlock}), No, AfterAnyValidResponse, upTo(8)},
        {"OptAntenna other operation", [](auto a, auto o, int h) { return OptAntenna(a, 0x01, 0x12, o, h); },
         0x3F, cat({{0x01, 0x12}, untouchedBlock}), No, AfterAnyValidResponse, {}, 8},
        {"ConfigAntNum", [](auto a, auto o, int h) { return ConfigAntNum(a, o, h); },
         0x7C, {sentinel}, No, OnSuccess, {0}},
        {"SetAntennaA12", [](auto a, auto, int h) { return SetAntennaA12(a, 1, 2, 3, h); }, 0x85, {1, 2, 3}},
        {"SetAntennaPower 9", [=](auto a, auto, int h) { return SetAntennaPower(a, in, 9, h); },
         0x2F, seq(0x10, 9), Ok, OnSuccess, {}, 2},
        {"SetAntennaPower 64", [=](auto a, auto, int h) { return SetAntennaPower(a, in, 64, h); },
         0x2F, seq(0x10, 64), Ok},
        {"SetRfPowerByAnt", [=](auto a, auto, int h) { return SetRfPowerByAnt(a, in, h); },
         0x2F, seq(0x10, 4), Ok, OnSuccess, {}, 2},
        {"GetRfPowerByAnt", [](auto a, auto o, int h) { return GetRfPowerByAnt(a, o, h); },
         0x94, {}, Ok, OnSuccess, upTo(4), 6},
        {"MutipleAntennaSwitch", [](auto a, auto, int h) { return MutipleAntennaSwitch(a, 1, 2, h); }, 0xB0, {1, 2}},
        {"SetCheckAnt", [](auto a, auto, int h) { return SetCheckAnt(a, 1, h); }, 0x66, {1}, Ok},
        {"MeasureReturnLoss", [=](auto a, auto o, int h) { return MeasureReturnLoss(a, in, 0x07, o, h); },
         0x91, cat({seq(0x10, 4), {0x07}}), Ok, OnSuccess, {0}},
        {"SetDwellTime", [](auto a, auto, int h) { return SetDwellTime(a, 0x00, 2, 3, h); }, 0xD3, {0x10, 2, 3}},
        {"SetDwellTime bit 4 already set", [](auto a, auto, int h) { return SetDwellTime(a, 0x31, 2, 3, h); },
         0xD3, {0x31, 2, 3}},
        {"GetDwellTime", [](auto a, auto o, int h) { return GetDwellTime(a, o, o + 1, h); },
         0xD3, {0x00}, No, AfterAnyValidResponse, upTo(2)},
        {"RfOutput", [](auto a, auto, int h) { return RfOutput(a, 1, h); }, 0x30, {1}, Ok},
        {"SetDAC", [](auto a, auto, int h) { return SetDAC(a, 5, h); }, 0x29, {5}, Any},
        {"GetDAC", [](auto a, auto o, int h) { return GetDAC(a, o, h); }, 0x2A, {}, Ok, OnSuccess, {0}},
        {"CheckPowerParameter", [](auto a, auto o, int h) { return CheckPowerParameter(a, o, h); },
         0x2B, {}, Ok, OnSuccess, {0}},
        {"SolidifyDACandPowerlist", [=](auto a, auto o, int h) { return SolidifyDACandPowerlist(a, in, o, h); },
         0x2C, seq(0x10, 31), Ok, OnSuccess, {0}},
        {"SetCalibrationPowerType", [](auto a, auto, int h) { return SetCalibrationPowerType(a, 1, h); },
         0xE6, {0x03, 1}},
        {"SetPowerMode", [](auto a, auto o, int h) { return SetPowerMode(a, o, h); },
         0x6B, {sentinel}, Ok, OnSuccess, {0}},
        {"SetDRM 0x01", [](auto a, auto, int h) { return SetDRM(a, 0x01, h); }, 0x90, {0x81}, Ok},
        {"SetDRM 0x81", [](auto a, auto, int h) { return SetDRM(a, 0x81, h); }, 0x90, {0x81}, Ok},
        {"GetDRM", [](auto a, auto o, int h) { return GetDRM(a, o, h); }, 0x90, {0x00}, Ok, OnSuccess, {0}},
    });
    // clang-format on
}

struct AntennasRfTest : ConfigTest {};

TEST_F(AntennasRfTest, SetAntennaPowerRefusesOtherCountsWithoutSending) {
    for (int count : {0, 3, 5, 10, 63, 65, 250, -1}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(SetAntennaPower(&address, inputs(), count, handle), ParameterError);
    }
    EXPECT_EQ(SetAntennaPower(&address, inputs(), 3, 0), InvalidHandle);
    EXPECT_TRUE(script.sent().empty());
}

TEST_F(AntennasRfTest, GetAntennaPowerReportsEveryDataByteOnSuccessOnly) {
    std::array<unsigned char, 8> powers;
    powers.fill(sentinel);
    int count = -1;
    answer(0x00, {0x1E, 0x1F, 0x20, 0x21}, 0x94);
    ASSERT_EQ(GetAntennaPower(&address, powers.data(), &count, handle), ResultOk);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Bytes(powers.begin(), powers.begin() + 5), Bytes({0x1E, 0x1F, 0x20, 0x21, sentinel}));
    EXPECT_EQ(address, answerAdr);

    powers.fill(sentinel);
    count = -1;
    address = requestAdr;
    answer(0x05, {0x1E, 0x1F}, 0x94);
    EXPECT_EQ(GetAntennaPower(&address, powers.data(), &count, handle), 0x05);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(powers[0], sentinel);
    EXPECT_EQ(address, requestAdr);
}

TEST_F(AntennasRfTest, PlaceholdersReturnZeroWithoutAnyExchange) {
    using Placeholder = int (*)(unsigned char*, int);
    for (Placeholder placeholder :
         {DeleteRfOutput, EnableTestFreq, GetADValue, SetAValue, AutoTable, AutoOffset,
          GetAdjustPara, GetCheckPWR, SetDCOffset}) {
        EXPECT_EQ(placeholder(nullptr, 0), ResultOk);
        EXPECT_EQ(placeholder(&address, handle), ResultOk);
    }
    EXPECT_EQ(address, requestAdr);
    EXPECT_TRUE(script.sent().empty());
}

}  // namespace
}  // namespace varnel::testing

#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

using enum AddressOut;
using enum Written;

struct FirmwareFiltersTable : ConfigTableTest {};
VARNEL_CONFIG_TABLE_TRANSPORTS(FirmwareFiltersTable);

constexpr bool keeps = true;

TEST_P(FirmwareFiltersTable, RequestsAndAnswerHandling) {
    unsigned char* in = inputs();
    // clang-format off
    run({
        {"ChangeToUpdateMode", [](auto a, auto, int h) { return ChangeToUpdateMode(a, h); },
         0xF8, {0x01, 0, 0, 0, 0, 0, 0, 0}, No, OnSuccess, {}, -1, -1, false, keeps},
        {"WriteBinData empty", [=](auto a, auto, int h) { return WriteBinData(a, 0x07, 0, in, h); },
         0xF9, {0x07}, No, OnSuccess, {}, -1, -1, false, keeps},
        {"WriteBinData largest", [=](auto a, auto, int h) { return WriteBinData(a, 0x07, 250, in, h); },
         0xF9, cat({{0x07}, seq(0x10, 250)}), No, OnSuccess, {}, -1, -1, false, keeps},
        {"CheckCRC32", [](auto a, auto o, int h) { return CheckCRC32(a, o, h); },
         0xFA, {}, No, OnSuccess, upTo(4), -1, -1, false, keeps},
        {"WriteMark", [](auto a, auto, int h) { return WriteMark(a, h); },
         0xFB, {}, No, OnSuccess, {}, -1, -1, false, keeps},
        {"SetFilterParam", [](auto a, auto, int h) { return SetFilterParam(a, 1, 2, 3, h); },
         0xB0, {1, 2, 3}, No, OnSuccess, {}, -1, -1, false, keeps},
        {"GetFilterParam", [](auto a, auto o, int h) { return GetFilterParam(a, o, o + 1, o + 2, h); },
         0xB1, {}, No, OnSuccess, upTo(3), -1, -1, false, keeps},
        {"SetCustomFilterParam", [=](auto a, auto, int h) { return SetCustomFilterParam(a, 1, in, h); },
         0x43, {1, 0x10, 0x11}, No, OnSuccess, {}, -1, -1, false, keeps},
        {"GetCustomFilterParam", [](auto a, auto o, int h) { return GetCustomFilterParam(a, o, o + 1, h); },
         0x44, {}, No, OnSuccess, upTo(3), -1, -1, false, keeps},
        {"SetCustomTimeParam", [](auto a, auto, int h) { return SetCustomTimeParam(a, 1, 2, h); },
         0xB0, {1, 2}, No, OnSuccess, {}, -1, -1, false, keeps},
        {"GetCustomTimeParam", [](auto a, auto o, int h) { return GetCustomTimeParam(a, o, o + 1, h); },
         0xB1, {}, No, OnSuccess, upTo(2), -1, -1, false, keeps},
        {"SetFilterTime", [](auto a, auto, int h) { return SetFilterTime(a, 1, h); }, 0x92, {1}, Ok},
        {"GetFilterTime", [](auto a, auto o, int h) { return GetFilterTime(a, o, h); }, 0x93, {}, Ok, OnSuccess, {0}},
    });
    // clang-format on
}

TEST_F(ConfigTest, FirmwareBlocksPastOneFrameAreRefusedUnsent) {
    for (int length = 251; length <= 255; ++length) {
        EXPECT_EQ(
            WriteBinData(&address, 0x07, static_cast<unsigned char>(length), inputs(), handle),
            ParameterError);
    }
    EXPECT_EQ(WriteBinData(&address, 0x07, 4, nullptr, handle), ParameterError);
    EXPECT_TRUE(script.sent().empty());
}

}  // namespace
}  // namespace varnel::testing

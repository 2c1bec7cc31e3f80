#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

using enum AddressOut;
using enum Written;

struct ClockIdentityTable : ConfigTableTest {};
VARNEL_CONFIG_TABLE_TRANSPORTS(ClockIdentityTable);

TEST_P(ClockIdentityTable, RequestsAndAnswerHandling) {
    unsigned char* in = inputs();
    static unsigned char clockBytes[6] = {0x18, 0x05, 0x1F, 0x17, 0x3B, 0x3B};
    // clang-format off
    run({
        {"SetReal_timeClock", [](auto a, auto, int h) { return SetReal_timeClock(a, clockBytes, h); },
         0x41, {0x18, 0x05, 0x1F, 0x17, 0x3B, 0x3B}},
        {"GetTime", [](auto a, auto o, int h) { return GetTime(a, o, h); }, 0x42, {}, No, OnSuccess, upTo(6)},
        {"SetUTCTime", [=](auto a, auto, int h) { return SetUTCTime(a, in, h); }, 0x85, seq(0x10, 4), Any},
        {"SetFTime", [](auto a, auto, int h) { return SetFTime(a, 1, h); }, 0x86, {1}, Ok},
        {"GetFTime", [](auto a, auto o, int h) { return GetFTime(a, o, h); }, 0x87, {}, Ok, OnSuccess, {0}},
        {"SetSeriaNo", [=](auto a, auto, int h) {
             return SetSeriaNo(a, in, h);
         }, 0x4B, cat({{0xAA, 0x55}, seq(0x10, 4)}), Ok},
        {"GetSeriaNo", [](auto a, auto o, int h) { return GetSeriaNo(a, o, h); }, 0x4C, {}, Ok, OnSuccess, upTo(4)},
        {"SetUserPwd", [=](auto a, auto, int h) { return SetUserPwd(a, in, h); }, 0x7D, seq(0x10, 4), Any},
        {"GetUserPwd", [](auto a, auto o, int h) { return GetUserPwd(a, o, h); },
         0x7E, {}, Any, AfterAnyValidResponse, upTo(4)},
        {"SetReaderPwd", [=](auto a, auto, int h) {
             return SetReaderPwd(a, in, h);
         }, 0x92, cat({{0x01}, seq(0x10, 4)})},
        {"SetCfgParameter", [=](auto a, auto, int h) { return SetCfgParameter(a, 1, 2, in, 3, h); },
         0xEA, {1, 2, 0x10, 0x11, 0x12}},
        {"SetCfgParameter empty", [](auto a, auto, int h) { return SetCfgParameter(a, 1, 2, nullptr, 0, h); },
         0xEA, {1, 2}},
        {"SetCfgParameter largest", [=](auto a, auto, int h) {
             return SetCfgParameter(a, 1, 2, in, 249, h);
         }, 0xEA, cat({{1, 2}, seq(0x10, 249)})},
        {"SetTempSelect", [](auto a, auto, int h) { return SetTempSelect(a, 1, h); }, 0xE6, {0x09, 1}},
        {"GetReaderTemperature", [](auto a, auto o, int h) { return GetReaderTemperature(a, o, o + 1, h); },
         0x92, {}, Ok, OnSuccess, upTo(2)},
    });
    // clang-format on
}

struct ClockIdentityTest : ConfigTest {
    std::array<unsigned char, 4> password{0x11, 0x22, 0x33, 0x44};
};

TEST_F(ClockIdentityTest, GetReaderPasswordZeroesFirstAndFillsAfterAnyValidAnswer) {
    answer(0x05, {0xA1, 0xA2, 0xA3, 0xA4}, 0x92);
    EXPECT_EQ(GetReaderPwd(&address, password.data(), handle), 0x05);
    EXPECT_EQ(lastSent(), commandFrame(requestAdr, 0x92, {0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(password.begin(), password.end()), Bytes({0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(address, requestAdr);

    // Silence and a wrong echo leave zeros, not the caller's old bytes.
    EXPECT_EQ(GetReaderPwd(&address, password.data(), handle), CommError);
    EXPECT_EQ(Bytes(password.begin(), password.end()), Bytes(4, 0));
    password = {1, 2, 3, 4};
    answer(0x00, {0xA1, 0xA2, 0xA3, 0xA4}, 0x93);
    EXPECT_EQ(GetReaderPwd(&address, password.data(), handle), ResponseMismatch);
    EXPECT_EQ(Bytes(password.begin(), password.end()), Bytes(4, 0));
}

TEST_F(ClockIdentityTest, NoPasswordOutlivesItsCall) {
    const auto holds = [](std::span<const std::uint8_t> buffer, const Bytes& secret) {
        return std::search(buffer.begin(), buffer.end(), secret.begin(), secret.end()) !=
               buffer.end();
    };
    const Bytes sent(password.begin(), password.end());
    const Bytes returned{0x5E, 0xC7, 0xE7, 0x01};
    answer(0x00, {}, 0x7D);
    ASSERT_EQ(SetUserPwd(&address, password.data(), handle), ResultOk);
    answer(0x00, returned, 0x7E);
    ASSERT_EQ(GetUserPwd(&address, password.data(), handle), ResultOk);
    for (std::span<const std::uint8_t> buffer :
         {std::span<const std::uint8_t>(c.txFrame), std::span<const std::uint8_t>(c.rxFrame),
          std::span<const std::uint8_t>(c.window)}) {
        EXPECT_FALSE(holds(buffer, sent));
        EXPECT_FALSE(holds(buffer, returned));
    }
}

TEST_F(ClockIdentityTest, ConfigurationBlocksBeyondAFrameAreRefusedUnsent) {
    for (int length : {-1, 250, 251, 100000}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(SetCfgParameter(&address, 1, 2, inputs(), length, handle), ParameterError);
    }
    EXPECT_EQ(SetFTime(&address, 1, 256), InvalidHandle);
    EXPECT_TRUE(script.sent().empty());
}

TEST_F(ClockIdentityTest, GetCfgParameterReportsTheDataItReceived) {
    std::array<unsigned char, 250> data;
    data.fill(sentinel);
    int length = -1;
    answer(0x00, {}, 0xEB);
    ASSERT_EQ(GetCfgParameter(&address, 0x01, data.data(), &length, handle), ResultOk);
    EXPECT_EQ(lastSent(), commandFrame(requestAdr, 0xEB, {0x01}));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data[0], sentinel);

    answer(0x00, seq(0x30, 250), 0xEB);
    ASSERT_EQ(GetCfgParameter(&address, 0x01, data.data(), &length, handle), ResultOk);
    EXPECT_EQ(length, 250);
    EXPECT_EQ(Bytes(data.begin(), data.end()), seq(0x30, 250));

    length = -1;
    answer(0x05, {1, 2}, 0xEB);
    EXPECT_EQ(GetCfgParameter(&address, 0x01, data.data(), &length, handle), 0x05);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(address, requestAdr);
}

}  // namespace
}  // namespace varnel::testing

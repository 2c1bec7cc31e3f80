#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

using enum AddressOut;
using enum Written;

struct IoTriggersTable : ConfigTableTest {};
VARNEL_CONFIG_TABLE_TRANSPORTS(IoTriggersTable);

TEST_P(IoTriggersTable, RequestsAndAnswerHandling) {
    unsigned char* in = inputs();
    // clang-format off
    run({
        {"BuzzerAndLEDControl", [](auto a, auto, int h) { return BuzzerAndLEDControl(a, 1, 2, 3, h); },
         0x33, {1, 2, 3}},
        {"SetBeepNotification", [](auto a, auto, int h) { return SetBeepNotification(a, 1, h); }, 0x40, {1}},
        {"SetRelay", [](auto a, auto, int h) { return SetRelay(a, 1, h); }, 0x45, {1}},
        {"RelaysControll", [](auto a, auto, int h) { return RelaysControll(a, 1, 2, 3, h); }, 0x45, {1, 2, 3}, Ok},
        {"RelayControll", [](auto a, auto o, int h) { return RelayControll(a, o, h); },
         0x92, {sentinel}, No, OnSuccess, {0}},
        {"GetGPIOStatus", [](auto a, auto o, int h) { return GetGPIOStatus(a, o, h); }, 0x47, {}, No, OnSuccess, {0}},
        {"SetGPIO", [](auto a, auto, int h) { return SetGPIO(a, 1, h); }, 0x46, {1}},
        {"SetGPOParam", [](auto a, auto, int h) { return SetGPOParam(a, 1, 2, h); }, 0xB0, {1, 2}, Ok},
        {"GetGPOParam", [](auto a, auto o, int h) { return GetGPOParam(a, o, o + 1, h); },
         0xB1, {}, Ok, OnSuccess, upTo(2)},
        {"SetNotificationPulseOutput", [](auto a, auto, int h) { return SetNotificationPulseOutput(a, 1, h); },
         0x48, {1}},
        {"SetTriggerTime", [](auto a, auto, int h) { return SetTriggerTime(a, 1, h); }, 0x49, {1}},
        {"SetTriggerLinkageParam", [](auto a, auto, int h) {
             return SetTriggerLinkageParam(a, 1, 2, 3, 4, 5, 6, 7, h);
         },
         0xE6, {0x80, 1, 2, 3, 4, 5, 6, 7}, No, OnSuccess, {}, -1, 0x80},
        {"GetTriggerLinkageParam", [](auto a, auto o, int h) {
             return GetTriggerLinkageParam(a, 0x02, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, h);
         },
         0xE6, {0x81, 0x02}, No, AfterAnyValidResponse, range(1, 6), -1, 0x81},
        {"SetWieGandParam", [](auto a, auto, int h) { return SetWieGandParam(a, 1, 2, 3, 4, 5, h); },
         0x38, {1, 2, 3, 4, 5}, No, OnSuccess, {}, -1, -1, false, true},
        {"GetWieGandParam", [](auto a, auto o, int h) {
             return GetWieGandParam(a, o, o + 1, o + 2, o + 3, o + 4, h);
         },
         0x39, {}, No, OnSuccess, upTo(5), -1, -1, false, true},
        {"SetEASSensitivity", [](auto a, auto, int h) { return SetEASSensitivity(a, 1, h); }, 0x37, {1}},
        {"SetMask of 12 bits", [=](auto a, auto, int h) { return SetMask(a, 0x01, in, 12, in + 2, h); },
         0x3B, {0x01, 0x10, 0x11, 12, 0x12, 0x13}},
        {"SetMask empty", [=](auto a, auto, int h) { return SetMask(a, 0x01, in, 0, nullptr, h); },
         0x3B, {0x01, 0x10, 0x11, 0}},
        {"SetResponsePamametersofAuto_runningMode", [](auto a, auto, int h) {
             return SetResponsePamametersofAuto_runningMode(a, 1, 2, h);
         },
         0x3C, {1, 2}},
        {"SetInventoryInterval", [](auto a, auto, int h) { return SetInventoryInterval(a, 1, h); }, 0x3D, {1}},
        {"SelectTagType", [](auto a, auto, int h) { return SelectTagType(a, 1, h); }, 0x3E, {1}},
        {"SetRevDelay", [](auto a, auto, int h) { return SetRevDelay(a, 1, h); }, 0x27, {1}},
        {"GetRevDelay", [](auto a, auto o, int h) { return GetRevDelay(a, o, h); }, 0x31, {}, No, OnSuccess, {0}},
        {"SetHeartBeatTime", [](auto a, auto o, int h) { return SetHeartBeatTime(a, o, h); },
         0x78, {sentinel}, Ok, OnSuccess, {0}},
        {"SetTIDParameter", [](auto a, auto, int h) { return SetTIDParameter(a, 1, 2, h); }, 0x4A, {1, 2}, Ok},
        {"SetTagCustomFunction", [](auto a, auto o, int h) { return SetTagCustomFunction(a, o, h); },
         0x3A, {sentinel}, Ok, OnSuccess, {0}},
        {"InSelfTestMode enter", [](auto a, auto, int h) { return InSelfTestMode(a, 1, h); }, 0x26, {}, Any},
        {"InSelfTestMode enter, any non-zero", [](auto a, auto, int h) { return InSelfTestMode(a, -7, h); },
         0x26, {}, Any},
    });
    // clang-format on
}

struct IoTriggersTest : ConfigTest {};

TEST_F(IoTriggersTest, SelfTestExitSendsTheLoneByteAndEitherEchoIsAccepted) {
    for (int enter : {0, 1}) {
        for (std::uint8_t echo : {std::uint8_t{0x26}, std::uint8_t{0xA5}}) {
            SCOPED_TRACE(enter * 1000 + echo);
            address = requestAdr;
            answer(0x05, {}, echo);
            EXPECT_EQ(InSelfTestMode(&address, enter, handle), 0x05);
            EXPECT_EQ(address, answerAdr);
            EXPECT_EQ(lastSent(), enter ? commandFrame(requestAdr, 0x26, {}) : Bytes{0xA5});
        }
    }
    address = requestAdr;
    answer(0x00, {}, 0x27);
    EXPECT_EQ(InSelfTestMode(&address, 0, handle), ResponseMismatch);
    EXPECT_EQ(address, requestAdr);
}

}  // namespace
}  // namespace varnel::testing

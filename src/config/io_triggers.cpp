// I/O, triggers and notification: buzzer and LEDs, relays, GPIO and GPO, triggers, Wiegand,
// reading settings of the auto-running mode, and the self-test mode.
#include <array>

#include "config/config_exchange.hpp"

using namespace varnel;
using enum AddressOut;
using enum Written;

namespace {

constexpr std::uint8_t selfTestCommand = 0x26;
// Leaving self-test is this one byte, no frame around it; the reader may echo either code.
constexpr std::uint8_t selfTestExitByte = 0xA5;
constexpr ConfigRule selfTestRule{.address = Any, .alsoAccepted = selfTestExitByte};
constexpr ConfigRule wiegandRule{.address = No, .keepAwaitingInventory = true};

}  // namespace

extern "C" {

VARNEL_API int BuzzerAndLEDControl(unsigned char* address, unsigned char param1,
                                   unsigned char param2, unsigned char param3, int handle) {
    return configure(handle, address, 0x33, {.address = No},
                     [&](Request& r) { r.u8(param1).u8(param2).u8(param3); });
}

VARNEL_API int SetBeepNotification(unsigned char* address, unsigned char beep, int handle) {
    return configure(handle, address, 0x40, {.address = No}, [&](Request& r) { r.u8(beep); });
}

VARNEL_API int SetRelay(unsigned char* address, unsigned char relay, int handle) {
    return configure(handle, address, 0x45, {.address = No}, [&](Request& r) { r.u8(relay); });
}

VARNEL_API int RelaysControll(unsigned char* address, unsigned char param1, unsigned char param2,
                              unsigned char param3, int handle) {
    return configure(handle, address, 0x45, {.address = Ok},
                     [&](Request& r) { r.u8(param1).u8(param2).u8(param3); });
}

VARNEL_API int RelayControll(unsigned char* address, unsigned char* relay, int handle) {
    return configure(
        handle, address, 0x92, {.address = No}, [&](Request& r) { r.bytes(relay, 1); },
        [&](const Response& r) { put(relay, r.data(0)); });
}

VARNEL_API int GetGPIOStatus(unsigned char* address, unsigned char* gpioStatus, int handle) {
    return configure(
        handle, address, 0x47, {.address = No}, [&](Request& r) { r.outputs(gpioStatus); },
        [&](const Response& r) { put(gpioStatus, r.data(0)); });
}

VARNEL_API int SetGPIO(unsigned char* address, unsigned char gpio, int handle) {
    return configure(handle, address, 0x46, {.address = No}, [&](Request& r) { r.u8(gpio); });
}

VARNEL_API int SetGPOParam(unsigned char* address, unsigned char param1, unsigned char param2,
                           int handle) {
    return configure(handle, address, 0xB0, {.address = Ok},
                     [&](Request& r) { r.u8(param1).u8(param2); });
}

VARNEL_API int GetGPOParam(unsigned char* address, unsigned char* out1, unsigned char* out2,
                           int handle) {
    return configure(
        handle, address, 0xB1, {.address = Ok}, [&](Request& r) { r.outputs(out1, out2); },
        [&](const Response& r) {
            spread(r, 0, {out1, out2});
        });
}

VARNEL_API int SetNotificationPulseOutput(unsigned char* address, unsigned char pulseOutput,
                                          int handle) {
    return configure(handle, address, 0x48, {.address = No},
                     [&](Request& r) { r.u8(pulseOutput); });
}

VARNEL_API int SetTriggerTime(unsigned char* address, unsigned char triggerTime, int handle) {
    return configure(handle, address, 0x49, {.address = No},
                     [&](Request& r) { r.u8(triggerTime); });
}

VARNEL_API int SetTriggerLinkageParam(unsigned char* address, unsigned char param1,
                                      unsigned char param2, unsigned char param3,
                                      unsigned char param4, unsigned char param5,
                                      unsigned char param6, unsigned char param7, int handle) {
    return configure(handle, address, 0xE6, {.address = No, .subCommand = 0x80}, [&](Request& r) {
        r.u8(0x80).u8(param1).u8(param2).u8(param3).u8(param4).u8(param5).u8(param6).u8(param7);
    });
}

VARNEL_API int GetTriggerLinkageParam(unsigned char* address, unsigned char selector,
                                      unsigned char* out1, unsigned char* out2, unsigned char* out3,
                                      unsigned char* out4, unsigned char* out5, unsigned char* out6,
                                      int handle) {
    return configure(
        handle, address, 0xE6,
        {.address = No, .outputs = AfterAnyValidResponse, .subCommand = 0x81},
        [&](Request& r) { r.u8(0x81).u8(selector).outputs(out1, out2, out3, out4, out5, out6); },
        [&](const Response& r) {
            spread(r, 1, {out1, out2, out3, out4, out5, out6});
        });
}

VARNEL_API int SetWieGandParam(unsigned char* address, unsigned char param1, unsigned char param2,
                               unsigned char param3, unsigned char param4, unsigned char param5,
                               int handle) {
    return configure(handle, address, 0x38, wiegandRule,
                     [&](Request& r) { r.u8(param1).u8(param2).u8(param3).u8(param4).u8(param5); });
}

VARNEL_API int GetWieGandParam(unsigned char* address, unsigned char* out1, unsigned char* out2,
                               unsigned char* out3, unsigned char* out4, unsigned char* out5,
                               int handle) {
    return configure(
        handle, address, 0x39, wiegandRule,
        [&](Request& r) { r.outputs(out1, out2, out3, out4, out5); },
        [&](const Response& r) {
            spread(r, 0, {out1, out2, out3, out4, out5});
        });
}

VARNEL_API int SetEASSensitivity(unsigned char* address, unsigned char sensitivity, int handle) {
    return configure(handle, address, 0x37, {.address = No},
                     [&](Request& r) { r.u8(sensitivity); });
}

VARNEL_API int SetMask(unsigned char* address, unsigned char maskMem, unsigned char* maskAdr,
                       unsigned char maskLen, unsigned char* maskData, int handle) {
    return configure(handle, address, 0x3B, {.address = No},
                     [&](Request& r) { r.mask(maskMem, maskAdr, maskLen, maskData); });
}

VARNEL_API int SetResponsePamametersofAuto_runningMode(unsigned char* address, unsigned char param1,
                                                       unsigned char param2, int handle) {
    return configure(handle, address, 0x3C, {.address = No},
                     [&](Request& r) { r.u8(param1).u8(param2); });
}

VARNEL_API int SetInventoryInterval(unsigned char* address, unsigned char interval, int handle) {
    return configure(handle, address, 0x3D, {.address = No}, [&](Request& r) { r.u8(interval); });
}

VARNEL_API int SelectTagType(unsigned char* address, unsigned char tagType, int handle) {
    return configure(handle, address, 0x3E, {.address = No}, [&](Request& r) { r.u8(tagType); });
}

VARNEL_API int SetRevDelay(unsigned char* address, unsigned char delay, int handle) {
    return configure(handle, address, 0x27, {.address = No}, [&](Request& r) { r.u8(delay); });
}

VARNEL_API int GetRevDelay(unsigned char* address, unsigned char* delay, int handle) {
    return configure(
        handle, address, 0x31, {.address = No}, [&](Request& r) { r.outputs(delay); },
        [&](const Response& r) { put(delay, r.data(0)); });
}

VARNEL_API int SetHeartBeatTime(unsigned char* address, unsigned char* heartBeat, int handle) {
    return configure(
        handle, address, 0x78, {.address = Ok}, [&](Request& r) { r.bytes(heartBeat, 1); },
        [&](const Response& r) { put(heartBeat, r.data(0)); });
}

VARNEL_API int SetTIDParameter(unsigned char* address, unsigned char param1, unsigned char param2,
                               int handle) {
    return configure(handle, address, 0x4A, {.address = Ok},
                     [&](Request& r) { r.u8(param1).u8(param2); });
}

VARNEL_API int SetTagCustomFunction(unsigned char* address, unsigned char* customFunction,
                                    int handle) {
    return configure(
        handle, address, 0x3A, {.address = Ok}, [&](Request& r) { r.bytes(customFunction, 1); },
        [&](const Response& r) { put(customFunction, r.data(0)); });
}

VARNEL_API int InSelfTestMode(unsigned char* address, int enter, int handle) {
    if (enter != 0) return configure(handle, address, selfTestCommand, selfTestRule, noData);
    return withConnection(handle, [&](ReaderConnection& c) {
        if (address == nullptr) return ParameterError;
        const std::array<std::uint8_t, 1> exitByte{selfTestExitByte};
        return applyOutputs(c, configTransfer(c, exitByte, selfTestCommand, selfTestRule), address,
                            selfTestRule, noOutputs);
    });
}

}  // extern "C"

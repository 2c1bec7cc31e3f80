// Temperature and LED tags, and the two local decoders of a raw sensor word.
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

constexpr TagCommand temperatureCommand{0x13, temperatureTarget, ErrorRule::TagError, OnSuccess};
constexpr TagCommand temperatureByTimeCommand{0x14, temperatureTarget, ErrorRule::TagError,
                                              OnSuccess};
constexpr TagCommand bxTemperatureCommand{0x8A, unboundedEpcTarget, ErrorRule::Bx, Never};
constexpr TagCommand ylTemperatureCommand{0xCD, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand onTemperatureCommand{0xE8, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand ylLedCommand{0xCE, gen2Target, ErrorRule::TagErrorOnly, Never};
constexpr TagCommand klwLedCommand{0xCC, gen2Target, ErrorRule::TagErrorOnly, Never};
constexpr TagCommand bxLedCommand{0xE5, gen2Target, ErrorRule::TagErrorOnly, Never};

constexpr std::size_t timeLength = 6;
constexpr std::uint8_t extraBytesFlag = 1;

// 0x13 and 0x14: E, epc, param1, param2, [time], then param3 and param4 when asked for.
int readTemperature(int handle, const TagCommand& command, unsigned char* address,
                    unsigned char* epc, unsigned char epcWordCount, unsigned char param1,
                    unsigned char param2, FieldBytes time, unsigned char param3,
                    unsigned char param4, unsigned char extraFlag, unsigned char* data,
                    int* errorCode) {
    const bool extra = extraFlag == extraBytesFlag;
    return tagAccess(
        handle, command, address, {epc, epcWordCount}, errorCode,
        [&](TagRequest& r) {
            r.target().u8(param1).u8(param2).bytes(time);
            if (extra) r.u8(param3).u8(param4);
            r.outputs(data);
        },
        [&](const Reply& reply) { return reply.all(data); });
}

int readTemperatureWord(int handle, const TagCommand& command, unsigned char* address,
                        const TagTarget& target, unsigned char* password, short* temperature,
                        int* errorCode) {
    return tagAccess(
        handle, command, address, target, errorCode,
        [&](TagRequest& r) { r.target().password(password).outputs(temperature); },
        [&](const Reply& reply) { return reply.field(0, temperature); });
}

// The 24-bit sensor code of a raw sensor word; the high nibbles of bytes 0 and 2 are not part
// of it.
std::uint32_t sensorCode(const unsigned char* sensorData) {
    return (sensorData[0] & 0x0Fu) << 20 | std::uint32_t{sensorData[1]} << 12 |
           (sensorData[2] & 0x0Fu) << 8 | sensorData[3];
}

constexpr float noReading = 9999.0f;
constexpr float unknownCalibration = 0.0f;

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

VARNEL_API int GetTMP_G2(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                         unsigned char param1, unsigned char param2, unsigned char* data,
                         int* errorCode, int handle) {
    return GetTagTemperature(address, epc, epcWordCount, param1, param2, 0, 0, 0, data, errorCode,
                             handle);
}

VARNEL_API int GetTagTemperature(unsigned char* address, unsigned char* epc,
                                 unsigned char epcWordCount, unsigned char param1,
                                 unsigned char param2, unsigned char param3, unsigned char param4,
                                 unsigned char extraFlag, unsigned char* data, int* errorCode,
                                 int handle) {
    return readTemperature(handle, temperatureCommand, address, epc, epcWordCount, param1, param2,
                           {nullptr, 0}, param3, param4, extraFlag, data, errorCode);
}

VARNEL_API int GetTagTemperatureByTime(unsigned char* address, unsigned char* epc,
                                       unsigned char epcWordCount, unsigned char param1,
                                       unsigned char param2, unsigned char* time,
                                       unsigned char param3, unsigned char param4,
                                       unsigned char extraFlag, unsigned char* data, int* errorCode,
                                       int handle) {
    return readTemperature(handle, temperatureByTimeCommand, address, epc, epcWordCount, param1,
                           param2, {time, timeLength}, param3, param4, extraFlag, data, errorCode);
}

VARNEL_API int GetBxTagTemperature(unsigned char* address, unsigned char epcWordCount,
                                   unsigned char* epc, short* temperature, int* errorCode,
                                   int handle) {
    return tagAccess(
        handle, bxTemperatureCommand, address, {epc, epcWordCount}, errorCode,
        [&](TagRequest& r) { r.target().outputs(temperature); },
        [&](const Reply& reply) { return reply.field(0, temperature); });
}

VARNEL_API int YL_GetTempData(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char* password,
                              unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, short* temperature, int* errorCode,
                              int handle) {
    return readTemperatureWord(handle, ylTemperatureCommand, address,
                               {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, password,
                               temperature, errorCode);
}

VARNEL_API int ON_GetTempData(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char* password,
                              unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, short* temperature, int* errorCode,
                              int handle) {
    return readTemperatureWord(handle, onTemperatureCommand, address,
                               {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, password,
                               temperature, errorCode);
}

VARNEL_API int YL_LED_Controll(unsigned char* address, unsigned char* epc,
                               unsigned char epcWordCount, unsigned char param1,
                               unsigned char param2, unsigned char* password, unsigned char maskMem,
                               unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(handle, ylLedCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().u8(param1).u8(param2).password(password); });
}

VARNEL_API int KLW_LED_Controll(unsigned char* address, unsigned char* epc,
                                unsigned char epcWordCount, unsigned char param1,
                                unsigned char* password, unsigned char maskMem,
                                unsigned char* maskAdr, unsigned char maskLen,
                                unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(handle, klwLedCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().u8(param1).password(password); });
}

VARNEL_API int BX_LED_Controll(unsigned char* address, unsigned char* epc,
                               unsigned char epcWordCount, unsigned char param1,
                               unsigned char* password, unsigned char maskMem,
                               unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(handle, bxLedCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().u8(param1).password(password); });
}

// Single precision throughout, in this order, so results match the sensor vendor's tables.
VARNEL_API float GetTemperature(unsigned char* sensorData, unsigned char* calibration) {
    if (sensorData == nullptr || (sensorData[0] & 0xF0) != 0xF0) return noReading;
    if (calibration == nullptr) return unknownCalibration;
    const std::uint32_t code = sensorCode(sensorData);
    const std::uint32_t k = code >> 19;
    const std::uint32_t v = (code >> 3) & 0xFFFF;
    const int d = static_cast<std::int16_t>(calibration[0] << 8 | calibration[1]);
    switch (calibration[2] >> 4) {
        case 0x0:
        case 0x1:
            return 11984.47f /
                       ((static_cast<float>(v) / 2752.0f + (static_cast<float>(k) + 21.25f)) +
                        (static_cast<float>(d) / 100.0f - 101.0f)) -
                   301.57f;
        case 0x2: {
            if (k != 4) return noReading;
            const float t =
                11109.6f / (static_cast<float>(d + static_cast<int>(v)) / 375.3f + 24.0f) - 290.0f;
            // The high range is stretched: 125 stays 125, 150 becomes 155.
            return t < 125.0f ? t : t * 1.2f - 25.0f;
        }
        default:
            return unknownCalibration;
    }
}

VARNEL_API int CheckSense(unsigned char* sensorData) {
    if (sensorData == nullptr) return 1;
    const std::uint32_t code = sensorCode(sensorData);
    // Three odd-parity groups of five bits each over bits 0 to 14: bits g, g + 3, ... g + 12.
    for (unsigned group = 0; group < 3; ++group) {
        unsigned ones = 0;
        for (unsigned bit = group; bit < 15; bit += 3) ones += (code >> bit) & 1u;
        if (ones % 2 == 0) return 1;
    }
    return 0;
}

}  // extern "C"

// Antenna numbers and the ranges of the inventory settings: one table that the CLI, the
// gateway and the Python package all read, so that no two of them disagree on a range.
#include <bit>

#include "core/result.hpp"
#include "varnel.h"

namespace varnel {
namespace {

struct SettingRange {
    int setting;
    int low;
    int high;
    const char* name;
};

// The reader passes these bytes on; the ranges are those of the air protocol (session, Q,
// target) and of the antenna byte, which has one bit per antenna. A scan time of 0 would be a
// round that cannot find a tag.
constexpr SettingRange settingRanges[] = {
    {VARNEL_SETTING_SESSION, 0, 3, "the session"},
    {VARNEL_SETTING_Q, 0, 15, "Q"},
    {VARNEL_SETTING_TARGET, 0, 1, "the target"},
    {VARNEL_SETTING_ANTENNA, 1, 8, "the antenna number"},
    {VARNEL_SETTING_SCAN_TIME, 1, 255, "the scan time (100 ms units)"},
    {VARNEL_SETTING_POWER, 0, 255, "the power"},
    {VARNEL_SETTING_ADDRESS, 0, 254, "the reader address"},
};

const SettingRange* findSetting(int setting) {
    for (const SettingRange& range : settingRanges)
        if (range.setting == setting) return &range;
    return nullptr;
}

constexpr int antennaCount = 8;
constexpr int firstAntennaSelector = 0x80;

}  // namespace
}  // namespace varnel

using namespace varnel;

extern "C" {

VARNEL_API int VarnelAntennaNumber(unsigned char antennaByte) {
    if (!std::has_single_bit(antennaByte)) return 0;
    return std::countr_zero(antennaByte) + 1;
}

VARNEL_API int VarnelAntennaSelector(int number) {
    if (number < 1 || number > antennaCount) return -1;
    return firstAntennaSelector + number - 1;
}

VARNEL_API int VarnelSettingRange(int setting, int* low, int* high) {
    const SettingRange* range = findSetting(setting);
    if (range == nullptr || low == nullptr || high == nullptr) return ParameterError;
    *low = range->low;
    *high = range->high;
    return ResultOk;
}

VARNEL_API const char* VarnelSettingName(int setting) {
    const SettingRange* range = findSetting(setting);
    return range ? range->name : "";
}

}  // extern "C"

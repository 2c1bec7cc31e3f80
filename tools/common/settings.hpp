// The ranges of the inventory settings as the library holds them (VarnelSettingRange), so that
// the CLI, the gateway and the Python package refuse the same values with the same words.
#pragma once

#include <string>

#include "varnel.h"

namespace varnel::tools {

struct SettingRange {
    int low = 0;
    int high = 0;
    std::string name;  // "the session"
    bool contains(long long value) const { return value >= low && value <= high; }
    // "the session is 0 to 3, not 7"
    std::string refusal(long long value) const {
        return name + " is " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
               std::to_string(value);
    }
};

inline SettingRange settingRange(VarnelSetting setting) {
    SettingRange range;
    VarnelSettingRange(setting, &range.low, &range.high);
    range.name = VarnelSettingName(setting);
    return range;
}

}  // namespace varnel::tools

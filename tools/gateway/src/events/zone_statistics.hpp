// A zone's figures as /metrics shows them: plain numbers, copied out of the zone engine.
#pragma once

#include <cstdint>
#include <string>

namespace varneld {

struct ZoneStatistics {
    std::string zone;
    std::uint64_t present = 0;  // tags located there now
    // Events made since the start (a zone kept by a reload keeps counting).
    std::uint64_t arrived = 0;
    std::uint64_t moved = 0;  // into the zone
    std::uint64_t departed = 0;
};

}  // namespace varneld

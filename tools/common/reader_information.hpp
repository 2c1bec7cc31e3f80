// The reader information (GetReaderInformation's twelve bytes) as this family of readers lays it
// out: the library hands the bytes over as they came; what they mean is the reader's. Shared by
// the CLI's `info` and the gateway.
#pragma once

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace varnel::tools {

struct ReaderInformation {
    std::array<unsigned char, 12> bytes{};
    std::string firmware() const { return fmt::format("{}.{}", bytes[0], bytes[1]); }
    unsigned model() const { return bytes[2]; }
    unsigned protocols() const { return bytes[3]; }
    // The band: the two top bits of each region byte; the rest are the channel limits.
    unsigned band() const { return ((bytes[4] & 0xC0u) >> 4) | ((bytes[5] & 0xC0u) >> 6); }
    unsigned power() const { return bytes[6]; }
    unsigned scanTime() const { return bytes[7]; }
    std::vector<int> antennas() const {
        std::vector<int> list;
        for (int i = 0; i < 8; ++i) {
            if (bytes[8] & (1u << i)) list.push_back(i + 1);
        }
        return list;
    }
};

}  // namespace varnel::tools

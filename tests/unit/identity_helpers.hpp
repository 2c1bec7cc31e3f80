// What the EPC identity tests share: hex both ways, and VarnelDecodeEpc into a whole struct.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "varnel.h"

namespace identity_test {

using Bytes = std::vector<unsigned char>;

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Decoded {
    int result;
    VarnelEpcIdentity identity;
};

inline Decoded decode(const Bytes& epc) {
    Decoded d{};
    d.identity.size = sizeof d.identity;
    d.result = VarnelDecodeEpc(epc.data(), static_cast<int>(epc.size()), &d.identity);
    return d;
}

}  // namespace identity_test

// The TID bank's first words: allocation class, mask designer, model, the extended TID's header
// and the serial it announces.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "varnel.h"

namespace {

// The published list of 9-bit mask designer ids, in id order from 1.
constexpr std::array<std::string_view, 35> makers{"Impinj",
                                                  "Texas Instruments",
                                                  "Alien Technology",
                                                  "Intelleflex",
                                                  "Atmel",
                                                  "NXP Semiconductors",
                                                  "ST Microelectronics",
                                                  "EP Microelectronics",
                                                  "Motorola (formerly Symbol Technologies)",
                                                  "Sentech Snd Bhd",
                                                  "EM Microelectronics",
                                                  "Renesas Technology Corp.",
                                                  "Mstar",
                                                  "Tyco International",
                                                  "Quanray Electronics",
                                                  "Fujitsu",
                                                  "LSIS",
                                                  "CAEN RFID srl",
                                                  "Productivity Engineering GmbH",
                                                  "Federal Electric Corp.",
                                                  "ON Semiconductor",
                                                  "Ramtron",
                                                  "Tego",
                                                  "Ceitec S.A.",
                                                  "CPA Wernher von Braun",
                                                  "TransCore",
                                                  "Nationz",
                                                  "Invengo",
                                                  "Kiloway",
                                                  "Longjing Microelectronics Co. Ltd.",
                                                  "Chipus Microelectronics",
                                                  "ORIDAO",
                                                  "Maintag",
                                                  "Yangzhou Daoyuan Microelectronics Co. Ltd",
                                                  "Gate Elektronik"};

constexpr int gen2Class = 0xE2;
constexpr int isoClass = 0xE0;
constexpr std::size_t isoSerialBytes = 6;

template <std::size_t N>
void putHex(char (&to)[N], std::span<const unsigned char> bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (unsigned char b : bytes) {
        if (n + 3 > N) break;
        to[n++] = hex[b >> 4];
        to[n++] = hex[b & 15];
    }
    to[n] = '\0';
}

int decodeTid(std::span<const unsigned char> tid, VarnelTidInfo& info) {
    info.maskDesignerId = info.tagModelNumber = info.xtidHeader = -1;
    if (tid.empty()) return VARNEL_IDENTITY_BAD_LENGTH;
    info.allocationClass = tid[0];
    if (tid[0] == isoClass) {
        if (tid.size() < 2 + isoSerialBytes) return VARNEL_IDENTITY_BAD_LENGTH;
        info.maskDesignerId = tid[1];
        info.serialBits = static_cast<int>(isoSerialBytes * 8);
        putHex(info.serial, tid.subspan(2, isoSerialBytes));
        return VARNEL_RESULT_OK;
    }
    if (tid[0] != gen2Class) return VARNEL_IDENTITY_UNKNOWN_SCHEME;
    if (tid.size() < 4) return VARNEL_IDENTITY_BAD_LENGTH;
    info.xtid = (tid[1] >> 7) & 1;
    info.securityIndicator = (tid[1] >> 6) & 1;
    info.fileIndicator = (tid[1] >> 5) & 1;
    info.maskDesignerId = ((tid[1] & 0x1F) << 4) | (tid[2] >> 4);
    info.tagModelNumber = ((tid[2] & 0x0F) << 8) | tid[3];
    const int id = info.maskDesignerId;
    if (id >= 1 && static_cast<std::size_t>(id) <= makers.size()) {
        const std::string_view name = makers[static_cast<std::size_t>(id - 1)];
        std::memcpy(info.maker, name.data(), name.size());
        info.maker[name.size()] = '\0';
    }
    if (!info.xtid) return VARNEL_RESULT_OK;
    if (tid.size() < 6) {
        info.serialBits = -1;  // the header was not read
        return VARNEL_RESULT_OK;
    }
    info.xtidHeader = (tid[4] << 8) | tid[5];
    // The header's top three bits: 0 for no serial, else 48 + 16 * (n - 1) bits of it.
    const int serialization = info.xtidHeader >> 13;
    if (!serialization) return VARNEL_RESULT_OK;
    info.serialBits = 48 + 16 * (serialization - 1);
    const std::size_t serialBytes = static_cast<std::size_t>(info.serialBits / 8);
    if (tid.size() < 6 + serialBytes) return VARNEL_IDENTITY_BAD_LENGTH;
    putHex(info.serial, tid.subspan(6, serialBytes));
    return VARNEL_RESULT_OK;
}

}  // namespace

extern "C" VARNEL_API int VarnelDecodeTid(const unsigned char* tid, int tidBytes,
                                          VarnelTidInfo* info) {
    if (tidBytes < 0 || (tidBytes > 0 && !tid) || !info ||
        info->size < offsetof(VarnelTidInfo, maker))
        return VARNEL_PARAMETER_ERROR;
    VarnelTidInfo full{};
    full.size = sizeof full;
    const int result = decodeTid({tid, static_cast<std::size_t>(tidBytes)}, full);
    const std::size_t size = std::min<std::size_t>(info->size, sizeof full);
    std::memcpy(static_cast<void*>(info), &full, size);
    info->size = static_cast<unsigned int>(size);
    return result;
}

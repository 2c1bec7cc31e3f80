// The TID bank's first words: allocation class, mask designer, model, the extended TID's header
// and the serial it announces.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "varnel.h"

namespace {

// The published list of 9-bit mask designer ids and their makers. A name longer than the
// struct's field loses its legal form ("Co., Ltd." of 0x036 becomes "Co.").
struct Maker {
    int id;
    std::string_view name;
};
constexpr Maker makers[] = {
    {0x001, "Impinj"},
    {0x002, "Texas Instruments"},
    {0x003, "Alien Technology"},
    {0x004, "Intelleflex"},
    {0x005, "Atmel"},
    {0x006, "NXP Semiconductors"},
    {0x007, "ST Microelectronics"},
    {0x008, "EP Microelectronics"},
    {0x009, "Motorola (formerly Symbol Technologies)"},
    {0x00A, "Sentech Snd Bhd"},
    {0x00B, "EM Microelectronics"},
    {0x00C, "Renesas Technology Corp."},
    {0x00D, "Mstar"},
    {0x00E, "Tyco International"},
    {0x00F, "Quanray Electronics"},
    {0x010, "Fujitsu"},
    {0x011, "LSIS"},
    {0x012, "CAEN RFID srl"},
    {0x013, "Productivity Engineering GmbH"},
    {0x014, "Federal Electric Corp."},
    {0x015, "ON Semiconductor"},
    {0x016, "Ramtron"},
    {0x017, "Tego"},
    {0x018, "Ceitec S.A."},
    {0x019, "CPA Wernher von Braun"},
    {0x01A, "TransCore"},
    {0x01B, "Nationz"},
    {0x01C, "Invengo"},
    {0x01D, "Kiloway"},
    {0x01E, "Longjing Microelectronics Co. Ltd."},
    {0x01F, "Chipus Microelectronics"},
    {0x020, "ORIDAO"},
    {0x021, "Maintag"},
    {0x022, "Yangzhou Daoyuan Microelectronics Co. Ltd"},
    {0x023, "Gate Elektronik"},
    {0x024, "RFMicron, Inc."},
    {0x025, "RST-Invent LLC"},
    {0x026, "Crystone Technology"},
    {0x027, "Shanghai Fudan Microelectronics Group"},
    {0x028, "Farsens"},
    {0x029, "Giesecke & Devrient GmbH"},
    {0x02A, "AWID"},
    {0x02B, "Unitec Semicondutores S/A"},
    {0x02C, "Q-Free ASA"},
    {0x02D, "Valid S.A."},
    {0x02E, "Fraunhofer IPMS"},
    {0x02F, "ams AG"},
    {0x030, "Angstrem JSC"},
    {0x031, "Honeywell"},
    {0x032, "Huada Semiconductor Co. Ltd (HDSC)"},
    {0x033, "Lapis Semiconductor Co., Ltd."},
    {0x034, "PJSC Mikron"},
    {0x035, "Hangzhou Landa Microelectronics Co., Ltd."},
    {0x036, "Nanjing NARI Micro-Electronic Technology Co."},
    {0x037, "Southwest Integrated Circuit Design Co., Ltd."},
    {0x038, "Silictec"},
    {0x039, "Nation RFID"},
    {0x03A, "Asygn"},
    {0x03B, "Suzhou HCTech Technology Co., Ltd."},
    {0x03C, "AXEM Technology"},
};

// In id order from 1 without gaps, so that an id is its index plus one; every name fits.
constexpr bool makersInOrder() {
    int id = 1;
    for (const Maker& maker : makers)
        if (maker.id != id++ || maker.name.size() >= sizeof(VarnelTidInfo{}.maker)) return false;
    return true;
}
static_assert(makersInOrder());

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
    if (id >= 1 && static_cast<std::size_t>(id) <= std::size(makers)) {
        const std::string_view name = makers[static_cast<std::size_t>(id - 1)].name;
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

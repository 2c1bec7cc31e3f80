// Firmware update: the application drives the sequence (update mode, blocks, CRC-32 read-back,
// closing mark); the library keeps no update state and frames every command as usual.
#include "config/config_exchange.hpp"

using namespace varnel;
using enum AddressOut;

namespace {

// These commands leave the awaitingInventory flag as it is.
constexpr ConfigRule updateRule{.address = No, .keepAwaitingInventory = true};

}  // namespace

extern "C" {

VARNEL_API int ChangeToUpdateMode(unsigned char* address, int handle) {
    return configure(handle, address, 0xF8, updateRule,
                     [&](Request& r) { r.u8(0x01).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0); });
}

// A length of 251 to 255 does not fit one frame: ParameterError, nothing sent.
VARNEL_API int WriteBinData(unsigned char* address, unsigned char param, unsigned char length,
                            unsigned char* data, int handle) {
    return configure(handle, address, 0xF9, updateRule,
                     [&](Request& r) { r.u8(param).bytes(data, length); });
}

VARNEL_API int CheckCRC32(unsigned char* address, unsigned char* crc, int handle) {
    return configure(
        handle, address, 0xFA, updateRule, [&](Request& r) { r.outputs(crc); },
        [&](const Response& r) { putData(crc, r, 0, 4); });
}

VARNEL_API int WriteMark(unsigned char* address, int handle) {
    return configure(handle, address, 0xFB, updateRule, noData);
}

}  // extern "C"

// Filters and custom parameters: filter settings, the custom filter parameter, the custom
// timing parameters and the filter time.
#include "config/config_exchange.hpp"

using namespace varnel;
using enum AddressOut;

namespace {

// Commands 0xB0, 0xB1, 0x43 and 0x44 leave the awaitingInventory flag as it is.
constexpr ConfigRule filterRule{.address = No, .keepAwaitingInventory = true};

}  // namespace

extern "C" {

VARNEL_API int SetFilterParam(unsigned char* address, unsigned char param1, unsigned char param2,
                              unsigned char param3, int handle) {
    return configure(handle, address, 0xB0, filterRule,
                     [&](Request& r) { r.u8(param1).u8(param2).u8(param3); });
}

VARNEL_API int GetFilterParam(unsigned char* address, unsigned char* out1, unsigned char* out2,
                              unsigned char* out3, int handle) {
    return configure(
        handle, address, 0xB1, filterRule, [&](Request& r) { r.outputs(out1, out2, out3); },
        [&](const Response& r) {
            spread(r, 0, {out1, out2, out3});
        });
}

VARNEL_API int SetCustomFilterParam(unsigned char* address, unsigned char param,
                                    unsigned char* block, int handle) {
    return configure(handle, address, 0x43, filterRule,
                     [&](Request& r) { r.u8(param).bytes(block, 2); });
}

VARNEL_API int GetCustomFilterParam(unsigned char* address, unsigned char* out1,
                                    unsigned char* block, int handle) {
    return configure(
        handle, address, 0x44, filterRule, [&](Request& r) { r.outputs(out1, block); },
        [&](const Response& r) {
            put(out1, r.data(0));
            putData(block, r, 1, 2);
        });
}

VARNEL_API int SetCustomTimeParam(unsigned char* address, unsigned char param1,
                                  unsigned char param2, int handle) {
    return configure(handle, address, 0xB0, filterRule,
                     [&](Request& r) { r.u8(param1).u8(param2); });
}

VARNEL_API int GetCustomTimeParam(unsigned char* address, unsigned char* out1, unsigned char* out2,
                                  int handle) {
    return configure(
        handle, address, 0xB1, filterRule, [&](Request& r) { r.outputs(out1, out2); },
        [&](const Response& r) {
            spread(r, 0, {out1, out2});
        });
}

VARNEL_API int SetFilterTime(unsigned char* address, unsigned char filterTime, int handle) {
    return configure(handle, address, 0x92, {.address = Ok}, [&](Request& r) { r.u8(filterTime); });
}

VARNEL_API int GetFilterTime(unsigned char* address, unsigned char* filterTime, int handle) {
    return configure(
        handle, address, 0x93, {.address = Ok}, [&](Request& r) { r.outputs(filterTime); },
        [&](const Response& r) { put(filterTime, r.data(0)); });
}

}  // extern "C"

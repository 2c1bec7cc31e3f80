// The optional parts that inventory and Select requests share, each sent only when its flag is
// exactly 1, and the Gen2 inventory request that several commands send unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/frame.hpp"

namespace varnel {

inline bool flagSet(unsigned char flag) {
    return flag == 1;
}

// The mask quartet as the arguments carry it; `flag` switches it on (1 exactly).
struct MaskArgs {
    unsigned char mem;
    const unsigned char* adr;
    unsigned char len;
    const unsigned char* data;
    unsigned char flag = 1;
};

inline Request& mask(Request& request, const MaskArgs& m) {
    return flagSet(m.flag) ? request.mask(m.mem, m.adr, m.len, m.data) : request;
}

// Single bytes sent only when `flag` is 1 (the TID window, the trailers).
inline Request& optional(Request& request, unsigned char flag,
                         std::initializer_list<std::uint8_t> values) {
    if (flagSet(flag)) request.bytes(std::span<const std::uint8_t>(values.begin(), values.size()));
    return request;
}

// The Gen2 read block of the mixed inventories: memBank, wordPtr (2), wordCount, password (4).
inline Request& readBlock(Request& request, unsigned char memBank, const unsigned char* wordPtr,
                          unsigned char wordCount, const unsigned char* password) {
    return request.u8(memBank).bytes(wordPtr, 2).u8(wordCount).secret(password, 4);
}

struct TidWindow {
    unsigned char address;
    unsigned char length;
    unsigned char flag;
};
struct Trailer {
    unsigned char target;
    unsigned char antenna;
    unsigned char scanTime;
    unsigned char flag;
};

// qValue, session, [mask], [TID window], [trailer]: Inventory_G2 and InventoryBuffer_G2; the
// sensor inventory sends it with the TID window's flag 0.
inline Request& gen2Inventory(Request& request, unsigned char qValue, unsigned char session,
                              const MaskArgs& m, const TidWindow& tid, const Trailer& trailer) {
    request.u8(qValue).u8(session);
    mask(request, m);
    optional(request, tid.flag, {tid.address, tid.length});
    return optional(request, trailer.flag, {trailer.target, trailer.antenna, trailer.scanTime});
}

}  // namespace varnel

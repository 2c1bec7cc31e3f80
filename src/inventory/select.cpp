// Gen2 Select commands: one command, one Status answer. The antenna variants put an antenna
// field of 1, 2 or 8 bytes in front; the reader tells them apart by Len.
#include "core/exchange.hpp"
#include "core/export.hpp"
#include "inventory/inventory_request.hpp"

using namespace varnel;

namespace {

struct SelectFields {
    unsigned char target;
    unsigned char action;
    MaskArgs mask;
    unsigned char truncate;
};

// lead..., target, action, mask quartet (always sent), truncate, tail...
int select(int handle, const unsigned char* address, std::uint8_t command,
           const unsigned char* lead, std::size_t leadCount, const SelectFields& f,
           const unsigned char* tail = nullptr, std::size_t tailCount = 0) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, command);
        request.bytes(lead, leadCount).u8(f.target).u8(f.action);
        mask(request, f.mask).u8(f.truncate).bytes(tail, tailCount);
        return exchange(c, request, {.receive = Receive::Single}).result();
    });
}

}  // namespace

extern "C" {

VARNEL_API int SelectCMD(unsigned char* address, unsigned char selectParam, unsigned char target,
                         unsigned char action, unsigned char maskMem, unsigned char* maskAdr,
                         unsigned char maskLen, unsigned char* maskData, unsigned char truncate,
                         int handle) {
    return select(handle, address, 0x98, &selectParam, 1,
                  {target, action, {maskMem, maskAdr, maskLen, maskData}, truncate});
}

VARNEL_API int SelectCmdWithCarrier(unsigned char* address, unsigned char selectParam,
                                    unsigned char target, unsigned char action,
                                    unsigned char maskMem, unsigned char* maskAdr,
                                    unsigned char maskLen, unsigned char* maskData,
                                    unsigned char truncate, unsigned char carrier, int handle) {
    return select(handle, address, 0x98, &selectParam, 1,
                  {target, action, {maskMem, maskAdr, maskLen, maskData}, truncate}, &carrier, 1);
}

VARNEL_API int SelectCMDByAntenna(unsigned char* address, int antennaMask,
                                  unsigned char antennaCount, unsigned char target,
                                  unsigned char action, unsigned char maskMem,
                                  unsigned char* maskAdr, unsigned char maskLen,
                                  unsigned char* maskData, unsigned char truncate, int handle) {
    const std::uint8_t antennas[2] = {static_cast<std::uint8_t>(antennaMask >> 8),
                                      static_cast<std::uint8_t>(antennaMask)};
    const bool wide = antennaCount > 8;
    return select(handle, address, 0x9A, wide ? antennas : antennas + 1, wide ? 2 : 1,
                  {target, action, {maskMem, maskAdr, maskLen, maskData}, truncate});
}

VARNEL_API int SelectCMDByMutipleAntenna(unsigned char* address, unsigned char* antennaMask8,
                                         unsigned char target, unsigned char action,
                                         unsigned char maskMem, unsigned char* maskAdr,
                                         unsigned char maskLen, unsigned char* maskData,
                                         unsigned char truncate, int handle) {
    return select(handle, address, 0x9A, antennaMask8, 8,
                  {target, action, {maskMem, maskAdr, maskLen, maskData}, truncate});
}

}  // extern "C"

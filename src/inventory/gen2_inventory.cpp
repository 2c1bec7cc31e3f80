// Gen2 inventories: the reference inventory, the mixed and filtered ones, and the chip-specific
// ones that differ only in their command code.
#include "core/export.hpp"
#include "inventory/inventory_request.hpp"
#include "inventory/inventory_sequence.hpp"

using namespace varnel;

namespace {

constexpr InventoryPlan gen2(unsigned char qValue) {
    return {.variant = pollingFor(qValue)};
}

// qValue, session, [trailer]: the QT and NXP inventories, none of which sets *totalLength in
// callbackMode.
int plainGen2(ReaderConnection& c, const unsigned char* address, std::uint8_t command,
              unsigned char qValue, unsigned char session, const Trailer& trailer,
              const InventoryOutputs& out) {
    Request request(c, address, command);
    request.u8(qValue).u8(session);
    optional(request, trailer.flag, {trailer.target, trailer.antenna, trailer.scanTime});
    InventoryPlan plan = gen2(qValue);
    plan.zeroTotalInCallbackMode = false;
    return runInventory(c, request, plan, out);
}

int chipInventory(std::uint8_t command, const unsigned char* address, unsigned char qValue,
                  unsigned char session, const Trailer& trailer, const InventoryOutputs& out,
                  int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        return plainGen2(c, address, command, qValue, session, trailer, out);
    });
}

}  // namespace

extern "C" {

VARNEL_API int Inventory_G2(unsigned char* address, unsigned char qValue, unsigned char session,
                            unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                            unsigned char* maskData, unsigned char maskFlag,
                            unsigned char tidAddress, unsigned char tidLength,
                            unsigned char tidFlag, unsigned char target, unsigned char antenna,
                            unsigned char scanTime, unsigned char fastFlag, unsigned char* epcList,
                            unsigned char* antennaOut, int* totalLength, int* tagCount,
                            int handle) {
    return withLockedConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x01);
        gen2Inventory(request, qValue, session, {maskMem, maskAdr, maskLen, maskData, maskFlag},
                      {tidAddress, tidLength, tidFlag}, {target, antenna, scanTime, fastFlag});
        InventoryPlan plan = gen2(qValue);
        plan.holdsInventoryBusy = true;
        return runInventory(c, request, plan, {epcList, antennaOut, totalLength, tagCount});
    });
}

VARNEL_API int InventoryMix_G2(unsigned char* address, unsigned char qValue, unsigned char session,
                               unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, unsigned char maskFlag,
                               unsigned char memBank, unsigned char* wordPtr,
                               unsigned char wordCount, unsigned char* password,
                               unsigned char target, unsigned char antenna, unsigned char scanTime,
                               unsigned char fastFlag, unsigned char* epcList,
                               unsigned char* antennaOut, int* totalLength, int* tagCount,
                               int handle) {
    return withLockedConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x19);
        request.u8(qValue).u8(session);
        mask(request, {maskMem, maskAdr, maskLen, maskData, maskFlag});
        readBlock(request, memBank, wordPtr, wordCount, password);
        optional(request, fastFlag, {target, antenna, scanTime});
        return runInventory(c, request, gen2(qValue), {epcList, antennaOut, totalLength, tagCount});
    });
}

VARNEL_API int InventoryExtMix_G2(
    unsigned char* address, unsigned char qValue, unsigned char session, unsigned char readCount,
    unsigned char* readSpecs, unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
    unsigned char* maskData, unsigned char maskFlag, unsigned char* password, unsigned char target,
    unsigned char antenna, unsigned char scanTime, unsigned char fastFlag, unsigned char* epcList,
    unsigned char* antennaOut, int* totalLength, int* tagCount, int handle) {
    return withLockedConnection(handle, [&](ReaderConnection& c) {
        if (readCount < 1 || readCount > 3) return ParameterError;
        Request request(c, address, 0x20);
        request.u8(qValue).u8(session).u8(readCount).bytes(readSpecs, 4u * readCount);
        mask(request, {maskMem, maskAdr, maskLen, maskData, maskFlag});
        request.secret(password, 4);
        optional(request, fastFlag, {target, antenna, scanTime});
        return runInventory(c, request, gen2(qValue), {epcList, antennaOut, totalLength, tagCount});
    });
}

VARNEL_API int Inventory_EPC_G2(unsigned char* address, unsigned char qValue,
                                unsigned char* epcMaskLen, unsigned char* epcMaskAdr,
                                unsigned char* epcMaskData, unsigned char* epcList,
                                unsigned char* antennaOut, int* totalLength, int* tagCount,
                                int handle) {
    return withLockedConnection(handle, [&](ReaderConnection& c) {
        if (epcMaskLen == nullptr) return ParameterError;
        const std::size_t bits = static_cast<std::size_t>(epcMaskLen[0]) << 8 | epcMaskLen[1];
        // A pattern longer than txFrame holds (246 bytes) makes the request unfit: refused.
        Request request(c, address, 0x1A);
        request.u8(qValue).bytes(epcMaskLen, 2).bytes(epcMaskAdr, 2);
        request.bytes(epcMaskData, (bits + 7) / 8);
        return runInventory(c, request, {}, {epcList, antennaOut, totalLength, tagCount});
    });
}

VARNEL_API int Inventory_QT_G2(unsigned char* address, unsigned char qValue, unsigned char session,
                               unsigned char target, unsigned char antenna, unsigned char scanTime,
                               unsigned char fastFlag, unsigned char* epcList,
                               unsigned char* antennaOut, int* totalLength, int* tagCount,
                               int handle) {
    return withLockedConnection(handle, [&](ReaderConnection& c) {
        return plainGen2(c, address, 0x1B, qValue, session, {target, antenna, scanTime, fastFlag},
                         {epcList, antennaOut, totalLength, tagCount});
    });
}

// The chip-specific inventories take no lock.
VARNEL_API int Inventory_FastBID_NXP(unsigned char* address, unsigned char qValue,
                                     unsigned char session, unsigned char target,
                                     unsigned char antenna, unsigned char scanTime,
                                     unsigned char fastFlag, unsigned char* epcList,
                                     unsigned char* antennaOut, int* totalLength, int* tagCount,
                                     int handle) {
    return chipInventory(0x96, address, qValue, session, {target, antenna, scanTime, fastFlag},
                         {epcList, antennaOut, totalLength, tagCount}, handle);
}

VARNEL_API int Inventory_FastTID_NXP(unsigned char* address, unsigned char qValue,
                                     unsigned char session, unsigned char target,
                                     unsigned char antenna, unsigned char scanTime,
                                     unsigned char fastFlag, unsigned char* epcList,
                                     unsigned char* antennaOut, int* totalLength, int* tagCount,
                                     int handle) {
    return chipInventory(0x97, address, qValue, session, {target, antenna, scanTime, fastFlag},
                         {epcList, antennaOut, totalLength, tagCount}, handle);
}

}  // extern "C"

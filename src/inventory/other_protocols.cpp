// Single-response inventories (one Gen2 tag, ISO 18000-6B) and the GB/JB multi-frame
// inventories, which share their command codes and differ by a leading inventoryParam byte.
#include <algorithm>

#include "core/exchange.hpp"
#include "core/export.hpp"
#include "inventory/inventory_request.hpp"
#include "inventory/inventory_sequence.hpp"

using namespace varnel;

namespace {

struct ReadBlockArgs {
    unsigned char memBank;
    const unsigned char* wordPtr;
    unsigned char wordCount;
    const unsigned char* password;
};

// [inventoryParam], [read block], [mask], [antenna, scanTime]: 0x57 with a read block, else 0x56.
int gbJbInventory(int handle, const unsigned char* address, const unsigned char* inventoryParam,
                  const ReadBlockArgs* block, const MaskArgs& m, unsigned char antenna,
                  unsigned char scanTime, unsigned char fastFlag, const InventoryOutputs& out) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, block ? 0x57 : 0x56);
        if (inventoryParam) request.u8(*inventoryParam);
        if (block)
            readBlock(request, block->memBank, block->wordPtr, block->wordCount, block->password);
        mask(request, m);
        optional(request, fastFlag, {antenna, scanTime});
        return runInventory(c, request, {.withStatistics = false}, out);
    });
}

// Sends a 6B inventory and writes *address once the answer echoes it, whatever the Status.
Outcome sixBInventory(ReaderConnection& c, Request& request, unsigned char* address) {
    const Outcome outcome =
        exchange(c, request, {.receive = Receive::Single, .awaitingInventory = true});
    if (outcome.answered()) Response(c).writeAddress(address);
    return outcome;
}

}  // namespace

extern "C" {

VARNEL_API int SingleTagInventory_G2(unsigned char* address, unsigned char* tagData, int* lengthOut,
                                     int* countOut, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (tagData == nullptr || lengthOut == nullptr || countOut == nullptr)
            return ParameterError;
        Request request(c, address, 0x0F);
        const Outcome outcome = exchange(c, request, {.receive = Receive::Single});
        if (!outcome.answered() || outcome.status() != VARNEL_STATUS_INVENTORY_DONE) {
            return outcome.result();
        }
        const int result = outcome.result();
        const Response response(c);
        response.writeAddress(address);
        tagData[0] = response.data(0);
        *countOut = response.data(1);
        *lengthOut = response.data(2);
        const auto data = response.data();
        if (data.size() > 3) std::copy(data.begin() + 3, data.end(), tagData + 1);
        return result;
    });
}

VARNEL_API int InventorySingle_6B(unsigned char* address, unsigned char* antennaOut,
                                  unsigned char* uid, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (antennaOut == nullptr || uid == nullptr) return ParameterError;
        Request request(c, address, 0x50);
        const Outcome outcome = sixBInventory(c, request, address);
        if (outcome.answered() && Response(c).length() > 5) {
            *antennaOut = Response(c).data(0);
            // Always 10 bytes from the answer on: past a short answer its CRC, then zeros.
            const Response answer(c);
            for (std::size_t i = 0; i < 10; ++i) {
                uid[i] = 5 + i < answer.bytes().size() ? answer.bytes()[5 + i] : 0;
            }
        }
        return outcome.result();
    });
}

VARNEL_API int InventoryMultiple_6B(unsigned char* address, unsigned char condition,
                                    unsigned char startAddress, unsigned char byteMask,
                                    unsigned char* conditionData, unsigned char* antennaOut,
                                    unsigned char* uidList, int* tagCount, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (antennaOut == nullptr || uidList == nullptr || tagCount == nullptr)
            return ParameterError;
        Request request(c, address, 0x51);
        request.u8(condition).u8(startAddress).u8(byteMask).bytes(conditionData, 8);
        const Outcome outcome = sixBInventory(c, request, address);
        const int result = outcome.result();
        const Response response(c);
        if (!outcome.answered() || response.length() <= 5) return result;
        *antennaOut = response.data(0);
        // An answer with its antenna byte alone lists no tags.
        const auto data = response.data();
        *tagCount = data.size() >= 2 ? data[1] : 0;
        if (data.size() > 2) std::copy(data.begin() + 2, data.end(), uidList);
        return result;
    });
}

VARNEL_API int Inventory_GB(unsigned char* address, unsigned char maskMem, unsigned char* maskAdr,
                            unsigned char maskLen, unsigned char* maskData, unsigned char maskFlag,
                            unsigned char antenna, unsigned char scanTime, unsigned char fastFlag,
                            unsigned char* epcList, unsigned char* antennaOut, int* totalLength,
                            int* tagCount, int handle) {
    return gbJbInventory(handle, address, nullptr, nullptr,
                         {maskMem, maskAdr, maskLen, maskData, maskFlag}, antenna, scanTime,
                         fastFlag, {epcList, antennaOut, totalLength, tagCount});
}

VARNEL_API int InventoryMix_GB(
    unsigned char* address, unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
    unsigned char* maskData, unsigned char maskFlag, unsigned char memBank, unsigned char* wordPtr,
    unsigned char wordCount, unsigned char* password, unsigned char antenna, unsigned char scanTime,
    unsigned char fastFlag, unsigned char* epcList, unsigned char* antennaOut, int* totalLength,
    int* tagCount, int handle) {
    const ReadBlockArgs block{memBank, wordPtr, wordCount, password};
    return gbJbInventory(handle, address, nullptr, &block,
                         {maskMem, maskAdr, maskLen, maskData, maskFlag}, antenna, scanTime,
                         fastFlag, {epcList, antennaOut, totalLength, tagCount});
}

VARNEL_API int Inventory_JB(unsigned char* address, unsigned char inventoryParam,
                            unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                            unsigned char* maskData, unsigned char maskFlag, unsigned char antenna,
                            unsigned char scanTime, unsigned char fastFlag, unsigned char* epcList,
                            unsigned char* antennaOut, int* totalLength, int* tagCount,
                            int handle) {
    return gbJbInventory(handle, address, &inventoryParam, nullptr,
                         {maskMem, maskAdr, maskLen, maskData, maskFlag}, antenna, scanTime,
                         fastFlag, {epcList, antennaOut, totalLength, tagCount});
}

VARNEL_API int InventoryMix_JB(
    unsigned char* address, unsigned char inventoryParam, unsigned char maskMem,
    unsigned char* maskAdr, unsigned char maskLen, unsigned char* maskData, unsigned char maskFlag,
    unsigned char memBank, unsigned char* wordPtr, unsigned char wordCount, unsigned char* password,
    unsigned char antenna, unsigned char scanTime, unsigned char fastFlag, unsigned char* epcList,
    unsigned char* antennaOut, int* totalLength, int* tagCount, int handle) {
    const ReadBlockArgs block{memBank, wordPtr, wordCount, password};
    return gbJbInventory(handle, address, &inventoryParam, &block,
                         {maskMem, maskAdr, maskLen, maskData, maskFlag}, antenna, scanTime,
                         fastFlag, {epcList, antennaOut, totalLength, tagCount});
}

}  // extern "C"

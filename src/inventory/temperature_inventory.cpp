// Temperature-sensor inventories. Two share a request layout and the sensor collection; the
// third is the Gen2 inventory request without its TID window under a command code of its own.
#include "core/export.hpp"
#include "inventory/inventory_request.hpp"
#include "inventory/inventory_sequence.hpp"

using namespace varnel;

namespace {

constexpr unsigned char maxBlockWords = 14;

// blockWords, blockData, param1..3, qValue, session, target, antenna, scanTime: all always sent.
int sensorInventory(int handle, const unsigned char* address, std::uint8_t command,
                    unsigned char blockWords, const unsigned char* blockData,
                    std::initializer_list<std::uint8_t> params, const InventoryOutputs& out) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (blockWords > maxBlockWords) return ParameterError;
        Request request(c, address, command);
        request.u8(blockWords).bytes(blockData, 2u * blockWords);
        request.bytes(std::span<const std::uint8_t>(params.begin(), params.size()));
        return runInventory(c, request, {.variant = CollectVariant::Sensor, .sensorSend = true},
                            out);
    });
}

}  // namespace

extern "C" {

VARNEL_API int Inventory_Temperature(unsigned char* address, unsigned char blockWords,
                                     unsigned char* blockData, unsigned char param1,
                                     unsigned char param2, unsigned char param3,
                                     unsigned char qValue, unsigned char session,
                                     unsigned char target, unsigned char antenna,
                                     unsigned char scanTime, unsigned char* epcList,
                                     unsigned char* antennaOut, int* totalLength, int* tagCount,
                                     int handle) {
    return sensorInventory(handle, address, 0x17, blockWords, blockData,
                           {param1, param2, param3, qValue, session, target, antenna, scanTime},
                           {epcList, antennaOut, totalLength, tagCount});
}

VARNEL_API int Inventory_Temperature_ltu32(unsigned char* address, unsigned char blockWords,
                                           unsigned char* blockData, unsigned char param1,
                                           unsigned char param2, unsigned char param3,
                                           unsigned char qValue, unsigned char session,
                                           unsigned char target, unsigned char antenna,
                                           unsigned char scanTime, unsigned char* epcList,
                                           unsigned char* antennaOut, int* totalLength,
                                           int* tagCount, int handle) {
    return sensorInventory(handle, address, 0xB0, blockWords, blockData,
                           {param1, param2, param3, qValue, session, target, antenna, scanTime},
                           {epcList, antennaOut, totalLength, tagCount});
}

VARNEL_API int Inventory_Temperature_Ast010(unsigned char* address, unsigned char qValue,
                                            unsigned char session, unsigned char maskMem,
                                            unsigned char* maskAdr, unsigned char maskLen,
                                            unsigned char* maskData, unsigned char maskFlag,
                                            unsigned char target, unsigned char antenna,
                                            unsigned char scanTime, unsigned char fastFlag,
                                            unsigned char* epcList, unsigned char* antennaOut,
                                            int* totalLength, int* tagCount, int handle) {
    return withLockedConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0xB1);
        gen2Inventory(request, qValue, session, {maskMem, maskAdr, maskLen, maskData, maskFlag},
                      {0, 0, 0}, {target, antenna, scanTime, fastFlag});
        return runInventory(c, request, {.withStatistics = false, .holdsInventoryBusy = true},
                            {epcList, antennaOut, totalLength, tagCount});
    });
}

}  // extern "C"

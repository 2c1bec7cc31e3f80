// The antenna-sweep inventory (tags through the TagCallback only) and the reader's EPC-list
// search with the list it searches for.
#include <cstring>

#include "core/exchange.hpp"
#include "core/export.hpp"
#include "inventory/inventory_request.hpp"
#include "inventory/inventory_sequence.hpp"

using namespace varnel;

namespace {

constexpr unsigned char maxListMode = 1;
constexpr unsigned char maxListCount = 30;
constexpr int maxListSize = 246;
constexpr std::uint8_t listSearch = 0xE7;

constexpr RecordWalk listSearchWalk{.layout = listSearchFrame, .antennaOut = false};

}  // namespace

extern "C" {

VARNEL_API int Fast_switch_ant_inventory(unsigned char* address, unsigned char sweep0,
                                         unsigned char sweep1, unsigned char sweep2,
                                         unsigned char sweep3, unsigned char sweep4,
                                         unsigned char sweep5, unsigned char sweep6,
                                         unsigned char sweep7, unsigned char sweep8,
                                         unsigned char sweep9, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, 0x1C);
        const std::uint8_t sweep[] = {sweep0, sweep1, sweep2, sweep3, sweep4,
                                      sweep5, sweep6, sweep7, sweep8, sweep9};
        request.bytes(sweep);
        if (!request.fits()) return ParameterError;
        return sendAndCollect(c, request, sweepPolicy(c));
    });
}

VARNEL_API int Find_epc_list_cfg(unsigned char* address, unsigned char listMode,
                                 unsigned char listCount, unsigned char* listData, int listSize,
                                 int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        if (listMode > maxListMode || listCount > maxListCount || listSize < 0 ||
            listSize > maxListSize) {
            return ParameterError;
        }
        Request request(c, address, 0xE6);
        request.u8(0x01).u8(listMode).u8(listCount).bytes(listData,
                                                          static_cast<std::size_t>(listSize));
        return exchange(c, request, {.receive = Receive::Single}).result();
    });
}

VARNEL_API int Find_epc_by_list(unsigned char* address, unsigned char findMode, int findValue,
                                int* tagCount, unsigned char* data, int* totalLength, int handle) {
    return withConnection(handle, [&](ReaderConnection& c) {
        const bool callbackOnly = c.callbackMode != 0;
        if (tagCount == nullptr || totalLength == nullptr || (!callbackOnly && data == nullptr)) {
            return ParameterError;
        }
        Request request(c, address, listSearch);
        request.u8(0x01).u8(findMode).u16(static_cast<std::uint16_t>(findValue));
        const InventoryBusy busy(c, true);
        const int status =
            sendAndCollect(c, request, collectPolicy(CollectVariant::Standard, c.transportKind));
        *tagCount = 0;
        if (libraryError(status)) return status;
        if (callbackOnly) {
            // The tags went to the TagCallback; a run the reader ended in error is reported as
            // such, a complete one as 0x00.
            *totalLength = 0;
            return completeRun.contains(static_cast<std::uint8_t>(status)) ? ResultOk : status;
        }
        const WalkResult walked = walkRecords(
            std::span(c.rxFrame).first(static_cast<std::size_t>(c.rxCount)), listSearchWalk, data);
        *totalLength = static_cast<int>(walked.recordBytes);
        *tagCount = walked.tagCount;
        return statusOf(walked.stopFrame);
    });
}

}  // extern "C"

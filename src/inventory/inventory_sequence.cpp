#include "inventory/inventory_sequence.hpp"

#include "core/exchange.hpp"
#include "core/transport/operations.hpp"

namespace varnel {

int sendAndCollect(ReaderConnection& c, Request& request, const CollectPolicy& policy,
                   bool sensorSend) {
    const std::uint8_t command = request.command();
    // A close refused while an inventory ran leaves stopRequested set, and every later
    // inventory on the connection ends at once. It ends before its command goes out: a loop
    // of such calls would otherwise queue answers at the reader that the next open has to
    // wait out behind them.
    if (policy.timing.stop != StopRule::Ignored && !policy.stopIsSuccess &&
        c.stopRequested.load(std::memory_order_relaxed) != 0) {
        return CommError;
    }
    const auto frame = request.finish();
    c.awaitingInventory.store(sensorSend ? 0 : 1, std::memory_order_relaxed);
    sendFrame(c, frame);
    const int status = collectFrames(c, c.rxFrame, c.rxCount, command, policy);
    c.awaitingInventory.store(0, std::memory_order_relaxed);
    return status;
}

int runInventory(ReaderConnection& c, Request& request, const InventoryPlan& plan,
                 const InventoryOutputs& out) {
    const bool callbackOnly = c.callbackMode != 0;
    if (!request.fits() || out.tagCount == nullptr ||
        (out.totalLength == nullptr && (!callbackOnly || plan.zeroTotalInCallbackMode)) ||
        (!callbackOnly && (out.epcList == nullptr || out.antennaOut == nullptr))) {
        return ParameterError;
    }
    const InventoryBusy busy(c, plan.holdsInventoryBusy);
    const int status =
        sendAndCollect(c, request, collectPolicy(plan.variant, c.transportKind), plan.sensorSend);
    *out.tagCount = 0;
    if (libraryError(status)) return status;
    if (callbackOnly) {
        if (plan.zeroTotalInCallbackMode) *out.totalLength = 0;
        return status;
    }
    return extractRecords(c, plan.withStatistics, out.epcList, out.totalLength, out.tagCount,
                          out.antennaOut);
}

}  // namespace varnel

// The shared sequence of a multi-frame inventory export: send with awaitingInventory set,
// collect, then either leave the tags to the TagCallback (callbackMode) or extract them.
#pragma once

#include <cstdint>

#include "core/frame.hpp"
#include "inventory/collect.hpp"

namespace varnel {

// What an inventory export does differently from the others.
struct InventoryPlan {
    CollectVariant variant = CollectVariant::Standard;
    bool withStatistics = true;
    bool holdsInventoryBusy = false;      // the close exports refuse while it is set
    bool zeroTotalInCallbackMode = true;  // else *totalLength is left as the caller set it
    bool sensorSend = false;              // awaitingInventory cleared while the answer is awaited
};

// Bit 0x80 of qValue asks for the fast collection.
constexpr CollectVariant pollingFor(unsigned char qValue) {
    return (qValue & 0x80) ? CollectVariant::Fast : CollectVariant::Standard;
}

struct InventoryOutputs {
    unsigned char* epcList;
    unsigned char* antennaOut;
    int* totalLength;
    int* tagCount;
};

// Sets inventoryBusy for its lifetime when asked to; cleared on every way out.
class InventoryBusy {
  public:
    InventoryBusy(ReaderConnection& c, bool hold) : c_(hold ? &c : nullptr) {
        if (c_) c_->inventoryBusy.store(1, std::memory_order_relaxed);
    }
    ~InventoryBusy() {
        if (c_) c_->inventoryBusy.store(0, std::memory_order_relaxed);
    }
    InventoryBusy(const InventoryBusy&) = delete;
    InventoryBusy& operator=(const InventoryBusy&) = delete;

  private:
    ReaderConnection* c_;
};

// A collection error of the library (as opposed to a reader Status).
inline bool libraryError(int result) {
    return result == CommError || result == InvalidHandle;
}

// Sends the built request with awaitingInventory set (cleared for the sensor inventories) and
// collects the answer into rxFrame/rxCount; awaitingInventory is clear again on return.
int sendAndCollect(ReaderConnection& c, Request& request, const CollectPolicy& policy,
                   bool sensorSend = false);

// ParameterError, with nothing sent, when the request did not fit or an output is missing.
int runInventory(ReaderConnection& c, Request& request, const InventoryPlan& plan,
                 const InventoryOutputs& outputs);

}  // namespace varnel

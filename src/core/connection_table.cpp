#include <array>
#include <atomic>
#include <new>

#include "core/connection.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

// Slot n belongs to handle n; slot 0 is never used. Nothing empties the table when the library
// is unloaded: connections the application did not close stay open until the process ends.
std::array<std::atomic<ReaderConnection*>, maxHandle + 1> slots{};

ReaderConnection* allocateDefault() { return new (std::nothrow) ReaderConnection(); }
std::atomic<ConnectionAllocator> allocator{nullptr};

// A connection closed by a replacing OpenNetPort while it awaited an inventory; once that wait
// is over nobody can use it any more, and its slot counts as empty.
bool reclaimable(const ReaderConnection& c) {
    return c.orphaned.load() && !c.isOpen.load() && c.awaitingInventory.load() == 0 &&
           c.inventoryBusy.load() == 0;
}

void release(ReaderConnection* c) {
    c->stopRequested = 1;
    c->awaitingInventory = 0;
    c->tagCallback = nullptr;
    c->callbackMode = 0;
    if (c->transport && c->transport->handleValid()) {
        if (c->transportKind == SerialTransport && c->isOpen.load()) {
            serialClose(*c);
        } else {
            closeTransport(*c);
        }
    }
    delete c;
}

}  // namespace

ReaderConnection* connectionAt(int handle) {
    if (handle < 1 || handle > maxHandle) return nullptr;
    return slots[static_cast<std::size_t>(handle)].load(std::memory_order_acquire);
}

int installConnection(int& handle) {
    handle = -1;
    int chosen = 0;
    for (int n = 1; n <= maxHandle && chosen == 0; ++n) {
        ReaderConnection* occupant = slots[static_cast<std::size_t>(n)].load(std::memory_order_acquire);
        if (occupant == nullptr) {
            chosen = n;
        } else if (reclaimable(*occupant)) {
            destroyConnection(n);
            chosen = n;
        }
    }
    if (chosen == 0) return ConnectionBusy;
    const ConnectionAllocator custom = allocator.load();
    ReaderConnection* c = custom ? custom() : allocateDefault();
    if (c == nullptr) return CommError;
    c->selfHandle = chosen;
    slots[static_cast<std::size_t>(chosen)].store(c, std::memory_order_release);
    handle = chosen;
    return ResultOk;
}

void destroyConnection(int handle) {
    if (handle < 1 || handle > maxHandle) return;
    ReaderConnection* c = slots[static_cast<std::size_t>(handle)].exchange(nullptr, std::memory_order_acq_rel);
    if (c) release(c);
}

void installConnectionAllocator(ConnectionAllocator replacement) { allocator.store(replacement); }

}  // namespace varnel

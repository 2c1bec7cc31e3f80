#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "core/connection.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

// Slot n belongs to handle n; slot 0 is never used. Nothing empties the table when the library
// is unloaded: connections the application did not close stay open until the process ends.
struct Slot {
    std::atomic<ReaderConnection*> connection{nullptr};
    // Threads between reading `connection` and taking their reference, counted by the parity
    // of the epoch they started in. Emptying the slot starts a new epoch and waits only for the
    // lookups of the old one, so no lookup meets freed memory and a thread that keeps calling
    // on the closed handle cannot hold the close up.
    std::atomic<std::uint32_t> epoch{0};
    std::array<std::atomic<std::uint32_t>, 2> lookups{};
    // A close that waits for the calls in flight sleeps here; a call that leaves wakes it.
    std::mutex leaving;
    std::condition_variable left;
};
std::array<Slot, maxHandle + 1> slots;

Slot& slotOf(const ReaderConnection& c) {
    return slots[static_cast<std::size_t>(c.selfHandle)];
}

ReaderConnection* allocateDefault() {
    return new (std::nothrow) ReaderConnection();
}
std::atomic<ConnectionAllocator> allocator{nullptr};

// The last reference is gone: nobody can reach the connection any more.
void finalize(ReaderConnection* c) {
    c->stopRequested = 1;
    c->awaitingInventory = 0;
    c->callbackMode = 0;
    closeTransport(*c);
    delete c;
}

void release(ReaderConnection* c) {
    Slot& slot = slotOf(*c);
    int remaining = 0;
    {
        // Decremented under the lock, so a close that checks the count and then sleeps cannot
        // miss this wake-up; the wake itself touches only the slot, never the connection.
        const std::lock_guard<std::mutex> hold(slot.leaving);
        remaining = c->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (remaining == 0) {
        finalize(c);
    } else {
        slot.left.notify_all();
    }
}

// Empties the slot of `c` and drops the slot's reference, once no lookup can still be about to
// take one. The caller holds its own reference.
void detach(ReaderConnection* c) {
    Slot& slot = slotOf(*c);
    ReaderConnection* expected = c;
    if (!slot.connection.compare_exchange_strong(expected, nullptr)) return;
    const std::uint32_t ended = slot.epoch.fetch_add(1);
    while (slot.lookups[ended & 1].load() != 0) std::this_thread::yield();
    release(c);
}

// A reference to the slot's connection, if it is serving (or, with anyLifetime, unless it is
// closing).
ReaderConnection* take(int handle, bool anyLifetime) {
    if (handle < 1 || handle > maxHandle) return nullptr;
    Slot& slot = slots[static_cast<std::size_t>(handle)];
    std::atomic<std::uint32_t>* lookups = nullptr;
    for (;;) {
        const std::uint32_t epoch = slot.epoch.load();
        lookups = &slot.lookups[epoch & 1];
        lookups->fetch_add(1);
        if (slot.epoch.load() == epoch) break;
        lookups->fetch_sub(1);  // the slot was emptied meanwhile: count in the new epoch
    }
    ReaderConnection* c = slot.connection.load();
    if (c != nullptr) {
        const ConnectionLifetime lifetime = c->lifetime.load();
        if (lifetime == ConnectionLifetime::Serving ||
            (anyLifetime && lifetime == ConnectionLifetime::Opening)) {
            c->references.fetch_add(1, std::memory_order_relaxed);
        } else {
            c = nullptr;
        }
    }
    lookups->fetch_sub(1);
    return c;
}

bool claimClose(ReaderConnection* c, bool anyLifetime) {
    ConnectionLifetime lifetime = c->lifetime.load();
    do {
        if (lifetime == ConnectionLifetime::Closing) return false;
        if (lifetime == ConnectionLifetime::Opening && !anyLifetime) return false;
    } while (!c->lifetime.compare_exchange_weak(lifetime, ConnectionLifetime::Closing));
    c->stopRequested = 1;
    if (c->transport) c->transport->shutdown();
    detach(c);
    return true;
}

// Until the caller's reference is the only one left.
void awaitAlone(ReaderConnection* c) {
    Slot& slot = slotOf(*c);
    std::unique_lock<std::mutex> lock(slot.leaving);
    slot.left.wait(lock, [&] { return c->references.load(std::memory_order_acquire) == 1; });
}

thread_local const CallScope* innermostCall = nullptr;

}  // namespace

ReaderConnection* connectionAt(int handle) {
    if (handle < 1 || handle > maxHandle) return nullptr;
    return slots[static_cast<std::size_t>(handle)].connection.load(std::memory_order_acquire);
}

ConnectionHold::ConnectionHold(int handle) noexcept : c_(take(handle, false)) {}

ConnectionHold::~ConnectionHold() {
    if (c_) release(c_);
}

CallScope::CallScope(const ReaderConnection& c) noexcept : connection_(&c), outer_(innermostCall) {
    innermostCall = this;
    c.callsStarted.fetch_add(1, std::memory_order_relaxed);
}

CallScope::~CallScope() {
    innermostCall = outer_;
}

bool insideCallOn(const ReaderConnection& c) {
    for (const CallScope* scope = innermostCall; scope; scope = scope->outer_) {
        if (scope->connection_ == &c) return true;
    }
    return false;
}

bool insideAnyCall() {
    return innermostCall != nullptr;
}

int reserveConnection(int& handle) {
    handle = -1;
    ReaderConnection* c = nullptr;
    for (int n = 1; n <= maxHandle; ++n) {
        Slot& slot = slots[static_cast<std::size_t>(n)];
        if (slot.connection.load() != nullptr) continue;
        if (c == nullptr) {
            const ConnectionAllocator custom = allocator.load();
            c = custom ? custom() : allocateDefault();
            if (c == nullptr) return CommError;
        }
        c->selfHandle = n;
        ReaderConnection* expected = nullptr;
        // Another open may take the slot between the look and the install: then try the next.
        if (slot.connection.compare_exchange_strong(expected, c)) {
            handle = n;
            return ResultOk;
        }
    }
    delete c;
    return ConnectionBusy;
}

void publishConnection(ReaderConnection& c) {
    c.lifetime.store(ConnectionLifetime::Serving);
}

int installConnection(int& handle) {
    const int result = reserveConnection(handle);
    if (result == ResultOk) publishConnection(*connectionAt(handle));
    return result;
}

bool beginClose(ConnectionHold& hold) {
    return claimClose(hold.get(), false);
}

bool awaitCallsLeaving(ConnectionHold& hold) {
    if (insideAnyCall()) return false;
    awaitAlone(hold.get());
    return true;
}

void destroyConnection(int handle) {
    ReaderConnection* c = take(handle, true);
    if (c == nullptr) return;
    if (claimClose(c, true) && !insideAnyCall()) awaitAlone(c);
    release(c);
}

void installConnectionAllocator(ConnectionAllocator replacement) {
    allocator.store(replacement);
}

}  // namespace varnel

// The handle check with which every command export begins, and the guard that keeps anything
// thrown inside the library from reaching the application.
#pragma once

#include <mutex>
#include <utility>

#include "core/connection.hpp"

namespace varnel {

// Runs `operation(ReaderConnection&)` on the handle's connection, holding it so that a close on
// another thread cannot free it under the call: InvalidHandle for a handle outside 1 to 255, an
// empty slot or a connection being closed; ConnectionBusy for a call made from inside a call on
// the same connection on this thread (a TagCallback or trace handler calling back); an
// internal failure becomes CommError.
template <typename Operation>
int withConnection(int handle, Operation&& operation) noexcept {
    const ConnectionHold hold(handle);
    if (!hold) return InvalidHandle;
    if (insideCallOn(*hold)) return ConnectionBusy;
    const CallScope inside(*hold);
    try {
        return std::forward<Operation>(operation)(*hold);
    } catch (...) {
        return CommError;
    }
}

// The same, holding the connectionLock for the whole operation (the six locking inventories).
template <typename Operation>
int withLockedConnection(int handle, Operation&& operation) noexcept {
    return withConnection(handle, [&](ReaderConnection& c) {
        const std::lock_guard<std::mutex> hold(c.connectionLock);
        return std::forward<Operation>(operation)(c);
    });
}

}  // namespace varnel

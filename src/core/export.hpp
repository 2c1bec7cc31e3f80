// The handle check with which every command export begins, and the guard that keeps anything
// thrown inside the library from reaching the application.
#pragma once

#include <mutex>
#include <utility>

#include "core/connection.hpp"

namespace varnel {

// Runs `operation(ReaderConnection&)` on the handle's connection: InvalidHandle for a handle
// outside 1 to 255 or an empty slot; an internal failure becomes CommError.
template <typename Operation>
int withConnection(int handle, Operation&& operation) noexcept {
    ReaderConnection* c = connectionAt(handle);
    if (c == nullptr) return InvalidHandle;
    try {
        return std::forward<Operation>(operation)(*c);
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

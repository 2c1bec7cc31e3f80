// Captures: the trace's events written as pcapng packets (capture.cpp). The trace observer
// hands every event to the running captures with the bytes already masked.
#pragma once

#include <cstdint>
#include <span>

#include "core/link_observer.hpp"

namespace varnel {

// Whether any capture runs; read on every event, so it is one relaxed load.
bool capturesRunning();

// Writes the event to every running capture that takes its connection.
void captureLinkEvent(const LinkEvent& event, std::span<const std::uint8_t> bytes, bool masked,
                      std::uint64_t timeMicroseconds);

// Installs the trace observer while a trace handler or a capture wants the events, and removes
// it when neither does (trace.cpp).
void refreshLinkObserver();

}  // namespace varnel

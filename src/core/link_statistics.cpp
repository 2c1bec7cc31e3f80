// GetLinkStatistics: the counters the receive engine keeps per connection, copied into the
// caller's struct as far as its size reaches, so that the struct can grow.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "core/connection.hpp"
#include "core/export.hpp"
#include "core/os_error.hpp"
#include "varnel.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnel {
namespace {

constexpr std::size_t smallestSize = offsetof(VarnelLinkStatistics, receivesTimedOut) +
                                     sizeof(VarnelLinkStatistics::receivesTimedOut);

void fill(const LinkCounters& counters, VarnelLinkStatistics& out) {
    constexpr auto relaxed = std::memory_order_relaxed;
    out.framesSent = counters.framesSent.load(relaxed);
    out.bytesSent = counters.bytesSent.load(relaxed);
    out.framesReceived = counters.framesReceived.load(relaxed);
    out.bytesReceived = counters.bytesReceived.load(relaxed);
    out.framesDroppedCrc = counters.framesDroppedCrc.load(relaxed);
    out.noiseBytesSkipped = counters.noiseBytesSkipped.load(relaxed);
    out.receivesTimedOut = counters.receivesTimedOut.load(relaxed);
    out.lastOsError = counters.lastOsError.load(relaxed);
    describeOsError(out.lastOsError, out.lastErrorText);
    out.linkDead = counters.linkDead.load(relaxed) ? 1 : 0;
    out.framesRefused = counters.framesRefused.load(relaxed);
    out.bytesOverflowed = counters.bytesOverflowed.load(relaxed);
    out.callFramesDropped = counters.callFramesDropped.load(relaxed);
    out.callNoiseBytes = counters.callNoiseBytes.load(relaxed);
    out.bytesTaken = counters.bytesTaken.load(relaxed);
    out.bytesRefused = counters.bytesRefused.load(relaxed);
    out.bytesPending = counters.bytesPending.load(relaxed);
    out.callFramesLost = counters.callFramesLost.load(relaxed);
}

}  // namespace
}  // namespace varnel

extern "C" {

VARNEL_API int GetLinkStatistics(int handle, VarnelLinkStatistics* stats) {
    using namespace varnel;
    if (stats == nullptr || stats->size < smallestSize) return ParameterError;
    return withConnection(handle, [&](ReaderConnection& c) {
        VarnelLinkStatistics filled{};
        fill(c.counters, filled);
        const std::size_t size = std::min<std::size_t>(stats->size, sizeof filled);
        filled.size = static_cast<unsigned int>(size);
        // A text the caller's size cuts short still ends within it.
        const std::size_t textStart = offsetof(VarnelLinkStatistics, lastErrorText);
        if (size > textStart && size < textStart + sizeof filled.lastErrorText) {
            filled.lastErrorText[size - textStart - 1] = '\0';
        }
        std::memcpy(stats, &filled, size);
        return ResultOk;
    });
}

}  // extern "C"

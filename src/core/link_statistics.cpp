// GetLinkStatistics: the counters the receive engine keeps per connection, copied into the
// caller's struct as far as its size reaches, so that the struct can grow.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "core/connection.hpp"
#include "core/export.hpp"
#include "varnel.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnel {
namespace {

constexpr std::size_t smallestSize = offsetof(VarnelLinkStatistics, receivesTimedOut) +
                                     sizeof(VarnelLinkStatistics::receivesTimedOut);

// strerror_r comes in two forms: the XSI one fills the buffer, the GNU one may return a
// static text instead.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* errorText(const char* text, const char*) {
    return text ? text : "";
}

void describeOsError(int error, std::span<char> text) {
    text[0] = '\0';
    if (error == 0) return;
#ifdef _WIN32
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(error), 0, text.data(),
                                   static_cast<DWORD>(text.size()), nullptr);
    // The system's text ends in ".\r\n".
    std::size_t length = std::min<std::size_t>(n, text.size() - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    text[length] = '\0';
#else
    char buffer[128] = {};
    const char* message = errorText(strerror_r(error, buffer, sizeof buffer), buffer);
    std::strncpy(text.data(), message, text.size() - 1);
    text[text.size() - 1] = '\0';
#endif
}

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

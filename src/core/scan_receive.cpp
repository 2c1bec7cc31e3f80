#include "core/scan_receive.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/clock.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

constexpr std::size_t atModeReplySize = 6;
constexpr std::uint8_t atModeReplyLen = 0x05;
constexpr std::size_t longestFrame = 256;

// The scan's own accumulation area. When it is full the oldest bytes go: a reply is always
// among the last 256 bytes held, so what is recognised does not change.
struct ScanArea {
    std::array<std::uint8_t, scanAreaSize> bytes{};
    std::size_t total = 0;

    void append(std::span<const std::uint8_t> chunk) {
        if (chunk.size() >= bytes.size()) chunk = chunk.last(bytes.size());
        if (total + chunk.size() > bytes.size()) {
            const std::size_t keep = bytes.size() - chunk.size();
            std::memmove(bytes.data(), bytes.data() + total - keep, keep);
            total = keep;
        }
        std::copy(chunk.begin(), chunk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
        total += chunk.size();
    }

    // The start and length of the reply at the end of the bytes held, if there is one.
    std::optional<std::span<const std::uint8_t>> reply(ScanMode mode) const {
        const std::span<const std::uint8_t> held(bytes.data(), total);
        if (mode == ScanMode::AtModeReply) {
            if (total >= atModeReplySize && held[total - atModeReplySize] == atModeReplyLen) {
                return held.last(atModeReplySize);
            }
            return std::nullopt;
        }
        // The smallest start s whose Len byte reaches exactly the last byte (Len = total - s - 1)
        // and whose Status is 0; a Len byte cannot reach further back than 256 bytes.
        const std::size_t first = total > longestFrame ? total - longestFrame : 0;
        for (std::size_t s = first; s + 3 < total; ++s) {
            if (held[s + 3] == 0x00 && held[s] == total - s - 1) return held.subspan(s);
        }
        return std::nullopt;
    }
};

}  // namespace

int receiveScan(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                ScanMode mode) {
    count = 0;
    // TCP is served like serial: one stream of bytes, read the same way.
    if ((c.transportKind != SerialTransport && c.transportKind != TcpTransport) ||
        !c.transportUsable()) {
        return InvalidHandle;
    }
    ScanArea area;
    bool received = false;
    const std::uint32_t start = clock().ticks();
    c.waitStartTick = start;
    for (;;) {
        const int n = receiveChunk(c, c.collectBuffer);
        if (n < 0) return CommError;
        if (n > 0) {
            received = true;
            area.append(std::span(c.collectBuffer).first(static_cast<std::size_t>(n)));
            if (const auto reply = area.reply(mode); reply && reply->size() <= destination.size()) {
                std::copy(reply->begin(), reply->end(), destination.begin());
                count = static_cast<std::int32_t>(reply->size());
                return ResultOk;
            }
        } else {
            clock().sleep(0);  // a port whose reads return at once must not spin the core
        }
        c.waitNowTick = clock().ticks();
        const std::uint32_t waited = elapsed(start, c.waitNowTick);
        if ((waited > scanFirstByteMs && !received) || waited > scanTotalMs) return CommError;
    }
}

}  // namespace varnel

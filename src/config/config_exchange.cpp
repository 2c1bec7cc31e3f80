#include "config/config_exchange.hpp"

#include <algorithm>

#include "core/crc16.hpp"

namespace varnel {
namespace {

constexpr std::size_t secretLandingBytes = 2048;

ExchangeOptions exchangeOptions(const ConfigRule& rule) {
    // The echo is judged here when a second reCmd is accepted.
    return {.receive = rule.receive,
            .compareEcho = rule.alsoAccepted < 0,
            .keepAwaitingInventory = rule.keepAwaitingInventory};
}

// exchange() folds the outcome into one int, where a Status can equal a library code, so the
// answer itself decides whether it is valid.
ConfigOutcome judge(const ReaderConnection& c, int result, std::uint8_t command,
                    const ConfigRule& rule) {
    const Response response(c);
    // A failed receive leaves rxCount at 0; a bad CRC is what exchange() reported.
    if (response.bytes().size() < 6 || !frameIntact(response.bytes())) return {result, false};
    const bool echoed = response.reCmd() == command ||
                        (rule.alsoAccepted >= 0 && response.reCmd() == rule.alsoAccepted);
    if (!echoed) return {ResponseMismatch, false};
    if (rule.subCommand >= 0 && response.data(0) != rule.subCommand)
        return {ResponseMismatch, false};
    return {response.status(), true};
}

}  // namespace

void forgetFrames(ReaderConnection& c) {
    std::fill(c.txFrame.begin(), c.txFrame.end(), 0);
    // The answer, and the chunk it was read through (one serial or TCP read at most).
    std::fill_n(c.rxFrame.begin(), std::clamp<std::int32_t>(c.rxCount, 0, workBufferSize), 0);
    std::fill_n(c.collectBuffer.begin(), secretLandingBytes, 0);
    c.rxCount = 0;
}

ConfigOutcome configTransfer(ReaderConnection& c, Request& request, const ConfigRule& rule) {
    // Checked here so that a stale answer in rxFrame is never judged.
    if (!request.fits()) return {ParameterError, false};
    const SecretAnswer passwords(c, rule.secret);
    const int result = exchange(c, request, exchangeOptions(rule));
    return judge(c, result, request.command(), rule);
}

ConfigOutcome configTransfer(ReaderConnection& c, std::span<const std::uint8_t> frame,
                             std::uint8_t command, const ConfigRule& rule) {
    const int result = exchangeFrame(c, frame, command, exchangeOptions(rule));
    return judge(c, result, command, rule);
}

}  // namespace varnel

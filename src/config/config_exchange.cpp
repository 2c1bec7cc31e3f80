#include "config/config_exchange.hpp"

#include <algorithm>

namespace varnel {
namespace {

ExchangeOptions exchangeOptions(const ConfigRule& rule) {
    return {.receive = rule.receive,
            .alsoEcho = rule.alsoAccepted,
            .keepAwaitingInventory = rule.keepAwaitingInventory};
}

// The exchange judged CRC and echo; what is the family's own is the sub-command echo.
ConfigOutcome judge(const ReaderConnection& c, Outcome outcome, const ConfigRule& rule) {
    if (!outcome.answered()) return {outcome.result(), false};
    if (rule.subCommand >= 0 && Response(c).data(0) != rule.subCommand)
        return {ResponseMismatch, false};
    return {outcome.result(), true};
}

}  // namespace

void forgetFrames(ReaderConnection& c) {
    std::fill(c.txFrame.begin(), c.txFrame.end(), 0);
    // The answer; the engine wiped what of it passed through its window (answerHoldsSecrets).
    std::fill_n(c.rxFrame.begin(), std::clamp<std::int32_t>(c.rxCount, 0, workBufferSize), 0);
    c.rxCount = 0;
}

ConfigOutcome configTransfer(ReaderConnection& c, Request& request, const ConfigRule& rule) {
    // Checked here so that a stale answer in rxFrame is never judged.
    if (!request.fits()) return {ParameterError, false};
    const SecretAnswer passwords(c, rule.secret);
    return judge(c, exchange(c, request, exchangeOptions(rule)), rule);
}

ConfigOutcome configTransfer(ReaderConnection& c, std::span<const std::uint8_t> frame,
                             std::uint8_t command, const ConfigRule& rule) {
    const SecretAnswer passwords(c, rule.secret);
    return judge(c, exchangeFrame(c, frame, command, exchangeOptions(rule)), rule);
}

}  // namespace varnel

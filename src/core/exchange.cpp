#include "core/exchange.hpp"

#include <algorithm>

#include "core/command_table.hpp"
#include "core/receive_engine.hpp"
#include "core/transport/operations.hpp"

namespace varnel {
namespace {

int receiveOne(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
               const ReceiveTiming& timing, const FrameRule& rule) {
    count = 0;
    AnswerFrame consumer(destination, count);
    const ReceiveEnd end = receiveFrames(c, timing, rule, consumer);
    return end == ReceiveEnd::Done ? ResultOk : receiveFailure(end);
}

}  // namespace

std::uint8_t expectedResponseLength(std::uint8_t commandCode) {
    const CommandInfo* command = findCommand(commandCode);
    return command && command->answer == Answer::Matched ? command->answerLength : 0;
}

int receiveResponse(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                    std::uint8_t command, int alsoEcho, bool anyEcho) {
    count = 0;
    if (destination.empty()) return InvalidHandle;
    return receiveOne(
        c, destination, count, singleAnswerTiming(c),
        {.command = command, .anyEcho = anyEcho, .singleAnswer = true, .alsoEcho = alsoEcho});
}

int receiveMatched(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                   std::uint8_t commandCode) {
    count = 0;
    const std::uint8_t expected = expectedResponseLength(commandCode);
    if (!c.transportUsable()) return InvalidHandle;
    if (expected == 0 || destination.size() < static_cast<std::size_t>(expected) + 1) return CommError;
    return receiveOne(c, destination, count, matchedAnswerTiming(c),
                      {.command = commandCode, .length = expected});
}

Outcome exchange(ReaderConnection& c, Request& request, ExchangeOptions options) {
    if (!request.fits()) return Outcome::failure(ParameterError);
    return exchangeFrame(c, request.finish(), request.command(), options);
}

Outcome exchangeFrame(ReaderConnection& c, std::span<const std::uint8_t> frame,
                      std::uint8_t command, ExchangeOptions options) {
    if (!options.keepAwaitingInventory) {
        c.awaitingInventory.store(options.awaitingInventory ? 1 : 0, std::memory_order_relaxed);
    }
    sendFrame(c, frame);
    const bool matched = options.receive == Receive::Matched ||
                         (options.receive == Receive::Auto && expectedResponseLength(command) != 0);
    const int received = options.receiver ? options.receiver(c, options.receiverContext)
                         : matched        ? receiveMatched(c, c.rxFrame, c.rxCount, command)
                                          : receiveResponse(c, c.rxFrame, c.rxCount, command,
                                                            options.alsoEcho, !options.compareEcho);
    if (!options.keepAwaitingInventory) c.awaitingInventory.store(0, std::memory_order_relaxed);
    if (received != ResultOk) {
        c.rxCount = 0;
        return Outcome::failure(received);
    }
    // Every receive hands over an intact frame; what is left to judge is its echo.
    const Response response(c);
    const bool echoed = response.reCmd() == command ||
                        (options.alsoEcho >= 0 && response.reCmd() == options.alsoEcho);
    if (options.compareEcho && !echoed) return Outcome::failure(ResponseMismatch);
    return Outcome::answer(response.status());
}

}  // namespace varnel

// The exchange of one command for one response: the two single-frame receives, the mapping of a
// received frame to an export's result, and the standard sequence that every worker runs.
#pragma once

#include <cstdint>
#include <span>

#include "core/connection.hpp"
#include "core/frame.hpp"

namespace varnel {

// Waits for one ResponseFrame taken from the first received byte on; ResultOk, CommError or
// InvalidHandle. `count` holds the received length on success, else 0.
int receiveResponse(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count);

// Waits for the response of `commandCode` (see expectedResponseLength), skipping stray frames
// and bytes; leaves exactly that frame at the start of `destination`.
int receiveMatched(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                   std::uint8_t commandCode);

// The Len that receiveMatched expects for a command, or 0 for a command it does not serve.
std::uint8_t expectedResponseLength(std::uint8_t commandCode);

// Receive failure, else CrcError, else ResponseMismatch (when `command` is compared), else Status.
int checkResponse(ReaderConnection& c, int receiveResult, std::uint8_t command, bool compareEcho = true);

enum class Receive { Auto, Single, Matched };

struct ExchangeOptions {
    Receive receive = Receive::Auto;   // Auto: matched for the commands it serves
    bool compareEcho = true;           // reCmd must equal Cmd
    bool awaitingInventory = false;    // inventory-type commands keep the flag set while waiting
    bool keepAwaitingInventory = false;  // leave the flag as it is (firmware, Wiegand, filters)
    // A receive of the command's own into rxFrame/rxCount, in place of the two above.
    int (*receiver)(ReaderConnection& c, void* context) = nullptr;
    void* receiverContext = nullptr;
};

// Sends the built request and maps the answer: ParameterError (nothing sent) when the request
// did not fit, a receive failure, CrcError, ResponseMismatch or the reader's Status. The
// answer stays in rxFrame/rxCount for the worker to copy from (Response).
int exchange(ReaderConnection& c, Request& request, ExchangeOptions options = {});
// The same for bytes that Request did not build, sent as they are (the lone self-test byte).
int exchangeFrame(ReaderConnection& c, std::span<const std::uint8_t> frame, std::uint8_t command,
                  ExchangeOptions options = {});

// Pauses of the receives, named for what they pace.
inline constexpr std::uint32_t emptyReadPauseMs = 10;
inline constexpr std::uint32_t passPauseMs = 1;
inline constexpr std::size_t clearedBeforeSend = 5000;

}  // namespace varnel

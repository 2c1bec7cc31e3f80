// The exchange of one command for one response: the two single-frame receives on the engine,
// the typed outcome of an exchange, and the standard sequence that every worker runs.
#pragma once

#include <cstdint>
#include <span>

#include "core/connection.hpp"
#include "core/frame.hpp"

namespace varnel {

// What an exchange came to: a failure of the library (its result code), or an answer that
// passed its CRC and echo checks, with the reader's Status. Kept typed up to the C boundary,
// so a Status that equals a library code is never taken for one.
class Outcome {
  public:
    static constexpr Outcome failure(int code) { return Outcome(code, false); }
    static constexpr Outcome answer(std::uint8_t status) { return Outcome(status, true); }

    // The answer passed its checks; only then may outputs be written.
    constexpr bool answered() const { return answered_; }
    // Answered with Status 0.
    constexpr bool succeeded() const { return answered_ && value_ == 0; }
    constexpr std::uint8_t status() const {
        return answered_ ? static_cast<std::uint8_t>(value_) : 0;
    }
    // The export's result: the Status, or the library's code.
    constexpr int result() const { return value_; }

  private:
    constexpr Outcome(int value, bool answered) : value_(value), answered_(answered) {}
    int value_;
    bool answered_;
};

// Waits for one answer to `command`: the first intact frame of the stream that echoes it
// (`alsoEcho` too, when not negative; any echo at all with `anyEcho`), noise and frames of other
// commands before it skipped. ResultOk with the frame at the start of `destination` and its
// length in `count`; CommError (time-out, lost link), CrcError (the answer arrived damaged and
// nothing followed), ResponseMismatch (a frame of another command and nothing after it) or
// InvalidHandle (no usable transport). `count` is 0 unless ResultOk.
int receiveResponse(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                    std::uint8_t command, int alsoEcho = -1, bool anyEcho = false);

// Waits for the answer of `commandCode` (see expectedResponseLength), dropping frames of other
// commands whole and stray bytes one by one; leaves exactly that frame in `destination`.
int receiveMatched(ReaderConnection& c, std::span<std::uint8_t> destination, std::int32_t& count,
                   std::uint8_t commandCode);

// The Len that receiveMatched expects for a command, or 0 for a command it does not serve.
std::uint8_t expectedResponseLength(std::uint8_t commandCode);

enum class Receive { Auto, Single, Matched };

struct ExchangeOptions {
    Receive receive = Receive::Auto;     // Auto: matched for the commands it serves
    bool compareEcho = true;             // reCmd must equal Cmd
    int alsoEcho = -1;                   // a second reCmd accepted (the self-test)
    bool awaitingInventory = false;      // inventory-type commands keep the flag set while waiting
    bool keepAwaitingInventory = false;  // leave the flag as it is (firmware, Wiegand, filters)
    // A receive of the command's own into rxFrame/rxCount, in place of the two above: ResultOk
    // with an intact frame there, or a library result.
    int (*receiver)(ReaderConnection& c, void* context) = nullptr;
    void* receiverContext = nullptr;
};

// Sends the built request and judges the answer: ParameterError (nothing sent) when the request
// did not fit, a receive failure, ResponseMismatch, or the answer with its Status. The answer
// stays in rxFrame/rxCount for the worker to copy from (Response).
Outcome exchange(ReaderConnection& c, Request& request, ExchangeOptions options = {});
// The same for bytes that Request did not build, sent as they are (the lone self-test byte).
Outcome exchangeFrame(ReaderConnection& c, std::span<const std::uint8_t> frame,
                      std::uint8_t command, ExchangeOptions options = {});

}  // namespace varnel

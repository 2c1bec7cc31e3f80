// The configuration exchange that every reader-configuration export runs: one request, one
// answer, and the two rules of the family: when the answering address is written back (address
// out) and when the outputs are written (on success, or after any valid response).
//
// An export states its command code, its data bytes in wire order, its rule and its outputs:
//
//     return configure(handle, address, 0x7A, {.address = Ok}, noData,
//                      [&](const Response& r) { put(power, r.data(0)); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>

#include "core/exchange.hpp"
#include "core/export.hpp"
#include "core/frame.hpp"

namespace varnel {

// When *address receives the Adr of the answer: after any valid response, on Status 0, never.
enum class AddressOut { Any, Ok, No };
// When the outputs are written.
enum class Written { OnSuccess, AfterAnyValidResponse };

struct ConfigRule {
    AddressOut address = AddressOut::No;
    Written outputs = Written::OnSuccess;
    Receive receive = Receive::Single;  // matched only where an export says so
    bool keepAwaitingInventory = false;
    int subCommand = -1;    // d0 of the answer must repeat it (0xE6 trigger linkage)
    int alsoAccepted = -1;  // a second reCmd accepted besides Cmd (self-test)
    bool secret = false;    // the frames carry a password: wiped once the outputs are copied,
                            // and the answer's data is traced masked
};

// A valid response passed the CRC, echo and sub-command checks; `result` is then its Status,
// otherwise the library's result. Kept apart because a Status can equal a library code.
struct ConfigOutcome {
    int result;
    bool valid;
};

// Sends the request (ParameterError, nothing sent, when it did not fit) and judges the answer.
ConfigOutcome configTransfer(ReaderConnection& c, Request& request, const ConfigRule& rule);
// The same for bytes that are not a CommandFrame; `command` is the echo expected.
ConfigOutcome configTransfer(ReaderConnection& c, std::span<const std::uint8_t> frame,
                             std::uint8_t command, const ConfigRule& rule);

// Clears what a secret-bearing exchange left in the connection's buffers.
void forgetFrames(ReaderConnection& c);

inline constexpr auto noData = [](Request&) {};
inline constexpr auto noOutputs = [](const Response&) {};

// Applies the rule to an outcome. `outputs(response)` may return an int, which then replaces
// the result (an answer whose form decides the result).
template <typename Outputs>
int applyOutputs(ReaderConnection& c, ConfigOutcome outcome, unsigned char* address,
                 const ConfigRule& rule, Outputs&& outputs) {
    if (!outcome.valid) return outcome.result;
    const Response response(c);
    const bool success = outcome.result == ResultOk;
    if (rule.address == AddressOut::Any || (rule.address == AddressOut::Ok && success)) {
        response.writeAddress(address);
    }
    if (!success && rule.outputs == Written::OnSuccess) return outcome.result;
    if constexpr (std::is_same_v<std::invoke_result_t<Outputs&, const Response&>, int>) {
        return outputs(response);
    } else {
        outputs(response);
        return outcome.result;
    }
}

template <typename Outputs = decltype((noOutputs))>
int configExchange(ReaderConnection& c, Request& request, unsigned char* address,
                   const ConfigRule& rule, Outputs&& outputs = noOutputs) {
    const int result = applyOutputs(c, configTransfer(c, request, rule), address, rule, outputs);
    if (rule.secret) forgetFrames(c);
    return result;
}

// A whole export: handle check, request, exchange, rule and outputs.
template <typename Fields, typename Outputs = decltype((noOutputs))>
int configure(int handle, unsigned char* address, std::uint8_t command, const ConfigRule& rule,
              Fields&& fields, Outputs&& outputs = noOutputs) {
    return withConnection(handle, [&](ReaderConnection& c) {
        Request request(c, address, command);
        fields(request);
        return configExchange(c, request, address, rule, outputs);
    });
}

// Output helpers: an export refuses a null output before sending (Request::outputs in its
// fields); the helpers still skip one. A short answer gives zeros for the bytes it lacks
// (Response::data), so nothing is read outside the frame.
inline void put(unsigned char* output, std::uint8_t value) {
    if (output) *output = value;
}
// output[0 .. count-1] <- d(first) .. d(first + count - 1).
inline void putData(unsigned char* output, const Response& r, std::size_t first,
                    std::size_t count) {
    if (!output) return;
    for (std::size_t i = 0; i < count; ++i) output[i] = r.data(first + i);
}
// One byte each: *outputs[i] <- d(first + i).
inline void spread(const Response& r, std::size_t first,
                   std::initializer_list<unsigned char*> outputs) {
    for (unsigned char* output : outputs) put(output, r.data(first++));
}

// A block whose length the caller gives as an int: a negative length, or one past a frame, is
// refused (nothing is sent) without forming a range over the caller's memory.
inline Request& countedBytes(Request& request, const unsigned char* values, int count) {
    if (count < 0 || static_cast<std::size_t>(count) > maxCommandData)
        return request.bytes(nullptr, 1);
    return request.bytes(values, static_cast<std::size_t>(count));
}

}  // namespace varnel

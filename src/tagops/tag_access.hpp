// The tag-access sequence that every command acting on one tag runs: the TagTarget (EPC mode
// or mask mode), the exchange, the reader's Status and the family's `errorCode` convention.
// An export states only its command, its fields in wire order and its success outputs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/connection.hpp"
#include "core/export.hpp"
#include "core/frame.hpp"

namespace varnel::tagops {

inline constexpr std::uint8_t maskModeWordCount = 0xFF;
inline constexpr std::uint8_t tagErrorStatus = 0xFC;
inline constexpr std::size_t passwordLength = 4;

// The TagMask quartet: bank, 2-byte bit address, length in bits, the mask bits.
struct TagMask {
    std::uint8_t mem = 0;
    const unsigned char* adr = nullptr;
    std::uint8_t len = 0;
    const unsigned char* data = nullptr;
};

// The tag a command names: `epcWordCount` EPC words of `epc`, or 255 and the mask.
struct TagTarget {
    const unsigned char* epc = nullptr;
    std::uint8_t epcWordCount = 0;
    TagMask mask{};
};

// Which `epcWordCount` values a family accepts: EPC mode up to `epcLimit` words and, where the
// family has one, mask mode.
struct TargetRule {
    std::uint8_t epcLimit;
    bool maskMode;

    constexpr bool masked(std::uint8_t epcWordCount) const {
        return maskMode && epcWordCount == maskModeWordCount;
    }
    constexpr bool accepts(std::uint8_t epcWordCount) const {
        return epcWordCount <= epcLimit || masked(epcWordCount);
    }
};

inline constexpr TargetRule gen2Target{31, true};
inline constexpr TargetRule gbjbTarget{15, true};
inline constexpr TargetRule fdTarget{14, true};
inline constexpr TargetRule sensorTarget{15, true};
inline constexpr TargetRule identifyTarget{15, false};
inline constexpr TargetRule temperatureTarget{14, false};
// No limit of its own: the 256-byte frame bounds it (125 words).
inline constexpr TargetRule unboundedEpcTarget{255, false};
// Commands without a TagTarget.
inline constexpr TargetRule noTarget{0, false};

// How the family reports the tag's result in *errorCode.
enum class ErrorRule {
    TagError,      // -1 on success, the tag's code (first data byte) on Status 0xFC
    TagErrorOnly,  // the tag's code on Status 0xFC, nothing on success
    Fd,            // 0 after any matching answer
    FdFirstByte,   // 0 after any matching answer, the first data byte on success
    Bx,            // 0 on success, the byte after Status for any other Status
    None,          // the command has no errorCode
};

// When the answering reader's Adr is written back to *address.
enum class AddressOut {
    Never,
    OnSuccess,  // Status 0
    OnAnswer,   // any answer with the right CRC and echo, whatever its Status
};

struct TagCommand {
    std::uint8_t code;
    TargetRule target;
    ErrorRule errors;
    AddressOut address;
    bool awaitingInventory = false;  // set while the answer is awaited (else cleared)
    // Bank 0 holds the kill and access passwords (Gen2): its words are secrets both ways.
    bool reservedBankHoldsPasswords = false;
};

inline constexpr unsigned char reservedBank = 0;

// A caller's multi-byte field of a fixed width (a word pointer of one or two bytes).
struct FieldBytes {
    const unsigned char* bytes;
    std::size_t count;
};

// The request builder of a tag command: the fields in wire order, with target() where the
// TagTarget stands. In mask mode the TagMask is appended after the last field.
class TagRequest {
  public:
    TagRequest(Request& request, const TagTarget& target, bool masked)
        : request_(request), target_(target), masked_(masked) {}

    TagRequest& u8(std::uint8_t value) {
        request_.u8(value);
        return *this;
    }
    TagRequest& bytes(const unsigned char* values, std::size_t count) {
        request_.bytes(values, count);
        return *this;
    }
    TagRequest& bytes(FieldBytes field) { return bytes(field.bytes, field.count); }
    TagRequest& bytesIf(bool present, const unsigned char* values, std::size_t count) {
        request_.bytesIf(present, values, count);
        return *this;
    }
    // A password or key: sent as given, never shown by the trace.
    TagRequest& secret(const unsigned char* values, std::size_t count) {
        request_.secret(values, count);
        return *this;
    }
    TagRequest& password(const unsigned char* password) { return secret(password, passwordLength); }
    // The caller's outputs that a success fills: a null one makes the request unfit.
    template <typename... Outputs>
    TagRequest& outputs(const Outputs*... pointers) {
        request_.outputs(pointers...);
        return *this;
    }
    // The target byte and the EPC words, or 0xFF alone in mask mode.
    TagRequest& target() {
        if (masked_) return u8(maskModeWordCount);
        return u8(target_.epcWordCount).bytes(target_.epc, 2u * target_.epcWordCount);
    }

  private:
    Request& request_;
    const TagTarget& target_;
    bool masked_;
};

// The answer of a tag command on Status 0, as its outputs read it. A fixed field is written
// whole or not at all: field() reports false when the answer is too short to hold it.
class Reply : public Response {
  public:
    using Response::Response;

    bool holds(std::size_t count) const { return dataLength() >= count; }

    // `width` data bytes from `offset` into `destination` (null: not wanted).
    template <typename T>
    bool field(std::size_t offset, T* destination, std::size_t width = sizeof(T)) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!holds(offset + width)) return false;
        if (destination) std::memcpy(destination, data().data() + offset, width);
        return true;
    }
    // Up to `count` data bytes from `offset`, as many as the answer holds.
    bool upTo(std::size_t offset, unsigned char* destination, std::size_t count) const {
        if (destination && offset < dataLength()) {
            const std::size_t n = std::min(count, dataLength() - offset);
            std::memcpy(destination, data().data() + offset, n);
        }
        return true;
    }
    // Every data byte of the answer.
    bool all(unsigned char* destination) const { return upTo(0, destination, dataLength()); }
};

// A non-owning reference to a callable, so the shared sequence is compiled once without
// allocating for the exports' lambdas.
template <typename Signature>
class FunctionRef;
template <typename Result, typename... Arguments>
class FunctionRef<Result(Arguments...)> {
  public:
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>>>
    FunctionRef(F&& callable)  // NOLINT: implicit on purpose
        : object_(const_cast<void*>(static_cast<const void*>(&callable))),
          call_([](void* object, Arguments... arguments) -> Result {
              return (*static_cast<std::remove_reference_t<F>*>(object))(
                  std::forward<Arguments>(arguments)...);
          }) {}
    Result operator()(Arguments... arguments) const {
        return call_(object_, std::forward<Arguments>(arguments)...);
    }

  private:
    void* object_;
    Result (*call_)(void*, Arguments...);
};

using BuildFields = FunctionRef<void(TagRequest&)>;
// Writes the success outputs; false, having written nothing, when the answer lacks them.
using WriteOutputs = FunctionRef<bool(const Reply&)>;

// Builds the request in txFrame; false (ParameterError) when the target is refused or the
// fields did not fit the frame.
bool buildTagRequest(Request& request, const TagCommand& command, const TagTarget& target,
                     BuildFields build);

// Clears txFrame, so a password sent with the request does not outlive the call.
void forgetRequest(ReaderConnection& c);

// The whole sequence on a connection: target check, build, exchange, and the outputs: on a
// refused request ParameterError and nothing sent; on a receive, CRC or echo failure that
// result and nothing written; otherwise the Status, with *address and *errorCode as the
// command's rules say and the success outputs on Status 0 (ResponseMismatch, nothing written,
// when a Status-0 answer is too short for them).
int runTagAccess(ReaderConnection& c, const TagCommand& command, unsigned char* address,
                 const TagTarget& target, int* errorCode, BuildFields build, WriteOutputs outputs);

inline constexpr auto noOutputs = [](const Reply&) { return true; };

template <typename Build, typename Outputs>
int tagAccess(int handle, const TagCommand& command, unsigned char* address,
              const TagTarget& target, int* errorCode, Build&& build, Outputs&& outputs) {
    return withConnection(handle, [&](ReaderConnection& c) {
        return runTagAccess(c, command, address, target, errorCode, build, outputs);
    });
}

template <typename Build>
int tagAccess(int handle, const TagCommand& command, unsigned char* address,
              const TagTarget& target, int* errorCode, Build&& build) {
    return tagAccess(handle, command, address, target, errorCode, std::forward<Build>(build),
                     noOutputs);
}

// Word reads and writes share one layout across Gen2 and GB/JB:
//   read:  T, memBank, wordPtr, wordCount, password                 (also Gen2 block erase)
//   write: wordCount, T, memBank, wordPtr, writeData (2W), password
// A read's `data` is required; the block erase has none (nullopt).
int readWords(int handle, const TagCommand& command, unsigned char* address,
              const TagTarget& target, unsigned char memBank, FieldBytes wordPtr,
              unsigned char wordCount, unsigned char* password, std::optional<unsigned char*> data,
              int* errorCode);
int writeWords(int handle, const TagCommand& command, unsigned char* address,
               const TagTarget& target, unsigned char wordCount, unsigned char memBank,
               FieldBytes wordPtr, unsigned char* writeData, unsigned char* password,
               int* errorCode);

}  // namespace varnel::tagops

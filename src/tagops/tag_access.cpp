/*
 * Runs the sequence shared by the tag commands: check the target, build the frame, exchange it,
 * then write the caller's outputs. runTagAccess drives it, calling the export's build step through
 * buildTagRequest and its output step only on Status 0. The request and the answer both live in
 * the connection, so the steps must stay in this order. The word read and write helpers add the
 * common field layout and treat bank 0 as secret where the command says so.
 */
#include "tagops/tag_access.hpp"

#include <algorithm>

#include "core/exchange.hpp"

namespace varnel::tagops {
namespace {

void writeErrorCode(ErrorRule rule, const Reply& reply, int* errorCode) {
    if (errorCode == nullptr) return;
    const bool success = reply.status() == ResultOk;
    // A code the answer does not carry is not invented.
    const bool carriesCode = reply.holds(1);
    switch (rule) {
        case ErrorRule::TagError:
            // Any other Status falls through to the next case, which acts on 0xFC alone. A
            // different failure therefore leaves *errorCode as the caller had it.
            if (success) {
                *errorCode = -1;
                break;
            }
            [[fallthrough]];
        case ErrorRule::TagErrorOnly:
            if (reply.status() == tagErrorStatus && carriesCode) *errorCode = reply.data(0);
            break;
        case ErrorRule::Fd:
            *errorCode = 0;
            break;
        case ErrorRule::FdFirstByte:
            *errorCode = success && carriesCode ? reply.data(0) : 0;
            break;
        case ErrorRule::Bx:
            if (success) {
                *errorCode = 0;
            } else if (carriesCode) {
                *errorCode = reply.data(0);
            }
            break;
        case ErrorRule::None:
            break;
    }
}

}  // namespace

bool buildTagRequest(Request& request, const TagCommand& command, const TagTarget& target,
                     BuildFields build) {
    // Must come before build(), because target() would otherwise send a refused count and read
    // that many words from epc.
    if (!command.target.accepts(target.epcWordCount)) return false;
    const bool masked = command.target.masked(target.epcWordCount);
    TagRequest fields(request, target, masked);
    build(fields);
    if (masked) request.mask(target.mask.mem, target.mask.adr, target.mask.len, target.mask.data);
    return request.fits();
}

void forgetRequest(ReaderConnection& c) {
    std::fill(c.txFrame.begin(), c.txFrame.end(), std::uint8_t{0});
}

int runTagAccess(ReaderConnection& c, const TagCommand& command, unsigned char* address,
                 const TagTarget& target, int* errorCode, BuildFields build, WriteOutputs outputs) {
    Request request(c, address, command.code);
    // Registered before the export's own fields, so a null errorCode refuses the request for each
    // command that reports one.
    if (command.errors != ErrorRule::None) request.outputs(errorCode);
    const bool built = buildTagRequest(request, command, target, build);
    const ExchangeOptions options{.receive = Receive::Single,
                                  .awaitingInventory = command.awaitingInventory};
    const Outcome outcome =
        built ? exchange(c, request, options) : Outcome::failure(ParameterError);
    // Placed after the exchange has used the frame and before the first return, so the password is
    // cleared on refused, failed and answered requests alike.
    forgetRequest(c);
    // Only an answer that passed its CRC and echo has a Status that may write anything.
    const int status = outcome.result();
    if (!outcome.answered()) return status;

    const Reply reply(c);
    // Comes before the address and error code are written, so an answer too short for its outputs
    // changes neither.
    if (status == ResultOk && !outputs(reply)) return ResponseMismatch;
    if (command.address == AddressOut::OnAnswer ||
        (command.address == AddressOut::OnSuccess && status == ResultOk)) {
        reply.writeAddress(address);
    }
    writeErrorCode(command.errors, reply, errorCode);
    return status;
}

int readWords(int handle, const TagCommand& command, unsigned char* address,
              const TagTarget& target, unsigned char memBank, FieldBytes wordPtr,
              unsigned char wordCount, unsigned char* password, unsigned char* data,
              int* errorCode) {
    return withConnection(handle, [&](ReaderConnection& c) {
        // A named local, so it lives until runTagAccess has returned; an unnamed temporary would
        // end before the exchange began.
        const SecretAnswer passwords(c,
                                     command.reservedBankHoldsPasswords && memBank == reservedBank);
        return runTagAccess(
            c, command, address, target, errorCode,
            [&](TagRequest& r) {
                r.target().u8(memBank).bytes(wordPtr).u8(wordCount).password(password);
            },
            [&](const Reply& reply) { return reply.all(data); });
    });
}

int writeWords(int handle, const TagCommand& command, unsigned char* address,
               const TagTarget& target, unsigned char wordCount, unsigned char memBank,
               FieldBytes wordPtr, unsigned char* writeData, unsigned char* password,
               int* errorCode) {
    const bool passwords = command.reservedBankHoldsPasswords && memBank == reservedBank;
    return tagAccess(handle, command, address, target, errorCode, [&](TagRequest& r) {
        // Unlike a read, a write puts wordCount before the target. The data length is twice that
        // count, so 3 words take 6 bytes from writeData.
        r.u8(wordCount).target().u8(memBank).bytes(wordPtr);
        if (passwords) {
            r.secret(writeData, 2u * wordCount);
        } else {
            r.bytes(writeData, 2u * wordCount);
        }
        r.password(password);
    });
}

}  // namespace varnel::tagops

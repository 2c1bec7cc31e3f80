// ISO 18000-6B operations: the tag is named by its 8-byte UID; addresses and lengths count
// bytes. The memory address byte precedes the UID on the wire.
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

// OnAnswer updates *address for a nonzero Status too, so the caller can tell which reader refused.
// The lock check does so only on Status 0. noTarget fits because the UID is sent as an ordinary
// field and not through target().
constexpr TagCommand readCommand{0x52, noTarget, ErrorRule::TagError, OnAnswer};
constexpr TagCommand writeCommand{0x53, noTarget, ErrorRule::TagError, OnAnswer};
constexpr TagCommand checkLockCommand{0x54, noTarget, ErrorRule::TagError, OnSuccess};
constexpr TagCommand lockCommand{0x55, noTarget, ErrorRule::TagError, OnAnswer};

// The exports take no UID length, so each uid buffer must hold this many bytes.
constexpr std::size_t uidLength = 8;

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

VARNEL_API int ReadData_6B(unsigned char* address, unsigned char* uid, unsigned char startAddr,
                           unsigned char byteCount, unsigned char* data, int* errorCode,
                           int handle) {
    // A reply shorter than byteCount gives what it holds (none: nothing is copied).
    return tagAccess(
        handle, readCommand, address, {}, errorCode,
        [&](TagRequest& r) { r.u8(startAddr).bytes(uid, uidLength).u8(byteCount).outputs(data); },
        [&](const Reply& reply) { return reply.upTo(0, data, byteCount); });
}

// The data length has no byte of its own on the wire: a writeLen of 4 gives 1 + 8 + 4 = 13 field
// bytes.
VARNEL_API int WriteData_6B(unsigned char* address, unsigned char* uid, unsigned char startAddr,
                            unsigned char* writeData, unsigned char writeLen,
                            unsigned char* writtenLen, int* errorCode, int handle) {
    // *writtenLen repeats the requested length on Status 0 and is not a count reported by the
    // reader. On any other result it keeps its old value.
    return tagAccess(
        handle, writeCommand, address, {}, errorCode,
        [&](TagRequest& r) {
            r.u8(startAddr).bytes(uid, uidLength).bytes(writeData, writeLen).outputs(writtenLen);
        },
        [&](const Reply&) {
            *writtenLen = writeLen;
            return true;
        });
}

VARNEL_API int Lock_6B(unsigned char* address, unsigned char* uid, unsigned char lockAddr,
                       int* errorCode, int handle) {
    // With no output step, any Status-0 answer is accepted whatever data it carries.
    return tagAccess(handle, lockCommand, address, {}, errorCode,
                     [&](TagRequest& r) { r.u8(lockAddr).bytes(uid, uidLength); });
}

VARNEL_API int CheckLock_6B(unsigned char* address, unsigned char* uid, unsigned char lockAddr,
                            unsigned char* lockState, int* errorCode, int handle) {
    // lockState needs one data byte; a Status-0 answer without it gives ResponseMismatch and
    // leaves *address and *errorCode unchanged.
    return tagAccess(
        handle, checkLockCommand, address, {}, errorCode,
        [&](TagRequest& r) { r.u8(lockAddr).bytes(uid, uidLength).outputs(lockState); },
        [&](const Reply& reply) { return reply.field(0, lockState); });
}

}  // extern "C"

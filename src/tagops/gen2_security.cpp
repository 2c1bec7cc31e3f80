// Gen2 security: kill, lock, privacy, EAS, the version-2 air commands and the QT control byte.
#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

// Never leaves *address as the caller set it, even on Status 0, while the OnSuccess entries of
// this table overwrite it with the answering reader's Adr. gen2Target takes 0 to 31 EPC words, or
// 255 for mask mode, so a count from 32 to 254 ends in ParameterError with nothing sent.
constexpr TagCommand killTagCommand{0x05, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand lockCommand{0x06, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand setPrivacyByEpcCommand{0x08, gen2Target, ErrorRule::TagError, Never};
// noTarget accepts a word count of 0 alone, which is what the empty {} target of its exports
// holds. Their build steps must not call target(), since that would put a count byte of 0 on the
// wire.
constexpr TagCommand setPrivacyWithoutEpcCommand{0x09, noTarget, ErrorRule::TagError, Never};
constexpr TagCommand resetPrivacyCommand{0x0A, noTarget, ErrorRule::TagError, Never};
constexpr TagCommand checkPrivacyCommand{0x0B, noTarget, ErrorRule::TagError, Never};
constexpr TagCommand easConfigureCommand{0x0C, gen2Target, ErrorRule::TagError, OnSuccess};
constexpr TagCommand easAlarmCommand{0x0D, noTarget, ErrorRule::TagError, OnSuccess};
constexpr TagCommand blockLockCommand{0x0E, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand getQtCommand{0x11, gen2Target, ErrorRule::TagError, OnSuccess};
constexpr TagCommand setQtCommand{0x12, gen2Target, ErrorRule::TagError, OnSuccess};
constexpr TagCommand untraceableCommand{0x1F, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand authenticateCommand{0xE4, gen2Target, ErrorRule::TagError, Never};
constexpr TagCommand protectedModeCommand{0xE9, gen2Target, ErrorRule::TagError, Never};

// Authenticate_G2 takes no length for its message, so exactly this many bytes are read from the
// caller's buffer whenever the request is built.
constexpr std::size_t messageLength = 6;

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

// With epcWordCount 6 the fields are the byte 6, 12 EPC bytes and the 4 password bytes. With 255
// they are 0xFF and the password, and buildTagRequest puts the mask after them. There is no output
// step, so the result shows only in the return value and *errorCode.
VARNEL_API int KillTag_G2(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                          unsigned char* killPassword, unsigned char maskMem,
                          unsigned char* maskAdr, unsigned char maskLen, unsigned char* maskData,
                          int* errorCode, int handle) {
    // The build step captures the parameters by reference and is itself passed on by reference.
    // This works because the sequence has finished when tagAccess returns; a step kept for later
    // would read parameters that no longer exist.
    return tagAccess(handle, killTagCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(killPassword); });
}

// lockSelect and lockAction go out as given, without a range check here, so a bad pair is left for
// the reader or the tag to refuse.
VARNEL_API int Lock_G2(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                       unsigned char lockSelect, unsigned char lockAction, unsigned char* password,
                       unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                       unsigned char* maskData, int* errorCode, int handle) {
    // Both lock bytes stand before the password, whereas BlockLock_G2 puts its byte after it. A
    // swapped order has the same length, so the fit check would not notice it.
    return tagAccess(
        handle, lockCommand, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
        errorCode,
        [&](TagRequest& r) { r.target().u8(lockSelect).u8(lockAction).password(password); });
}

// The fields have the same layout as those of KillTag_G2. Only the command code, 0x08 against
// 0x05, tells the two requests apart, so the table entry passed here matters as much as the
// fields.
VARNEL_API int SetPrivacyByEPC_G2(unsigned char* address, unsigned char* epc,
                                  unsigned char epcWordCount, unsigned char* password,
                                  unsigned char maskMem, unsigned char* maskAdr,
                                  unsigned char maskLen, unsigned char* maskData, int* errorCode,
                                  int handle) {
    return tagAccess(handle, setPrivacyByEpcCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password); });
}

// The request names no tag: its only field is the 4-byte password, and there is no EPC or mask to
// narrow the choice.
VARNEL_API int SetPrivacyWithoutEPC_G2(unsigned char* address, unsigned char* password,
                                       int* errorCode, int handle) {
    return tagAccess(handle, setPrivacyWithoutEpcCommand, address, {}, errorCode,
                     [&](TagRequest& r) { r.password(password); });
}

// Sends the same single field as SetPrivacyWithoutEPC_G2 under another command code, and likewise
// leaves *address alone.
VARNEL_API int ResetPrivacy_G2(unsigned char* address, unsigned char* password, int* errorCode,
                               int handle) {
    return tagAccess(handle, resetPrivacyCommand, address, {}, errorCode,
                     [&](TagRequest& r) { r.password(password); });
}

VARNEL_API int CheckPrivacy_G2(unsigned char* address, unsigned char* privacyState, int* errorCode,
                               int handle) {
    // Registering privacyState as an output makes a null pointer fail before anything is sent. On
    // Status 0 without a data byte, field() returns false and the call gives ResponseMismatch,
    // with *privacyState and *errorCode unchanged.
    return tagAccess(
        handle, checkPrivacyCommand, address, {}, errorCode,
        [&](TagRequest& r) { r.outputs(privacyState); },
        [&](const Reply& reply) { return reply.field(0, privacyState); });
}

VARNEL_API int EASConfigure_G2(unsigned char* address, unsigned char* epc,
                               unsigned char epcWordCount, unsigned char* password,
                               unsigned char easSetting, unsigned char maskMem,
                               unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, int* errorCode, int handle) {
    // easSetting follows the password here, unlike the setting byte of Protected_mode_G2, which
    // precedes it.
    return tagAccess(handle, easConfigureCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password).u8(easSetting); });
}

VARNEL_API int EASAlarm_G2(unsigned char* address, int* errorCode, int handle) {
    // The command has no fields, so the build step is empty, but it must still be passed. The
    // caller learns the outcome from the return value: on Status 0, *errorCode becomes -1 and
    // *address the answering reader's Adr.
    return tagAccess(handle, easAlarmCommand, address, {}, errorCode, [](TagRequest&) {});
}

// The parameter list has the password before blockLockParam, and the wire keeps that order. In
// mask mode the mask still comes last, after blockLockParam.
VARNEL_API int BlockLock_G2(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                            unsigned char* password, unsigned char blockLockParam,
                            unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                            unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(handle, blockLockCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password).u8(blockLockParam); });
}

VARNEL_API int Untraceable_G2(unsigned char* address, unsigned char* epc,
                              unsigned char epcWordCount, unsigned char param1,
                              unsigned char param2, unsigned char param3, unsigned char param4,
                              unsigned char param5, unsigned char param6, unsigned char* password,
                              unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                              unsigned char* maskData, int* errorCode, int handle) {
    return tagAccess(
        handle, untraceableCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode, [&](TagRequest& r) {
            // The six bytes are sent in parameter order straight after the target and are not
            // checked here. With epcWordCount 6 the fields come to 13 + 6 + 4 = 23 bytes.
            r.target().u8(param1).u8(param2).u8(param3).u8(param4).u8(param5).u8(param6);
            r.password(password);
        });
}

VARNEL_API int Protected_mode_G2(unsigned char* address, unsigned char* epc,
                                 unsigned char epcWordCount, unsigned char protectedMode,
                                 unsigned char* password, unsigned char maskMem,
                                 unsigned char* maskAdr, unsigned char maskLen,
                                 unsigned char* maskData, int* errorCode, int handle) {
    // Same field types as EASConfigure_G2 but with the setting byte before the password, so the
    // two build steps cannot be shared.
    return tagAccess(handle, protectedModeCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().u8(protectedMode).password(password); });
}

// responseLen is written and never read, so it does not limit the copy: response must have room
// for every data byte the answer can carry. Both pointers are required, and both stay untouched
// unless the Status is 0.
VARNEL_API int Authenticate_G2(unsigned char* address, unsigned char* epc,
                               unsigned char epcWordCount, unsigned char param1,
                               unsigned char param2, unsigned char param3, unsigned char param4,
                               unsigned char* message, unsigned char* password,
                               unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                               unsigned char* maskData, unsigned char* responseLen,
                               unsigned char* response, int* errorCode, int handle) {
    return tagAccess(
        handle, authenticateCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
        [&](TagRequest& r) {
            r.target().u8(param1).u8(param2).u8(param3).u8(param4);
            // The message goes through bytes() and the password through secret(), so only the
            // password is kept out of the trace.
            r.bytes(message, messageLength).password(password).outputs(responseLen, response);
        },
        [&](const Reply& reply) {
            *responseLen = static_cast<unsigned char>(reply.dataLength());
            // all() copies as many bytes as the answer holds and returns true even for none, so an
            // empty answer gives a length of 0 and not ResponseMismatch.
            return reply.all(response);
        });
}

// The control byte is read at offset 1, so the answer needs at least two data bytes. For data 00
// 03 the caller gets 0x03; a single byte gives ResponseMismatch.
VARNEL_API int GetMonza4QTWorkParamter_G2(unsigned char* address, unsigned char* epc,
                                          unsigned char epcWordCount, unsigned char* password,
                                          unsigned char maskMem, unsigned char* maskAdr,
                                          unsigned char maskLen, unsigned char* maskData,
                                          unsigned char* qtControl, int* errorCode, int handle) {
    // The QT word comes high byte first; the control byte is its low byte.
    return tagAccess(
        handle, getQtCommand, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
        errorCode, [&](TagRequest& r) { r.target().password(password).outputs(qtControl); },
        [&](const Reply& reply) { return reply.field(1, qtControl); });
}

VARNEL_API int SetMonza4QTWorkParamter_G2(unsigned char* address, unsigned char* epc,
                                          unsigned char epcWordCount, unsigned char qtControl,
                                          unsigned char* password, unsigned char maskMem,
                                          unsigned char* maskAdr, unsigned char maskLen,
                                          unsigned char* maskData, int* errorCode, int handle) {
    // The QT word is sent whole, with its high byte fixed at 0: a qtControl of 0x03 goes out as 00
    // 03. Unlike the read, this command puts the word between target and password.
    return tagAccess(handle, setQtCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().u8(0x00).u8(qtControl).password(password); });
}

}  // extern "C"

// Sensor data, SPI pass-through, alarm reset, the identify commands and the carrier time. On
// success every one writes the answering reader's Adr to *address.
#include <algorithm>

#include "tagops/tag_access.hpp"

namespace varnel::tagops {
namespace {

using enum AddressOut;

// ErrorRule::None lets the identify exports pass nullptr for errorCode; under any other rule the
// pointer is a required output and null would refuse the request. identifyTarget has no mask mode,
// so a word count of 255 is refused like any other above 15.
constexpr TagCommand queryAndIdentifyCommand{0x80, identifyTarget, ErrorRule::None, OnSuccess};
constexpr TagCommand firstIdentifyCommand{0x81, noTarget, ErrorRule::None, OnSuccess};
constexpr TagCommand secondIdentifyCommand{0x82, noTarget, ErrorRule::None, OnSuccess};
constexpr TagCommand carrierTimeCommand{0x84, noTarget, ErrorRule::None, OnSuccess};
constexpr TagCommand emSensorDataCommand{0x86, sensorTarget, ErrorRule::TagError, OnSuccess};
constexpr TagCommand spiCommand{0x87, sensorTarget, ErrorRule::TagError, OnSuccess};
constexpr TagCommand resetAlarmCommand{0x88, sensorTarget, ErrorRule::TagError, OnSuccess};

// Must equal sizeof(int): field() copies sizeof(int) bytes into each data word, while this
// constant sets the offsets and the length check.
constexpr std::size_t dataWordLength = 4;
constexpr std::size_t zeroedLeadLength = 12;
constexpr std::size_t identifyReplyLength = 8;
constexpr std::size_t identifyCodeLength = 2;
constexpr std::size_t identifyDataLength = 8;
constexpr std::size_t idBlockLength = 12;
constexpr std::uint8_t spiReplyLimit = 8;  // a reply of 8 or more bytes is not copied

}  // namespace
}  // namespace varnel::tagops

using namespace varnel;
using namespace varnel::tagops;

extern "C" {

// leadData has two layouts. With param1 at 0 it gets 12 zero bytes; otherwise its first byte is a
// length and the block follows, so its buffer needs one byte more than the longest block.
VARNEL_API int GetEMTmpData(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                            unsigned char param1, unsigned char param2, unsigned char* password,
                            unsigned char maskMem, unsigned char* maskAdr, unsigned char maskLen,
                            unsigned char* maskData, unsigned char* leadData, int* dataWord1,
                            int* dataWord2, int* errorCode, int handle) {
    return tagAccess(
        handle, emSensorDataCommand, address,
        {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
        [&](TagRequest& r) {
            r.target().u8(param1).u8(param2).password(password);
            r.outputs(leadData, dataWord1, dataWord2);
        },
        [&](const Reply& reply) {
            // The reply ends with the two words; before them a leading block when param1 asks.
            if (!reply.holds(2 * dataWordLength)) return false;
            // The check above keeps this unsigned subtraction from wrapping on a short answer.
            // With 20 data bytes and a nonzero param1, lead is 12, so the words start at 12 and
            // 16; with param1 at 0 they start at 0 and 4.
            const std::size_t lead = param1 == 0 ? 0 : reply.dataLength() - 2 * dataWordLength;
            if (param1 == 0) std::fill_n(leadData, zeroedLeadLength, 0);
            if (param1 != 0) {
                leadData[0] = static_cast<unsigned char>(lead);
                // Cannot come up short, since lead is taken from the answer's own length. A lead
                // of 0 copies nothing and leaves only the length byte written.
                reply.upTo(0, leadData + 1, lead);
            }
            // The words are copied byte for byte, so their values follow the byte order of the
            // host. Neither field() can fail here, because the length was checked before leadData
            // was written.
            return reply.field(lead, dataWord1) && reply.field(lead + dataWordLength, dataWord2);
        });
}

// respLen also decides whether data is used: up to 7 the pointer is required, from 8 on it is
// neither checked nor written.
VARNEL_API int GetSPI(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                      unsigned char cmdLen, unsigned char respLen, unsigned char param1,
                      unsigned char param2, unsigned char param3, unsigned char* cmdData,
                      unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                      unsigned char maskLen, unsigned char* maskData, unsigned char* data,
                      int* errorCode, int handle) {
    return tagAccess(
        handle, spiCommand, address, {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}},
        errorCode,
        [&](TagRequest& r) {
            // cmdLen stands before the target, apart from the bytes it counts, which come after
            // the four parameter bytes. It is also the number of bytes read from cmdData.
            r.u8(cmdLen).target().u8(respLen).u8(param1).u8(param2).u8(param3);
            r.bytes(cmdData, cmdLen).password(password);
            if (respLen < spiReplyLimit) r.outputs(data);
        },
        [&](const Reply& reply) {
            // For 8 or more the step succeeds without a copy, so the call still returns Status 0.
            // Below that, upTo() copies what the answer holds: with respLen 6 and 4 data bytes,
            // the last two bytes of data stay as they were.
            return respLen >= spiReplyLimit || reply.upTo(0, data, respLen);
        });
}

VARNEL_API int ResetAlarm(unsigned char* address, unsigned char* epc, unsigned char epcWordCount,
                          unsigned char* password, unsigned char maskMem, unsigned char* maskAdr,
                          unsigned char maskLen, unsigned char* maskData, int* errorCode,
                          int handle) {
    // sensorTarget stops at 15 EPC words where the Gen2 commands allow 31; mask mode with 255
    // works the same way.
    return tagAccess(handle, resetAlarmCommand, address,
                     {epc, epcWordCount, {maskMem, maskAdr, maskLen, maskData}}, errorCode,
                     [&](TagRequest& r) { r.target().password(password); });
}

// All five outputs are required, and idData must have room for the n bytes the answer announces,
// as the caller cannot pass a limit.
VARNEL_API int QueryAndIdentify(unsigned char* address, unsigned char* epc,
                                unsigned char epcWordCount, unsigned char* idLen,
                                unsigned char* idData, unsigned char* idByte, unsigned char* idWord,
                                unsigned char* idBlock, int handle) {
    return tagAccess(
        handle, queryAndIdentifyCommand, address, {epc, epcWordCount}, nullptr,
        [&](TagRequest& r) { r.target().outputs(idLen, idData, idByte, idWord, idBlock); },
        [&](const Reply& reply) {
            // Data byte 0 is not returned; byte 1 is the length n of the identity that follows.
            const std::size_t n = reply.data(1);
            // Checking the full length first keeps the outputs all or nothing. For n = 12 the
            // answer needs 29 bytes: the identity at 2, idByte at 14, idWord at 15 and idBlock
            // from 17 to 28.
            if (!reply.holds(2 + n + 1 + 2 + idBlockLength)) return false;
            *idLen = static_cast<unsigned char>(n);
            return reply.field(2, idData, n) && reply.field(2 + n, idByte) &&
                   reply.field(3 + n, idWord, 2) && reply.field(5 + n, idBlock, idBlockLength);
        });
}

VARNEL_API int FirstIdentify(unsigned char* address, int* identifyWord, int handle) {
    // The width is sizeof(int), and the bytes are copied unchanged, so the value depends on the
    // host's byte order.
    return tagAccess(
        handle, firstIdentifyCommand, address, {}, nullptr,
        [&](TagRequest& r) { r.outputs(identifyWord); },
        [&](const Reply& reply) { return reply.field(0, identifyWord); });
}

VARNEL_API int SecondIdentify(unsigned char* address, unsigned char* identifyData,
                              unsigned char* identifyReply, unsigned char* identifyCode,
                              int handle) {
    return tagAccess(
        handle, secondIdentifyCommand, address, {}, nullptr,
        [&](TagRequest& r) {
            r.bytes(identifyData, identifyDataLength).outputs(identifyReply, identifyCode);
        },
        [&](const Reply& reply) {
            // Without this check an answer of 8 or 9 bytes would fill identifyReply and then fail
            // on identifyCode, leaving half the outputs written.
            return reply.holds(identifyReplyLength + identifyCodeLength) &&
                   reply.field(0, identifyReply, identifyReplyLength) &&
                   reply.field(identifyReplyLength, identifyCode, identifyCodeLength);
        });
}

// carrierTime is both input and output: its byte is sent, then replaced by the first data byte on
// Status 0. A caller who needs the requested value afterwards must keep a copy. On failure the
// byte is unchanged.
VARNEL_API int SetCarrierTime(unsigned char* address, unsigned char* carrierTime, int handle) {
    return tagAccess(
        handle, carrierTimeCommand, address, {}, nullptr,
        [&](TagRequest& r) { r.bytes(carrierTime, 1); },
        [&](const Reply& reply) { return reply.field(0, carrierTime); });
}

}  // extern "C"

// Texts for the library's results, the reader's Status bytes and the tags' error codes, and the
// runtime version. Every text lives in static storage: the generic ones, one per byte value,
// are built at compile time, so no call formats or allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnel.h"
#include "varnel_version.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

// Library codes first: where a library code and a Status share a value (0xFB, 0xFF) one text
// says both.
constexpr CodeText resultTexts[] = {
    {VARNEL_RESULT_OK, "done (the reader's Status 0)"},
    {VARNEL_COMM_ERROR,
     "no complete answer in time, or the transport failed (port, socket or device)"},
    {VARNEL_CRC_ERROR, "the answer failed its CRC-16 check"},
    {VARNEL_CONNECTION_BUSY,
     "the connection is busy (an inventory or another call runs on it); retry later"},
    {VARNEL_INVALID_HANDLE, "no such connection, or it has no usable transport"},
    {VARNEL_RESPONSE_MISMATCH,
     "the answer echoed another command, or lacks fields its command's answer must have"},
    {VARNEL_NO_DATA,
     "no tag answered (the reader's Status 0xFB); from GetRfidTagData and ReadActiveModeData: "
     "nothing was waiting"},
    {VARNEL_PARAMETER_ERROR,
     "a parameter was refused: by the library, before anything was sent, or by the reader"},
    {VARNEL_SEQUENCE_ERROR, "chunks of a multi-frame read arrived out of order"},
    {VARNEL_USB_WAIT_TIMEOUT, "the USB write did not complete in time"},
    {VARNEL_USB_WAIT_FAILED, "waiting for the USB write failed"},
    {VARNEL_USB_IO_ERROR, "the USB write request failed"},
    {VARNEL_IDENTITY_UNKNOWN_SCHEME,
     "the EPC's header (or the TID's allocation class) names no scheme decoded here"},
    {VARNEL_IDENTITY_BAD_LENGTH, "the EPC or TID is not of the length its scheme requires"},
    {VARNEL_IDENTITY_BAD_PARTITION, "the EPC's partition value names no partition"},
    {VARNEL_IDENTITY_BAD_FIELD,
     "a field of the EPC is not allowed by its scheme (digits, characters, serial or padding)"},
    {VARNEL_IDENTITY_BAD_URI, "the text is not a tag URI or raw URI of a known scheme"},
    {VARNEL_BUFFER_TOO_SMALL, "the output does not fit the buffer given"},
    {VARNEL_ENCODE_INCOMPLETE,
     "the tag was not encoded and verified; the encode report says what happened"},
    {VARNEL_IDENTITY_LAYOUT_UNKNOWN,
     "the data after a '+' EPC begins with a special header not defined yet"},
    {VARNEL_IDENTITY_BAD_CHECK_DIGIT, "a GS1 key's check digit is wrong"},
    {VARNEL_IDENTITY_RESERVED_INDICATOR,
     "a '+' EPC uses a reserved encoding indicator or DSGTIN+ date type"},
    {VARNEL_IDENTITY_NO_AIDC_DATA, "a '+' EPC's data toggle is set but no AI follows the EPC"},
    {VARNEL_IDENTITY_UNKNOWN_AI, "an AI that no AI layout of the '+' schemes starts with"},
    {VARNEL_STATUS_INVENTORY_DONE, "the inventory ended within its scan time"},
    {VARNEL_STATUS_SCAN_TIME_OVER, "the inventory ended when its scan time ran out"},
    {VARNEL_STATUS_MORE_FRAMES, "more frames of records follow"},
    {VARNEL_STATUS_STATISTICS, "a frame of inventory statistics"},
    {VARNEL_STATUS_ANTENNA_ERROR, "the reader's antenna check failed"},
    {VARNEL_STATUS_COMMAND_FAILED, "the reader could not carry out the command"},
    {VARNEL_STATUS_TAG_ERROR, "the tag answered with an error code (see errorCode)"},
    {VARNEL_STATUS_LENGTH_ERROR, "the reader found the request's length wrong for its command"},
    {VARNEL_STATUS_UNKNOWN_COMMAND, "the reader does not know the command"},
};

constexpr CodeText tagErrorTexts[] = {
    {VARNEL_TAG_ERROR_OTHER, "the tag reported an error that no other code covers"},
    {VARNEL_TAG_ERROR_NOT_SUPPORTED, "the tag does not support the command"},
    {VARNEL_TAG_ERROR_INSUFFICIENT_PRIVILEGES,
     "the tag does not allow the command in its current state"},
    {VARNEL_TAG_ERROR_MEMORY_OVERRUN, "the address or length runs past the end of the memory bank"},
    {VARNEL_TAG_ERROR_MEMORY_LOCKED, "the memory is locked or permalocked"},
    {VARNEL_TAG_ERROR_CRYPTO_SUITE, "an error of the tag's cryptographic suite"},
    {VARNEL_TAG_ERROR_NOT_ENCAPSULATED, "the tag requires the command to be encapsulated"},
    {VARNEL_TAG_ERROR_RESPONSE_BUFFER_OVERFLOW, "the tag's response buffer overflowed"},
    {VARNEL_TAG_ERROR_SECURITY_TIMEOUT, "the tag's security time-out is running"},
    {VARNEL_TAG_ERROR_INSUFFICIENT_POWER, "the tag had too little power for the memory write"},
    {VARNEL_TAG_ERROR_NON_SPECIFIC, "the tag reported an error without saying which"},
};

// "PREFIX 0xNN SUFFIX" for each of the 256 byte values.
template <std::size_t Size>
struct ByteTexts {
    std::array<std::array<char, Size>, 256> text{};
};

template <std::size_t Size>
constexpr ByteTexts<Size> byteTexts(std::string_view prefix, std::string_view suffix) {
    ByteTexts<Size> texts;
    constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t value = 0; value < 256; ++value) {
        std::array<char, Size>& out = texts.text[value];
        std::size_t n = 0;
        for (const char c : prefix) out[n++] = c;
        out[n++] = '0';
        out[n++] = 'x';
        out[n++] = digits[value >> 4];
        out[n++] = digits[value & 0x0F];
        for (const char c : suffix) out[n++] = c;
        out[n] = '\0';
    }
    return texts;
}

constexpr std::string_view statusPrefix = "reader status ";
constexpr std::string_view statusSuffix = ", which the library gives no meaning to";
constexpr std::string_view tagErrorPrefix = "tag error code ";
constexpr std::string_view tagErrorSuffix =
    ", which the air protocol does not define (the reader's own)";

constexpr auto genericStatus =
    byteTexts<statusPrefix.size() + 4 + statusSuffix.size() + 1>(statusPrefix, statusSuffix);
constexpr auto genericTagError = byteTexts<tagErrorPrefix.size() + 4 + tagErrorSuffix.size() + 1>(
    tagErrorPrefix, tagErrorSuffix);

template <std::size_t N>
const char* find(const CodeText (&table)[N], int code) {
    for (const CodeText& entry : table) {
        if (entry.code == code) return entry.text;
    }
    return nullptr;
}

}  // namespace

extern "C" {

VARNEL_API const char* VarnelVersion(void) {
    return VARNEL_VERSION_STRING;
}

VARNEL_API const char* VarnelResultText(int result) {
    if (const char* text = find(resultTexts, result)) return text;
    if (result >= 0 && result <= 0xFF) return genericStatus.text[result].data();
    return "neither a result of the library nor a reader status byte";
}

VARNEL_API const char* VarnelTagErrorText(int errorCode) {
    if (const char* text = find(tagErrorTexts, errorCode)) return text;
    if (errorCode == -1) return "no tag error: the command succeeded";
    if (errorCode >= 0 && errorCode <= 0xFF) return genericTagError.text[errorCode].data();
    return "not a tag error code (they are bytes, 0x00 to 0xFF)";
}

}  // extern "C"

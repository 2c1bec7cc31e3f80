// libFuzzer target of the identity decoders and the tag URI encoder: any bytes as an EPC, a TID
// and a URI. Each input is copied to a buffer of exactly its size, so a read past it is caught;
// every EPC that decodes must encode back to itself, every refused one's raw URI back to its
// bytes, the '+' schemes are named but never given an identity, and the URIs written straight
// from the bits must be the decoder's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "varnel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int bytes = static_cast<int>(size > 255 ? 255 : size);
    std::unique_ptr<unsigned char[]> epc(
        new unsigned char[static_cast<std::size_t>(bytes ? bytes : 1)]);
    std::memcpy(epc.get(), data, static_cast<std::size_t>(bytes));

    char uri[64];  // small on purpose: the too-small paths run as well
    VarnelEpcToUri(epc.get(), bytes, uri, sizeof uri);
    VarnelEpcToTagUri(epc.get(), bytes, uri, sizeof uri);
    VarnelTidInfo tid{};
    tid.size = sizeof tid;
    VarnelDecodeTid(epc.get(), bytes, &tid);

    VarnelEpcIdentity identity{};
    identity.size = sizeof identity;
    const int decoded = VarnelDecodeEpc(epc.get(), bytes, &identity);
    char pure[sizeof identity.uri], tag[sizeof identity.tagUri];
    const int pureResult = VarnelEpcToUri(epc.get(), bytes, pure, sizeof pure);
    const int tagResult = VarnelEpcToTagUri(epc.get(), bytes, tag, sizeof tag);
    // Up to 118 bytes every URI, the raw one included, fits the identity's 256.
    if (bytes <= 118 &&
        (pureResult != decoded || std::strcmp(pure, identity.uri) != 0 || tagResult != decoded ||
         (decoded == VARNEL_RESULT_OK && std::strcmp(tag, identity.tagUri) != 0)))
        std::abort();
    // The '+' schemes are named and refused, never given an identity: their filter is bits 9 to
    // 11 and their URI the raw one.
    if (bytes > 0 && data[0] >= 0xF0 && data[0] <= 0xFB) {
        const int expected =
            bytes >= 2 ? VARNEL_IDENTITY_LAYOUT_UNKNOWN : VARNEL_IDENTITY_BAD_LENGTH;
        if (decoded != expected || identity.scheme != VARNEL_EPC_CPI_PLUS + (data[0] - 0xF0) ||
            identity.tagUri[0] != '\0' || (bytes >= 2 && identity.filter != ((data[1] >> 4) & 7)))
            std::abort();
    }
    // A refused EPC's raw URI writes back exactly its bytes.
    if (decoded != VARNEL_RESULT_OK && decoded != VARNEL_BUFFER_TOO_SMALL && bytes > 0 &&
        bytes <= 64) {
        unsigned char back[64];
        int backBytes = 0;
        if (VarnelEpcFromTagUri(identity.uri, back, sizeof back, &backBytes) != VARNEL_RESULT_OK ||
            backBytes != bytes ||
            std::memcmp(back, epc.get(), static_cast<std::size_t>(bytes)) != 0)
            std::abort();
    }
    if (decoded == VARNEL_RESULT_OK) {
        unsigned char back[64];
        int backBytes = 0;
        if (VarnelEpcFromTagUri(identity.tagUri, back, sizeof back, &backBytes) !=
                VARNEL_RESULT_OK ||
            backBytes < bytes || std::memcmp(back, epc.get(), static_cast<std::size_t>(bytes)) != 0)
            std::abort();
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    unsigned char encoded[64];
    int encodedBytes = 0;
    if (VarnelEpcFromTagUri(text.c_str(), encoded, sizeof encoded, &encodedBytes) ==
            VARNEL_RESULT_OK &&
        text.rfind("urn:epc:tag:", 0) == 0) {
        char again[256];
        if (VarnelEpcToTagUri(encoded, encodedBytes, again, sizeof again) != VARNEL_RESULT_OK)
            std::abort();
    }
    return 0;
}

// libFuzzer target of the identity decoders and the tag URI encoder: any bytes as an EPC, a TID
// and a URI. Each input is copied to a buffer of exactly its size, so a read past it is caught;
// every EPC that decodes must encode back to itself, every refused one's raw URI back to its
// bytes, a '+' EPC that decodes must encode again from its Digital Link to the same identity
// (and a text that encodes, back to the same bytes), and the URIs written straight from the bits
// must be the decoder's.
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
    // Up to 118 bytes every URI, the raw one included, fits the identity's 256 (a '+' EPC's
    // element string may not fit its 128: then its AIs are all there, its URIs as given).
    const bool plusTextsTooLong = decoded == VARNEL_BUFFER_TOO_SMALL && identity.aiCount > 0;
    if (plusTextsTooLong && identity.aiCount < 2) std::abort();
    if (bytes <= 118 && !plusTextsTooLong &&
        (pureResult != decoded || std::strcmp(pure, identity.uri) != 0 || tagResult != decoded ||
         (decoded == VARNEL_RESULT_OK && std::strcmp(tag, identity.tagUri) != 0)))
        std::abort();
    // The '+' schemes are named with their filter (bits 9 to 11) whatever follows; one that
    // decodes encodes again from its Digital Link to an EPC of the same identity.
    if (bytes > 0 && data[0] >= 0xF0 && data[0] <= 0xFB) {
        if (identity.scheme != VARNEL_EPC_CPI_PLUS + (data[0] - 0xF0) ||
            (bytes >= 2 && identity.filter != ((data[1] >> 4) & 7)) ||
            (bytes < 2 && decoded != VARNEL_IDENTITY_BAD_LENGTH))
            std::abort();
        if (decoded == VARNEL_RESULT_OK) {
            unsigned char again[64];
            int againBytes = 0;
            if (VarnelEpcFromDigitalLink(identity.digitalLink, identity.scheme, identity.filter,
                                         again, sizeof again, &againBytes) != VARNEL_RESULT_OK)
                std::abort();
            VarnelEpcIdentity redone{};
            redone.size = sizeof redone;
            if (VarnelDecodeEpc(again, againBytes, &redone) != VARNEL_RESULT_OK ||
                std::strcmp(redone.digitalLink, identity.digitalLink) != 0 ||
                redone.aiCount != identity.aiCount)
                std::abort();
        }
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
    // Any text as a Digital Link or element string: what encodes decodes, and its Digital Link
    // (the AIs in the link's order) encodes to the same identity again.
    for (int scheme : {0, VARNEL_EPC_SGTIN_PLUS + static_cast<int>(size % 5)}) {
        unsigned char plus[64];
        int plusBytes = 0;
        if (VarnelEpcFromDigitalLink(text.c_str(), scheme, 3, plus, sizeof plus, &plusBytes) !=
            VARNEL_RESULT_OK)
            continue;
        VarnelEpcIdentity back{}, again{};
        back.size = again.size = sizeof back;
        unsigned char twice[64];
        int twiceBytes = 0;
        // Many AIs make an element string longer than its field: the AIs are all there.
        const int backResult = VarnelDecodeEpc(plus, plusBytes, &back);
        if (backResult == VARNEL_BUFFER_TOO_SMALL && back.aiCount > 2) continue;
        if (backResult != VARNEL_RESULT_OK ||
            VarnelEpcFromDigitalLink(back.digitalLink, back.scheme, 3, twice, sizeof twice,
                                     &twiceBytes) != VARNEL_RESULT_OK ||
            VarnelDecodeEpc(twice, twiceBytes, &again) != VARNEL_RESULT_OK ||
            std::strcmp(again.digitalLink, back.digitalLink) != 0)
            std::abort();
    }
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

// The EPC binary schemes of the GS1 tag data standard: decoding to URIs, element strings and
// Digital Link URIs, and encoding from tag URIs. The exports and the dispatch by header; each
// family of schemes has its own file (see epc_common.hpp). No allocation: every text is built in a
// bounded buffer of the caller or on the stack.
#include "identity/epc_common.hpp"

namespace varnel::identity {
namespace {

Result decode(std::span<const std::uint8_t> epc, Identity& id) {
    if (epc.empty()) return VARNEL_IDENTITY_BAD_LENGTH;
    const Scheme* scheme = schemeOfHeader(epc[0]);
    if (!scheme) {
        if (const PlusScheme* plus = plusSchemeOfHeader(epc[0]))
            return decodePlusHead(BitReader(epc), *plus, id);
        return VARNEL_IDENTITY_UNKNOWN_SCHEME;
    }
    return decodeFields(BitReader(epc), *scheme, id);
}

// The general decoder's frame is large: kept out of the straight path's.
[[gnu::noinline]] int decodedUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize,
                                 bool tagUri) {
    Identity id;
    const Result result = decode(epc, id);
    Out out(uri, uriSize);
    if (result == VARNEL_RESULT_OK) {
        if (tagUri)
            putTagUri(out, id);
        else
            putPureUri(out, id);
    } else if (!epc.empty()) {
        putRawUri(out, epc);
    }
    if (!out.finish()) return VARNEL_BUFFER_TOO_SMALL;
    return result;
}

int epcToUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize, bool tagUri) {
    return integerUri(epc, uri, uriSize, tagUri) ? VARNEL_RESULT_OK
                                                 : decodedUri(epc, uri, uriSize, tagUri);
}

int decodeIdentity(std::span<const std::uint8_t> epc, VarnelEpcIdentity* caller) {
    // A whole struct is filled in place; an older, smaller one through a copy of what fits.
    // Texts the caller's struct does not reach are not made.
    const std::size_t size = std::min<std::size_t>(caller->size, sizeof(VarnelEpcIdentity));
    VarnelEpcIdentity local;
    VarnelEpcIdentity& full = size == sizeof local ? *caller : local;
    const auto reaches = [size](std::size_t offset) { return offset < size; };
    full.size = static_cast<unsigned int>(size);
    full.scheme = full.bits = full.companyPrefixDigits = 0;
    full.filter = full.partition = full.piece = full.total = -1;
    for (char* text : {full.schemeName, full.companyPrefix, full.reference, full.serial,
                       full.gs1Key, full.elementString, full.uri, full.tagUri, full.digitalLink})
        text[0] = '\0';
    const auto finish = [&](Result result) {
        if (&full == &local) std::memcpy(static_cast<void*>(caller), &local, size);
        return result;
    };
    Identity id;
    const Result result = decode(epc, id);
    if (id.scheme) full.scheme = id.scheme->id;
    if (id.plus) {
        full.scheme = id.plus->id;
        full.filter = id.filter;
        buildText(full.schemeName, [&](Out& out) { out.put(id.plus->name); });
    }
    if (result != VARNEL_RESULT_OK) {
        if (!epc.empty()) buildText(full.uri, [&](Out& out) { putRawUri(out, epc); });
        return finish(result);
    }
    full.bits = id.bits;
    full.filter = id.filter;
    full.partition = id.partition;
    full.companyPrefixDigits = id.prefixDigits;
    full.piece = id.piece;
    full.total = id.total;
    buildText(full.schemeName, [&](Out& out) { out.put(id.scheme->tagName); });
    copyText(full.companyPrefix, id.prefix);
    copyText(full.reference, id.reference);
    copyText(full.serial, id.serial);
    Field<40> key;
    buildKey(id, key);
    copyText(full.gs1Key, key);
    bool fits = true;
    if (reaches(offsetof(VarnelEpcIdentity, elementString)) && id.scheme->key != Key::None)
        fits =
            buildText(full.elementString, [&](Out& out) { putElementString(out, id, key.view()); });
    if (reaches(offsetof(VarnelEpcIdentity, uri)))
        fits = fits && buildText(full.uri, [&](Out& out) { putPureUri(out, id); });
    if (reaches(offsetof(VarnelEpcIdentity, tagUri)))
        fits = fits && buildText(full.tagUri, [&](Out& out) { putTagUri(out, id); });
    if (reaches(offsetof(VarnelEpcIdentity, digitalLink)) && id.scheme->key != Key::None)
        fits = fits &&
               buildText(full.digitalLink, [&](Out& out) { putDigitalLink(out, id, key.view()); });
    return finish(fits ? ok : Result{VARNEL_BUFFER_TOO_SMALL});
}

int epcFromTagUri(std::string_view uri, std::span<std::uint8_t> epc, std::size_t& epcBytes) {
    BitWriter w;
    std::size_t bytes = 0;
    Result result;
    if (uri.substr(0, 12) == "urn:epc:raw:") {
        result = encodeRawUri(uri, w, bytes);
    } else {
        result = encodeTagUri(uri, w);
        bytes = (w.position() + 15) / 16 * 2;
    }
    if (result != VARNEL_RESULT_OK) return result;
    if (bytes > epc.size()) return VARNEL_BUFFER_TOO_SMALL;
    std::copy_n(w.bytes().begin(), bytes, epc.begin());
    epcBytes = bytes;
    return VARNEL_RESULT_OK;
}

bool validSize(const void* pointer, int size) {
    return pointer && size > 0;
}

}  // namespace
}  // namespace varnel::identity

using namespace varnel::identity;

extern "C" {

VARNEL_API int VarnelEpcToUri(const unsigned char* epc, int epcBytes, char* uri, int uriSize) {
    if (epcBytes < 0 || (epcBytes > 0 && !epc) || !validSize(uri, uriSize))
        return VARNEL_PARAMETER_ERROR;
    return epcToUri({epc, static_cast<std::size_t>(epcBytes)}, uri,
                    static_cast<std::size_t>(uriSize), false);
}

VARNEL_API int VarnelEpcToTagUri(const unsigned char* epc, int epcBytes, char* uri, int uriSize) {
    if (epcBytes < 0 || (epcBytes > 0 && !epc) || !validSize(uri, uriSize))
        return VARNEL_PARAMETER_ERROR;
    return epcToUri({epc, static_cast<std::size_t>(epcBytes)}, uri,
                    static_cast<std::size_t>(uriSize), true);
}

VARNEL_API int VarnelEpcFromTagUri(const char* tagUri, unsigned char* epc, int epcSize,
                                   int* epcBytes) {
    if (!tagUri || !epc || epcSize < 0 || !epcBytes) return VARNEL_PARAMETER_ERROR;
    std::size_t bytes = 0;
    const int result = epcFromTagUri(tagUri, {epc, static_cast<std::size_t>(epcSize)}, bytes);
    *epcBytes = result == VARNEL_RESULT_OK ? static_cast<int>(bytes) : 0;
    return result;
}

VARNEL_API int VarnelDecodeEpc(const unsigned char* epc, int epcBytes,
                               VarnelEpcIdentity* identity) {
    if (epcBytes < 0 || (epcBytes > 0 && !epc) || !identity ||
        identity->size < offsetof(VarnelEpcIdentity, schemeName))
        return VARNEL_PARAMETER_ERROR;
    return decodeIdentity({epc, static_cast<std::size_t>(epcBytes)}, identity);
}

}  // extern "C"

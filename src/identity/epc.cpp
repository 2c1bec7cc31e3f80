// The EPC binary schemes of the GS1 tag data standard: decoding to URIs, element strings and
// Digital Link URIs, and encoding from tag URIs (the '+' schemes from Digital Link URIs and
// element strings). The exports and the dispatch by header; each family of schemes has its own
// file (see epc_common.hpp). No allocation: every text is built in a bounded buffer of the
// caller or on the stack.
#include "identity/epc_common.hpp"

namespace varnel::identity {
namespace {

Result decode(std::span<const std::uint8_t> epc, Identity& id) {
    if (epc.empty()) return VARNEL_IDENTITY_BAD_LENGTH;
    const Scheme* scheme = schemeOfHeader(epc[0]);
    if (!scheme) return VARNEL_IDENTITY_UNKNOWN_SCHEME;
    return decodeFields(BitReader(epc), *scheme, id);
}

bool isPlus(std::span<const std::uint8_t> epc) {
    return !epc.empty() && plusSchemeOfHeader(epc[0]);
}

// A '+' EPC has no pure-identity URI (no company prefix length) and no tag URI: its URI is the
// Digital Link, its tag URI the raw URI, which writes it back exactly.
int plusUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize, bool tagUri) {
    PlusIdentity id;
    const Result result = decodePlus(epc, id);
    Out out(uri, uriSize);
    if (result == VARNEL_RESULT_OK && !tagUri)
        putPlusDigitalLink(out, id);
    else
        putRawUri(out, epc);
    if (!out.finish()) return VARNEL_BUFFER_TOO_SMALL;
    return result;
}

// The general decoder's frame is large: kept out of the straight path's.
[[gnu::noinline]] int decodedUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize,
                                 bool tagUri) {
    if (isPlus(epc)) return plusUri(epc, uri, uriSize, tagUri);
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

// The GS1 key and the serial of a '+' EPC: its AIs' values, split where one AI holds both.
void plusKeyAndSerial(const PlusIdentity& id, VarnelEpcIdentity& full) {
    const std::string_view primary = id.ais[0].value.view();
    const std::string_view second = id.count > 1 ? id.ais[1].value.view() : std::string_view{};
    Field<40> key, serial;
    switch (id.scheme->id) {
        case VARNEL_EPC_GRAI_PLUS:
        case VARNEL_EPC_GDTI_PLUS:
        case VARNEL_EPC_SGCN_PLUS: {
            const std::size_t digits = id.scheme->id == VARNEL_EPC_GRAI_PLUS ? 14 : 13;
            key.assign(primary.substr(0, digits));
            serial.assign(primary.substr(digits));
            break;
        }
        case VARNEL_EPC_ITIP_PLUS:
            full.piece = (primary[14] - '0') * 10 + (primary[15] - '0');
            full.total = (primary[16] - '0') * 10 + (primary[17] - '0');
            [[fallthrough]];
        case VARNEL_EPC_CPI_PLUS:
        case VARNEL_EPC_SGLN_PLUS:
        case VARNEL_EPC_SGTIN_PLUS:
        case VARNEL_EPC_DSGTIN_PLUS:
            key.assign(primary);
            serial.assign(second);
            break;
        default:
            key.assign(primary);
            break;
    }
    copyText(full.gs1Key, key);
    copyText(full.serial, serial);
}

template <typename Reaches>
Result plusIdentity(std::span<const std::uint8_t> epc, VarnelEpcIdentity& full, Reaches reaches) {
    PlusIdentity id;
    const Result result = decodePlus(epc, id);
    full.scheme = id.scheme->id;
    full.filter = id.filter;
    full.dataToggle = id.toggle;
    buildText(full.schemeName, [&](Out& out) { out.put(id.scheme->name); });
    if (result != VARNEL_RESULT_OK) {
        buildText(full.uri, [&](Out& out) { putRawUri(out, epc); });
        return result;
    }
    full.bits = id.bits;
    plusKeyAndSerial(id, full);
    full.aiCount = static_cast<int>(id.count);
    for (std::size_t i = 0; i < id.count; ++i) {
        buildText(full.ais[i].ai, [&](Out& out) { out.put(id.ais[i].ai); });
        copyText(full.ais[i].value, id.ais[i].value);
    }
    bool fits = true;
    if (reaches(offsetof(VarnelEpcIdentity, elementString)))
        fits = buildText(full.elementString, [&](Out& out) { putPlusElementString(out, id); });
    // The URI is the Digital Link: made once.
    if (reaches(offsetof(VarnelEpcIdentity, uri)))
        fits = buildText(full.uri, [&](Out& out) { putPlusDigitalLink(out, id); }) && fits;
    if (reaches(offsetof(VarnelEpcIdentity, tagUri)))
        fits = buildText(full.tagUri, [&](Out& out) { putRawUri(out, epc); }) && fits;
    if (reaches(offsetof(VarnelEpcIdentity, digitalLink)))
        std::memcpy(full.digitalLink, full.uri, std::strlen(full.uri) + 1);
    return fits ? ok : Result{VARNEL_BUFFER_TOO_SMALL};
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
    full.dataToggle = -1;
    full.aiCount = 0;
    if (isPlus(epc)) return finish(plusIdentity(epc, full, reaches));
    Identity id;
    const Result result = decode(epc, id);
    if (id.scheme) full.scheme = id.scheme->id;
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

// The scheme whose EPC starts with the text's first AI (SGTIN+ for a GTIN).
const PlusScheme* plusSchemeOf(int scheme, std::string_view firstAi) {
    if (scheme >= VARNEL_EPC_CPI_PLUS && scheme <= VARNEL_EPC_DSGTIN_PLUS)
        return &plusSchemes[static_cast<std::size_t>(scheme - VARNEL_EPC_CPI_PLUS)];
    if (scheme != 0) return nullptr;
    for (const PlusScheme& s : plusSchemes)
        if (!s.dated && s.ais[0] == firstAi) return &s;
    return nullptr;
}

// Encodes, then decodes what it wrote: the decoder judges every value (dates, check digits,
// characters) and the AIs read back must be those given.
int epcFromGs1Text(std::string_view text, int scheme, int filter, std::span<std::uint8_t> epc,
                   std::size_t& epcBytes) {
    PlusIdentity id;
    if (Result e = readGs1Text(text, id)) return e;
    id.scheme = plusSchemeOf(scheme, id.ais[0].ai);
    if (!id.scheme)
        return scheme ? Result{VARNEL_PARAMETER_ERROR} : Result{VARNEL_IDENTITY_BAD_URI};
    id.filter = filter;
    BitWriter w;
    if (Result e = encodePlus(id, w)) return e;
    const std::size_t bytes = (w.position() + 15) / 16 * 2;
    PlusIdentity back;
    if (Result e = decodePlus(w.bytes().first(bytes), back)) return e;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < back.count; ++i) {
        const AiValue* given = id.find(back.ais[i].ai);
        if (given && given->value.view() == back.ais[i].value.view()) ++matched;
    }
    if (matched != id.count) return VARNEL_IDENTITY_BAD_FIELD;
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

VARNEL_API int VarnelEpcFromDigitalLink(const char* text, int scheme, int filter,
                                        unsigned char* epc, int epcSize, int* epcBytes) {
    if (!text || !epc || epcSize < 0 || !epcBytes || filter < 0 || filter > 7)
        return VARNEL_PARAMETER_ERROR;
    std::size_t bytes = 0;
    const int result =
        epcFromGs1Text(text, scheme, filter, {epc, static_cast<std::size_t>(epcSize)}, bytes);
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

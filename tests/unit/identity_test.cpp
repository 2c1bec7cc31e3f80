// EPC and TID identities: the published examples in every form, a seeded round trip over every
// field of every scheme, each refusal, and the bounds of every output.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "identity_helpers.hpp"
#include "varnel.h"

namespace {

using namespace identity_test;

struct Encoded {
    int result;
    Bytes epc;
};

Encoded encode(const std::string& uri) {
    unsigned char epc[64];
    int bytes = -1;
    const int result = VarnelEpcFromTagUri(uri.c_str(), epc, sizeof epc, &bytes);
    return {result, Bytes(epc, epc + (result == VARNEL_RESULT_OK ? bytes : 0))};
}

std::string tagUriOf(const Bytes& epc, int* result = nullptr) {
    char uri[256];
    const int r = VarnelEpcToTagUri(epc.data(), static_cast<int>(epc.size()), uri, sizeof uri);
    if (result) *result = r;
    return uri;
}

std::string pureUriOf(const Bytes& epc, int* result = nullptr) {
    char uri[256];
    const int r = VarnelEpcToUri(epc.data(), static_cast<int>(epc.size()), uri, sizeof uri);
    if (result) *result = r;
    return uri;
}

// --- examples --------------------------------------------------------------------------------

struct Example {
    const char* tagUri;
    const char* hex;  // "" where only the URI forms are published
    const char* pureUri;
    const char* elementString;
    const char* digitalLink;
};

const Example examples[] = {
    {"urn:epc:tag:sgtin-96:3.0614141.812345.6789", "3074257BF7194E4000001A85",
     "urn:epc:id:sgtin:0614141.812345.6789", "(01)80614141123458(21)6789",
     "https://id.gs1.org/01/80614141123458/21/6789"},
    {"urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb", "",
     "urn:epc:id:sgtin:0614141.812345.32a%2Fb", "(01)80614141123458(21)32a/b",
     "https://id.gs1.org/01/80614141123458/21/32a%2Fb"},
    {"urn:epc:tag:sscc-96:0.0614141.1234567890", "", "urn:epc:id:sscc:0614141.1234567890",
     "(00)106141412345678908", "https://id.gs1.org/00/106141412345678908"},
    {"urn:epc:tag:sgln-96:1.0614141.12345.400", "", "urn:epc:id:sgln:0614141.12345.400",
     "(414)0614141123452(254)400", "https://id.gs1.org/414/0614141123452/254/400"},
    {"urn:epc:tag:sgln-96:1.0614141.12345.0", "", "urn:epc:id:sgln:0614141.12345.0",
     "(414)0614141123452", "https://id.gs1.org/414/0614141123452"},
    {"urn:epc:tag:sgln-195:1.0614141.12345.32a%2Fb", "", "urn:epc:id:sgln:0614141.12345.32a%2Fb",
     "(414)0614141123452(254)32a/b", "https://id.gs1.org/414/0614141123452/254/32a%2Fb"},
    {"urn:epc:tag:grai-96:0.0614141.12345.400", "", "urn:epc:id:grai:0614141.12345.400",
     "(8003)00614141123452400", "https://id.gs1.org/8003/00614141123452400"},
    {"urn:epc:tag:grai-170:0.0614141.12345.32a%2Fb", "", "urn:epc:id:grai:0614141.12345.32a%2Fb",
     "(8003)0061414112345232a/b", "https://id.gs1.org/8003/0061414112345232a%2Fb"},
    {"urn:epc:tag:giai-96:0.0614141.12345400", "", "urn:epc:id:giai:0614141.12345400",
     "(8004)061414112345400", "https://id.gs1.org/8004/061414112345400"},
    {"urn:epc:tag:giai-202:0.0614141.12345ABC%2F-", "", "urn:epc:id:giai:0614141.12345ABC%2F-",
     "(8004)061414112345ABC/-", "https://id.gs1.org/8004/061414112345ABC%2F-"},
    {"urn:epc:tag:gsrn-96:0.0614141.1234567890", "", "urn:epc:id:gsrn:0614141.1234567890",
     "(8018)061414112345678902", "https://id.gs1.org/8018/061414112345678902"},
    {"urn:epc:tag:gsrnp-96:0.0614141.1234567890", "", "urn:epc:id:gsrnp:0614141.1234567890",
     "(8017)061414112345678902", "https://id.gs1.org/8017/061414112345678902"},
    {"urn:epc:tag:gdti-96:0.0614141.12345.400", "", "urn:epc:id:gdti:0614141.12345.400",
     "(253)0614141123452400", "https://id.gs1.org/253/0614141123452400"},
    {"urn:epc:tag:gdti-174:0.0614141.12345.ABC123", "", "urn:epc:id:gdti:0614141.12345.ABC123",
     "(253)0614141123452ABC123", "https://id.gs1.org/253/0614141123452ABC123"},
    {"urn:epc:tag:sgcn-96:0.4012345.67890.04711", "", "urn:epc:id:sgcn:4012345.67890.04711",
     "(255)401234567890104711", "https://id.gs1.org/255/401234567890104711"},
    {"urn:epc:tag:itip-110:0.4012345.012345.01.02.987", "",
     "urn:epc:id:itip:4012345.012345.01.02.987", "(8006)040123451234560102(21)987",
     "https://id.gs1.org/8006/040123451234560102/21/987"},
    {"urn:epc:tag:itip-212:0.4012345.012345.01.02.ABC%25", "",
     "urn:epc:id:itip:4012345.012345.01.02.ABC%25", "(8006)040123451234560102(21)ABC%",
     "https://id.gs1.org/8006/040123451234560102/21/ABC%25"},
    {"urn:epc:tag:cpi-96:0.0614141.123.123456", "", "urn:epc:id:cpi:0614141.123.123456",
     "(8010)0614141123(8011)123456", "https://id.gs1.org/8010/0614141123/8011/123456"},
    {"urn:epc:tag:cpi-var:0.0614141.123ABC.123456789", "",
     "urn:epc:id:cpi:0614141.123ABC.123456789", "(8010)0614141123ABC(8011)123456789",
     "https://id.gs1.org/8010/0614141123ABC/8011/123456789"},
    {"urn:epc:tag:cpi-var:0.0614141.5PQ7%2FZ43%23.12345", "",
     "urn:epc:id:cpi:0614141.5PQ7%2FZ43%23.12345", "(8010)06141415PQ7/Z43#(8011)12345",
     "https://id.gs1.org/8010/06141415PQ7%2FZ43%23/8011/12345"},
    {"urn:epc:tag:gid-96:95100000.12345.400", "", "urn:epc:id:gid:95100000.12345.400", "", ""},
    {"urn:epc:tag:usdod-96:3.2S194.12345678901", "", "urn:epc:id:usdod:2S194.12345678901", "", ""},
    {"urn:epc:tag:adi-var:3.W81X9C.3KL984PX1.2WMA52", "", "urn:epc:id:adi:W81X9C.3KL984PX1.2WMA52",
     "", ""},
    {"urn:epc:tag:adi-var:0.35962..PQ7%2FZ43", "", "urn:epc:id:adi:35962..PQ7%2FZ43", "", ""},
};

TEST(EpcExamples, EveryFormBothWays) {
    for (const Example& e : examples) {
        SCOPED_TRACE(e.tagUri);
        const Encoded encoded = encode(e.tagUri);
        ASSERT_EQ(encoded.result, VARNEL_RESULT_OK);
        if (*e.hex) {
            EXPECT_EQ(toHex(encoded.epc), e.hex);
        }
        EXPECT_EQ(encoded.epc.size() % 2, 0u);
        const Decoded d = decode(encoded.epc);
        ASSERT_EQ(d.result, VARNEL_RESULT_OK);
        EXPECT_STREQ(d.identity.tagUri, e.tagUri);
        EXPECT_STREQ(d.identity.uri, e.pureUri);
        EXPECT_STREQ(d.identity.elementString, e.elementString);
        EXPECT_STREQ(d.identity.digitalLink, e.digitalLink);
        EXPECT_EQ(tagUriOf(encoded.epc), e.tagUri);
        EXPECT_EQ(pureUriOf(encoded.epc), e.pureUri);
    }
}

TEST(EpcExamples, FieldsOfTheTradeItemExample) {
    const Decoded d = decode(fromHex("3074257BF7194E4000001A85"));
    ASSERT_EQ(d.result, VARNEL_RESULT_OK);
    EXPECT_EQ(d.identity.scheme, VARNEL_EPC_SGTIN_96);
    EXPECT_EQ(d.identity.bits, 96);
    EXPECT_EQ(d.identity.filter, 3);
    EXPECT_EQ(d.identity.partition, 5);
    EXPECT_EQ(d.identity.companyPrefixDigits, 7);
    EXPECT_STREQ(d.identity.schemeName, "sgtin-96");
    EXPECT_STREQ(d.identity.companyPrefix, "0614141");
    EXPECT_STREQ(d.identity.reference, "812345");
    EXPECT_STREQ(d.identity.serial, "6789");
    EXPECT_STREQ(d.identity.gs1Key, "80614141123458");
    EXPECT_EQ(d.identity.piece, -1);
}

TEST(EpcExamples, RawUriForOtherHeadersAndRawUrisEncodeBack) {
    const Bytes epc = fromHex("E2801100200012345678ABCD");
    int result = 0;
    EXPECT_EQ(pureUriOf(epc, &result), "urn:epc:raw:96.xE2801100200012345678ABCD");
    EXPECT_EQ(result, VARNEL_IDENTITY_UNKNOWN_SCHEME);
    const Decoded d = decode(epc);
    EXPECT_EQ(d.result, VARNEL_IDENTITY_UNKNOWN_SCHEME);
    EXPECT_EQ(d.identity.scheme, VARNEL_EPC_NOT_DECODED);
    EXPECT_STREQ(d.identity.uri, "urn:epc:raw:96.xE2801100200012345678ABCD");
    const Encoded back = encode("urn:epc:raw:96.xE2801100200012345678ABCD");
    ASSERT_EQ(back.result, VARNEL_RESULT_OK);
    EXPECT_EQ(back.epc, epc);
}

// The worked examples of the tag data standard, each scheme's: the hex as published (its last
// digit may hold pad bits), the tag URI and the pure identity.
struct PublishedExample {
    const char* tagUri;
    const char* pureUri;
    const char* hex;
};

const PublishedExample publishedExamples[] = {
    {"urn:epc:tag:sgtin-96:3.0614141.812345.6789", "urn:epc:id:sgtin:0614141.812345.6789",
     "3074257BF7194E4000001A85"},
    {"urn:epc:tag:sgtin-198:3.0614141.712345.32a%2Fb", "urn:epc:id:sgtin:0614141.712345.32a%2Fb",
     "3674257BF6B7A659B2C2BF1000000000000000000000000000"},
    {"urn:epc:tag:sscc-96:3.0614141.1234567890", "urn:epc:id:sscc:0614141.1234567890",
     "3174257BF4499602D2000000"},
    {"urn:epc:tag:sgln-96:3.0614141.12345.5678", "urn:epc:id:sgln:0614141.12345.5678",
     "3274257BF46072000000162E"},
    {"urn:epc:tag:sgln-195:3.0614141.12345.32a%2Fb", "urn:epc:id:sgln:0614141.12345.32a%2Fb",
     "3974257BF46072CD9615F8800000000000000000000000000"},
    {"urn:epc:tag:grai-96:3.0614141.12345.5678", "urn:epc:id:grai:0614141.12345.5678",
     "3374257BF40C0E400000162E"},
    {"urn:epc:tag:grai-170:3.0614141.12345.32a%2Fb", "urn:epc:id:grai:0614141.12345.32a%2Fb",
     "3774257BF40C0E59B2C2BF100000000000000000000"},
    {"urn:epc:tag:giai-96:3.0614141.5678", "urn:epc:id:giai:0614141.5678",
     "3474257BF40000000000162E"},
    {"urn:epc:tag:giai-202:3.0614141.32a%2Fb", "urn:epc:id:giai:0614141.32a%2Fb",
     "3874257BF59B2C2BF1000000000000000000000000000000000"},
    {"urn:epc:tag:gsrn-96:3.0614141.1234567890", "urn:epc:id:gsrn:0614141.1234567890",
     "2D74257BF4499602D2000000"},
    {"urn:epc:tag:gsrnp-96:3.0614141.1234567890", "urn:epc:id:gsrnp:0614141.1234567890",
     "2E74257BF4499602D2000000"},
    {"urn:epc:tag:gdti-96:3.0614141.12345.5678", "urn:epc:id:gdti:0614141.12345.5678",
     "2C74257BF46072000000162E"},
    {"urn:epc:tag:gdti-174:3.4012345.98765.ABCDefgh012345678",
     "urn:epc:id:gdti:4012345.98765.ABCDefgh012345678",
     "3E74F4E4E7039B061438997367D0C18B266D1AB66EE0"},
    {"urn:epc:tag:cpi-96:3.0614141.98765.12345", "urn:epc:id:cpi:0614141.98765.12345",
     "3C74257BF400C0E680003039"},
    {"urn:epc:tag:cpi-var:3.0614141.5PQ7%2FZ43.12345", "urn:epc:id:cpi:0614141.5PQ7%2FZ43.12345",
     "3D74257BF75411DEF6B4CC00000003039"},
    {"urn:epc:tag:sgcn-96:3.4012345.67890.04711", "urn:epc:id:sgcn:4012345.67890.04711",
     "3F74F4E4E612640000019907"},
    {"urn:epc:tag:gid-96:31415.271828.1414", "urn:epc:id:gid:31415.271828.1414",
     "350007AB70425D4000000586"},
    {"urn:epc:tag:usdod-96:3.CAGEY.5678", "urn:epc:id:usdod:CAGEY.5678",
     "2F320434147455900000162E"},
    {"urn:epc:tag:adi-var:3.35962.PQ7VZ4.M37GXB92", "urn:epc:id:adi:35962.PQ7VZ4.M37GXB92",
     "3B0E0CF5E76C9047759AD00373DC7602E7200"},
    {"urn:epc:tag:itip-110:3.4012345.012345.01.02.987", "urn:epc:id:itip:4012345.012345.01.02.987",
     "4074F4E4E40C0E40820000000F6C"},
    {"urn:epc:tag:itip-212:3.4012345.012345.01.02.mw133",
     "urn:epc:id:itip:4012345.012345.01.02.mw133",
     "4174F4E4E40C0E4082DBDD8B36600000000000000000000000000000"},
};

TEST(EpcExamples, ThePublishedExamplesOfEveryScheme) {
    for (const PublishedExample& e : publishedExamples) {
        SCOPED_TRACE(e.tagUri);
        const Encoded encoded = encode(e.tagUri);
        ASSERT_EQ(encoded.result, VARNEL_RESULT_OK);
        // Ours is whole words: the published digits, then zeros.
        const std::string hex = toHex(encoded.epc);
        const std::string published = e.hex;
        ASSERT_GE(hex.size(), published.size());
        EXPECT_EQ(hex.substr(0, published.size()), published);
        EXPECT_EQ(hex.find_first_not_of('0', published.size()), std::string::npos) << hex;
        EXPECT_EQ(pureUriOf(encoded.epc), e.pureUri);
        EXPECT_EQ(tagUriOf(encoded.epc), e.tagUri);
        // The published bytes themselves, padded to whole words as a tag holds them.
        Bytes words = fromHex(published + std::string(published.size() % 2, '0'));
        if (words.size() % 2) words.push_back(0);
        EXPECT_EQ(tagUriOf(words), e.tagUri);
    }
}

// --- seeded round trip -----------------------------------------------------------------------

const std::string gs1Characters =
    "!\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
const std::string cpiCharacters = "#-/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string adiCharacters = "-/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string cageCharacters = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";

class Fields {
  public:
    explicit Fields(unsigned seed) : random_(seed) {}
    std::uint64_t below(std::uint64_t limit) {
        return std::uniform_int_distribution<std::uint64_t>(0, limit - 1)(random_);
    }
    int between(int low, int high) { return static_cast<int>(low + below(high - low + 1)); }
    std::string integer(std::uint64_t limit) { return std::to_string(below(limit)); }
    std::string digits(int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += static_cast<char>('0' + below(10));
        return s;
    }
    std::string text(const std::string& set, int minChars, int maxChars) {
        std::string s;
        const int n = between(minChars, maxChars);
        for (int i = 0; i < n; ++i) {
            const char c = set[below(set.size())];
            if (std::string("\"%&/<>?#").find(c) != std::string::npos) {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                s += escaped;
            } else {
                s += c;
            }
        }
        return s;
    }
    std::string cage() { return text(cageCharacters, 5, 6); }

  private:
    std::mt19937_64 random_;
};

// A random tag URI of the scheme, every field anywhere in its range.
std::string randomTagUri(const std::string& scheme, Fields& f) {
    const int prefixDigits = f.between(6, 12);
    const std::string prefix = f.digits(prefixDigits);
    const std::string gs1Head =
        "urn:epc:tag:" + scheme + ":" + std::to_string(f.below(8)) + "." + prefix + ".";
    const std::uint64_t two38 = 1ull << 38, two41 = 1ull << 41;
    const auto serial7 = [&](int maxChars) { return f.text(gs1Characters, 1, maxChars); };
    if (scheme == "sgtin-96") return gs1Head + f.digits(13 - prefixDigits) + "." + f.integer(two38);
    if (scheme == "sgtin-198") return gs1Head + f.digits(13 - prefixDigits) + "." + serial7(20);
    if (scheme == "sscc-96" || scheme == "gsrn-96" || scheme == "gsrnp-96")
        return gs1Head + f.digits(17 - prefixDigits);
    if (scheme == "sgln-96" || scheme == "gdti-96")
        return gs1Head + f.digits(12 - prefixDigits) + "." + f.integer(two41);
    if (scheme == "sgln-195") return gs1Head + f.digits(12 - prefixDigits) + "." + serial7(20);
    if (scheme == "grai-96") return gs1Head + f.digits(12 - prefixDigits) + "." + f.integer(two38);
    if (scheme == "grai-170") return gs1Head + f.digits(12 - prefixDigits) + "." + serial7(16);
    if (scheme == "gdti-174") return gs1Head + f.digits(12 - prefixDigits) + "." + serial7(17);
    if (scheme == "sgcn-96")
        return gs1Head + f.digits(12 - prefixDigits) + "." + f.digits(f.between(1, 12));
    if (scheme == "giai-96") return gs1Head + f.integer(1'000'000'000'000ull);
    if (scheme == "giai-202") return gs1Head + f.text(gs1Characters, 1, 30 - prefixDigits);
    const std::string pair = [&] {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%02d.%02d", f.between(0, 99), f.between(0, 99));
        return std::string(buffer);
    }();
    if (scheme == "itip-110")
        return gs1Head + f.digits(13 - prefixDigits) + "." + pair + "." + f.integer(two38);
    if (scheme == "itip-212")
        return gs1Head + f.digits(13 - prefixDigits) + "." + pair + "." + serial7(20);
    std::uint64_t partLimit = 1;
    for (int i = 0; i < 15 - prefixDigits; ++i) partLimit *= 10;
    if (scheme == "cpi-96") return gs1Head + f.integer(partLimit) + "." + f.integer(1ull << 31);
    if (scheme == "cpi-var")
        return gs1Head + f.text(cpiCharacters, 1, 30 - prefixDigits) + "." +
               f.integer(1'000'000'000'000ull);
    if (scheme == "gid-96")
        return "urn:epc:tag:gid-96:" + f.integer(1ull << 28) + "." + f.integer(1ull << 24) + "." +
               f.integer(1ull << 36);
    if (scheme == "usdod-96")
        return "urn:epc:tag:usdod-96:" + std::to_string(f.below(16)) + "." + f.cage() + "." +
               f.integer(1ull << 36);
    if (scheme == "adi-var")
        return "urn:epc:tag:adi-var:" + std::to_string(f.below(64)) + "." + f.cage() + "." +
               f.text(adiCharacters, 0, 32) + "." + f.text(adiCharacters, 1, 30);
    ADD_FAILURE() << "no generator for " << scheme;
    return {};
}

TEST(EpcRoundTrip, EveryFieldOfEverySchemeBothWays) {
    const char* schemes[] = {"sgtin-96", "sgtin-198", "sscc-96",  "sgln-96",  "sgln-195", "grai-96",
                             "grai-170", "giai-96",   "giai-202", "gsrn-96",  "gsrnp-96", "gdti-96",
                             "gdti-174", "sgcn-96",   "itip-110", "itip-212", "gid-96",   "cpi-96",
                             "cpi-var",  "adi-var",   "usdod-96"};
    Fields f(20261225);
    for (const char* scheme : schemes) {
        for (int i = 0; i < 400; ++i) {
            const std::string uri = randomTagUri(scheme, f);
            SCOPED_TRACE(uri);
            const Encoded encoded = encode(uri);
            ASSERT_EQ(encoded.result, VARNEL_RESULT_OK);
            int result = -1;
            ASSERT_EQ(tagUriOf(encoded.epc, &result), uri);
            ASSERT_EQ(result, VARNEL_RESULT_OK);
            const Decoded d = decode(encoded.epc);
            ASSERT_EQ(d.result, VARNEL_RESULT_OK);
            EXPECT_STREQ(d.identity.schemeName, scheme);
            // The pure identity is the tag URI without the filter.
            std::string pure = uri.substr(std::strlen("urn:epc:tag:"));
            pure = pure.substr(pure.find(':') + 1);
            pure = pure.substr(pure.find('.') + 1);
            if (std::string(scheme) == "gid-96")
                pure = uri.substr(std::strlen("urn:epc:tag:gid-96:"));
            EXPECT_EQ(std::string(d.identity.uri),
                      "urn:epc:id:" + std::string(scheme).substr(0, std::string(scheme).find('-')) +
                          ":" + pure);
            EXPECT_EQ(pureUriOf(encoded.epc), d.identity.uri);
            // And the bits encode back to themselves.
            EXPECT_EQ(encode(d.identity.tagUri).epc, encoded.epc);
        }
    }
}

// The URIs of the integer schemes are written straight from the bits, beside the decoder that
// fills VarnelDecodeEpc: on any bits, any length and any buffer size both give the same text and
// the same result.
TEST(EpcRoundTrip, UrisFromTheBitsAgreeWithTheDecoderOnAnyBits) {
    // Those schemes, and SGCN-96 whose serial the decoder alone reads.
    const unsigned char headers[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x2D,
                                     0x2E, 0x2C, 0x40, 0x35, 0x3C, 0x3F};
    std::mt19937 random(20261226);
    for (unsigned char header : headers) {
        SCOPED_TRACE(static_cast<int>(header));
        int accepted = 0;
        for (int i = 0; i < 3000; ++i) {
            Bytes epc(1 + random() % 17);
            for (unsigned char& b : epc) b = static_cast<unsigned char>(random());
            epc[0] = header;
            // Mostly the scheme's own lengths, bits past the scheme's end mostly zero.
            if (i % 4 != 0) epc.resize(header == 0x40 ? 14 : 12);
            if (i % 3 == 0 && epc.size() == 14) epc[13] &= 0xFC;
            // Partitions 0 to 6 mostly, with small company prefixes that fit their digits.
            if (epc.size() > 2 && i % 5 != 0)
                epc[1] = static_cast<unsigned char>((epc[1] & 0xE3) | (random() % 7) << 2);
            // SSCC, GSRN and GSRNP end in 24 reserved bits.
            if (epc.size() == 12 && i % 2 == 0) epc[9] = epc[10] = epc[11] = 0;
            SCOPED_TRACE(toHex(epc));
            const Decoded d = decode(epc);
            accepted += d.result == VARNEL_RESULT_OK;
            const std::size_t sizes[] = {sizeof(char[256]), 1 + random() % 64};
            for (std::size_t size : sizes) {
                char pure[256], tag[256];
                const int n = static_cast<int>(epc.size()), s = static_cast<int>(size);
                const int pureResult = VarnelEpcToUri(epc.data(), n, pure, s);
                const int tagResult = VarnelEpcToTagUri(epc.data(), n, tag, s);
                const bool fits = size > std::strlen(d.identity.uri);
                ASSERT_EQ(pureResult, fits ? d.result : VARNEL_BUFFER_TOO_SMALL);
                ASSERT_STREQ(pure, fits ? d.identity.uri : "");
                if (d.result == VARNEL_RESULT_OK) {
                    const bool tagFits = size > std::strlen(d.identity.tagUri);
                    ASSERT_EQ(tagResult, tagFits ? d.result : VARNEL_BUFFER_TOO_SMALL);
                    ASSERT_STREQ(tag, tagFits ? d.identity.tagUri : "");
                } else {
                    ASSERT_EQ(tagResult, pureResult);
                    ASSERT_STREQ(tag, pure);
                }
            }
        }
        // Both sides of the comparison were seen: identities as well as refusals.
        EXPECT_GT(accepted, 300);
        EXPECT_LT(accepted, 2700);
    }
}

// --- refusals --------------------------------------------------------------------------------

struct BinaryRefusal {
    const char* what;
    const char* hex;
    int result;
};

const BinaryRefusal binaryRefusals[] = {
    {"partition 7", "307C257BF7194E4000001A85", VARNEL_IDENTITY_BAD_PARTITION},
    {"one byte short", "3074257BF7194E4000001A", VARNEL_IDENTITY_BAD_LENGTH},
    {"a word too long", "3074257BF7194E4000001A850000", VARNEL_IDENTITY_BAD_LENGTH},
    {"header alone", "30", VARNEL_IDENTITY_BAD_LENGTH},
    {"company prefix of 7 digits holding 16777215", "3077FFFFF7194E4000001A85",
     VARNEL_IDENTITY_BAD_FIELD},
    {"item reference past its digits (partition 0: 4 bits, 1 digit, 15)",
     "30600000000003C000000000", VARNEL_IDENTITY_BAD_FIELD},
    {"SSCC with reserved bits set", "3174257BF4499602D2000001", VARNEL_IDENTITY_BAD_FIELD},
    {"GSRN with reserved bits set", "2D74257BF4499602D2800000", VARNEL_IDENTITY_BAD_FIELD},
    {"SGCN serial without its leading 1 (holds 0)", "3F74257BF460E40000000000",
     VARNEL_IDENTITY_BAD_FIELD},
    {"SGLN-96 prefix field 0 digits holding 1 (partition 0)", "3200000000000800000190",
     VARNEL_IDENTITY_BAD_LENGTH},
    {"empty CPI-var", "3D14257BF400000000000000", VARNEL_IDENTITY_BAD_FIELD},
    {"CPI-var without terminator", "3D0000000000001041041041", VARNEL_IDENTITY_BAD_LENGTH},
};

TEST(EpcRefusals, BinaryNeverGivesAnIdentity) {
    for (const BinaryRefusal& r : binaryRefusals) {
        SCOPED_TRACE(r.what);
        const Bytes epc = fromHex(r.hex);
        const Decoded d = decode(epc);
        EXPECT_EQ(d.result, r.result);
        EXPECT_STREQ(d.identity.tagUri, "");
        EXPECT_STREQ(d.identity.uri,
                     ("urn:epc:raw:" + std::to_string(epc.size() * 8) + ".x" + r.hex).c_str());
        int result = 0;
        pureUriOf(epc, &result);
        EXPECT_EQ(result, r.result);
    }
}

// Bits built from a valid encoding with one field changed: characters outside the set, padding
// that is not zero, piece numbers past 99.
TEST(EpcRefusals, CharactersPaddingAndRanges) {
    Bytes sgtin198 = encode("urn:epc:tag:sgtin-198:3.0614141.812345.AB").epc;
    ASSERT_EQ(sgtin198.size(), 26u);
    // The serial starts at bit 58: its first character becomes a space (0x20, not allowed).
    Bytes space = sgtin198;
    const auto setBits = [](Bytes& b, int pos, int count, unsigned value) {
        for (int i = 0; i < count; ++i) {
            const int bit = pos + i;
            const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
            if ((value >> (count - 1 - i)) & 1)
                b[bit / 8] |= mask;
            else
                b[bit / 8] &= static_cast<unsigned char>(~mask);
        }
    };
    setBits(space, 58, 7, 0x20);
    EXPECT_EQ(decode(space).result, VARNEL_IDENTITY_BAD_FIELD);
    Bytes padding = sgtin198;
    setBits(padding, 58 + 7 * 5, 1, 1);  // inside the field after the terminator
    EXPECT_EQ(decode(padding).result, VARNEL_IDENTITY_BAD_FIELD);
    Bytes tail = sgtin198;
    tail.back() |= 1;  // past bit 198, in the word's padding
    EXPECT_EQ(decode(tail).result, VARNEL_IDENTITY_BAD_FIELD);

    Bytes itip = encode("urn:epc:tag:itip-110:0.4012345.012345.01.02.987").epc;
    setBits(itip, 58, 7, 100);
    EXPECT_EQ(decode(itip).result, VARNEL_IDENTITY_BAD_FIELD);

    Bytes adi = encode("urn:epc:tag:adi-var:3.W81X9C.3KL984PX1.2WMA52").epc;
    setBits(adi, 14 + 6, 6, 'I' & 0x3F);  // the CAGE code's second character: I is not used
    EXPECT_EQ(decode(adi).result, VARNEL_IDENTITY_BAD_FIELD);
}

struct UriRefusal {
    const char* uri;
    int result;
};

const UriRefusal uriRefusals[] = {
    {"urn:epc:tag:sgtin-96:3.0614141.812345.06789", VARNEL_IDENTITY_BAD_FIELD},  // leading zero
    {"urn:epc:tag:sgtin-96:3.0614141.812345.274877906944", VARNEL_IDENTITY_BAD_FIELD},  // 2^38
    {"urn:epc:tag:sgtin-96:3.0614141.812345.274877906943", VARNEL_RESULT_OK},
    {"urn:epc:tag:sgtin-96:3.0614141.81234.6789", VARNEL_IDENTITY_BAD_FIELD},   // 12 digits in all
    {"urn:epc:tag:sgtin-96:3.06141.8123456.6789", VARNEL_IDENTITY_BAD_FIELD},   // 5-digit prefix
    {"urn:epc:tag:sgtin-96:8.0614141.812345.6789", VARNEL_IDENTITY_BAD_FIELD},  // filter 8
    {"urn:epc:tag:sgtin-96:3.0614141.812345.-1", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:sgtin-96:3.0614141.812345", VARNEL_IDENTITY_BAD_URI},
    {"urn:epc:tag:sgtin-99:3.0614141.812345.6789", VARNEL_IDENTITY_BAD_URI},
    {"urn:epc:id:sgtin:0614141.812345.6789", VARNEL_IDENTITY_BAD_URI},
    {"", VARNEL_IDENTITY_BAD_URI},
    {"urn:epc:tag:sgtin-198:3.0614141.812345.123456789012345678901", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:sgtin-198:3.0614141.812345.", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:sgtin-198:3.0614141.812345.a/b", VARNEL_IDENTITY_BAD_FIELD},  // '/' unescaped
    {"urn:epc:tag:sgtin-198:3.0614141.812345.a%2", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:sgtin-198:3.0614141.812345.a%20b", VARNEL_IDENTITY_BAD_FIELD},  // space
    {"urn:epc:tag:sgtin-198:3.0614141.812345.a.b", VARNEL_RESULT_OK},  // dots belong to it
    {"urn:epc:tag:sgcn-96:0.4012345.67890.0471100000000", VARNEL_IDENTITY_BAD_FIELD},  // 13 digits
    {"urn:epc:tag:itip-110:0.4012345.012345.1.02.987", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:cpi-96:0.061414112345.1000.1", VARNEL_IDENTITY_BAD_FIELD},  // 4 digits for 3
    {"urn:epc:tag:cpi-var:0.0614141.abc.1", VARNEL_IDENTITY_BAD_FIELD},       // lowercase
    {"urn:epc:tag:cpi-var:0.0614141.ABC.1000000000000", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:usdod-96:3.2SI94.1", VARNEL_IDENTITY_BAD_FIELD},  // I is not a CAGE character
    {"urn:epc:tag:usdod-96:3.2S19.1", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:adi-var:3.W81X9C.3KL984PX1.", VARNEL_IDENTITY_BAD_FIELD},  // empty serial
    {"urn:epc:tag:adi-var:64.W81X9C.3KL984PX1.2", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:tag:gid-96:268435456.1.1", VARNEL_IDENTITY_BAD_FIELD},
    {"urn:epc:raw:96.x3074257BF7194E4000001A8", VARNEL_IDENTITY_BAD_URI},
    {"urn:epc:raw:96.x3074257BF7194E4000001AGG", VARNEL_IDENTITY_BAD_URI},
};

TEST(EpcRefusals, UrisThatDoNotEncode) {
    for (const UriRefusal& r : uriRefusals) {
        SCOPED_TRACE(r.uri);
        unsigned char epc[64];
        int bytes = -1;
        EXPECT_EQ(VarnelEpcFromTagUri(r.uri, epc, sizeof epc, &bytes), r.result);
        if (r.result != VARNEL_RESULT_OK) {
            EXPECT_EQ(bytes, 0);
        }
    }
}

// --- the '+' schemes -------------------------------------------------------------------------

// Whatever follows their header, such an EPC is named with its filter, and either decoded (its
// texts then encode back to the same AIs) or refused and shown raw (identity_plus_test.cpp has
// the values themselves).
struct PlusScheme {
    unsigned char header;
    int scheme;
    const char* name;
    const char* text;  // an identity of the scheme, mutated below
};

const PlusScheme plusSchemes[] = {
    {0xF0, VARNEL_EPC_CPI_PLUS, "cpi+", "(8010)0614141ABC(8011)12"},
    {0xF1, VARNEL_EPC_GRAI_PLUS, "grai+", "(8003)00614141123452X"},
    {0xF2, VARNEL_EPC_SGLN_PLUS, "sgln+", "(414)0614141123452(254)7"},
    {0xF3, VARNEL_EPC_ITIP_PLUS, "itip+", "(8006)040123451234560102(21)9"},
    {0xF4, VARNEL_EPC_GSRN_PLUS, "gsrn+", "(8018)061414112345678902"},
    {0xF5, VARNEL_EPC_GSRNP_PLUS, "gsrnp+", "(8017)061414112345678902"},
    {0xF6, VARNEL_EPC_GDTI_PLUS, "gdti+", "(253)0614141123452A"},
    {0xF7, VARNEL_EPC_SGTIN_PLUS, "sgtin+", "(01)80614141123458(21)6789"},
    {0xF8, VARNEL_EPC_SGCN_PLUS, "sgcn+", "(255)401234567890104711"},
    {0xF9, VARNEL_EPC_SSCC_PLUS, "sscc+", "(00)106141412345678908(10)ab"},
    {0xFA, VARNEL_EPC_GIAI_PLUS, "giai+", "(8004)061414112345400"},
    {0xFB, VARNEL_EPC_DSGTIN_PLUS, "dsgtin+", "(01)80614141123458(21)6789(17)220630"},
};

TEST(EpcPlusSchemes, NamedWithTheirFilterAndDecodedOrShownRaw) {
    std::mt19937 random(20261226);
    int decoded = 0;
    for (const PlusScheme& p : plusSchemes) {
        SCOPED_TRACE(p.name);
        for (int i = 0; i < 2000; ++i) {
            unsigned char start[64];
            int startBytes = 0;
            ASSERT_EQ(VarnelEpcFromDigitalLink(p.text, p.scheme, static_cast<int>(random() % 8),
                                               start, sizeof start, &startBytes),
                      VARNEL_RESULT_OK);
            Bytes epc(start, start + startBytes);
            // Some bits flipped, some bytes added or taken away; the header kept.
            for (unsigned flips = random() % 3; flips; --flips)
                epc[1 + random() % (epc.size() - 1)] ^=
                    static_cast<unsigned char>(1u << random() % 8);
            if (random() % 4 == 0) epc.push_back(static_cast<unsigned char>(random()));
            if (random() % 4 == 0) epc.resize(2 + random() % (epc.size() - 1));
            SCOPED_TRACE(toHex(epc));
            const std::string raw =
                "urn:epc:raw:" + std::to_string(epc.size() * 8) + ".x" + toHex(epc);
            const Decoded d = decode(epc);
            EXPECT_EQ(d.identity.scheme, p.scheme);
            EXPECT_STREQ(d.identity.schemeName, p.name);
            EXPECT_EQ(d.identity.filter, (epc[1] >> 4) & 7);  // after the data toggle bit
            EXPECT_EQ(d.identity.dataToggle, epc[1] >> 7);
            int pureResult = 0, tagResult = 0;
            const std::string pure = pureUriOf(epc, &pureResult);
            EXPECT_EQ(pureResult, d.result);
            EXPECT_EQ(tagUriOf(epc, &tagResult), raw);
            EXPECT_EQ(tagResult, d.result);
            // Such a tag is written through its raw URI, bytes for bytes.
            const Encoded back = encode(raw);
            ASSERT_EQ(back.result, VARNEL_RESULT_OK);
            EXPECT_EQ(back.epc, epc);
            if (d.result != VARNEL_RESULT_OK) {
                EXPECT_EQ(d.identity.uri, raw);
                EXPECT_EQ(pure, raw);
                for (const char* text :
                     {d.identity.tagUri, d.identity.elementString, d.identity.digitalLink})
                    EXPECT_STREQ(text, "");
                continue;
            }
            ++decoded;
            EXPECT_EQ(pure, d.identity.digitalLink);
            unsigned char again[64];
            int againBytes = 0;
            ASSERT_EQ(VarnelEpcFromDigitalLink(d.identity.digitalLink, p.scheme, d.identity.filter,
                                               again, sizeof again, &againBytes),
                      VARNEL_RESULT_OK);
            const Decoded redone = decode(Bytes(again, again + againBytes));
            ASSERT_EQ(redone.result, VARNEL_RESULT_OK);
            EXPECT_STREQ(redone.identity.digitalLink, d.identity.digitalLink);
        }
    }
    EXPECT_GT(decoded, 2000);
}

TEST(EpcPlusSchemes, ShortHeadersNeighboursAndTagUrisAreRefused) {
    // The header alone: the filter is past the end.
    const Decoded alone = decode(fromHex("F7"));
    EXPECT_EQ(alone.result, VARNEL_IDENTITY_BAD_LENGTH);
    EXPECT_EQ(alone.identity.scheme, VARNEL_EPC_SGTIN_PLUS);
    EXPECT_EQ(alone.identity.filter, -1);
    EXPECT_STREQ(alone.identity.uri, "urn:epc:raw:8.xF7");
    // The headers either side of the range name no scheme.
    for (const char* hex : {"EF30000000000000", "FC30000000000000", "FF30000000000000"}) {
        SCOPED_TRACE(hex);
        const Decoded d = decode(fromHex(hex));
        EXPECT_EQ(d.result, VARNEL_IDENTITY_UNKNOWN_SCHEME);
        EXPECT_EQ(d.identity.scheme, VARNEL_EPC_NOT_DECODED);
        EXPECT_STREQ(d.identity.schemeName, "");
    }
    // The translation files give these schemes no tag URI.
    for (const char* uri : {"urn:epc:tag:sgtin+:3.0614141.812345.6789", "urn:epc:tag:sscc+:0.1",
                            "urn:epc:tag:dsgtin+:0.0.1"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(encode(uri).result, VARNEL_IDENTITY_BAD_URI);
    }
}

// --- bounds ----------------------------------------------------------------------------------

TEST(EpcBounds, OutputsStayWithinTheirSizes) {
    const Bytes epc = fromHex("3074257BF7194E4000001A85");
    const std::string uri = "urn:epc:id:sgtin:0614141.812345.6789";
    for (int size = 1; size <= static_cast<int>(uri.size()) + 1; ++size) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 8, '#');
        const int result = VarnelEpcToUri(epc.data(), 12, buffer.data(), size);
        const int expected = size > static_cast<int>(uri.size()) ? int{VARNEL_RESULT_OK}
                                                                 : int{VARNEL_BUFFER_TOO_SMALL};
        EXPECT_EQ(result, expected);
        EXPECT_EQ(buffer[0] == '\0', result != VARNEL_RESULT_OK || uri.empty());
        for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#');
    }
    unsigned char out[16];
    std::memset(out, 0xAA, sizeof out);
    int bytes = -1;
    EXPECT_EQ(VarnelEpcFromTagUri("urn:epc:tag:sgtin-96:3.0614141.812345.6789", out, 11, &bytes),
              VARNEL_BUFFER_TOO_SMALL);
    for (unsigned char b : out) EXPECT_EQ(b, 0xAA);

    char text[8];
    EXPECT_EQ(VarnelEpcToUri(nullptr, 12, text, sizeof text), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelEpcToUri(epc.data(), -1, text, sizeof text), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelEpcToUri(epc.data(), 12, nullptr, 8), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelEpcToUri(epc.data(), 12, text, 0), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelEpcFromTagUri(nullptr, out, 16, &bytes), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelDecodeEpc(epc.data(), 12, nullptr), VARNEL_PARAMETER_ERROR);
}

TEST(EpcBounds, AnOlderSmallerStructGetsOnlyItsSize) {
    struct {
        VarnelEpcIdentity identity;
        unsigned char guard[16];
    } caller;
    std::memset(&caller, 0x5C, sizeof caller);
    caller.identity.size = offsetof(VarnelEpcIdentity, uri);
    const Bytes epc = fromHex("3074257BF7194E4000001A85");
    EXPECT_EQ(VarnelDecodeEpc(epc.data(), 12, &caller.identity), VARNEL_RESULT_OK);
    EXPECT_EQ(caller.identity.size, offsetof(VarnelEpcIdentity, uri));
    EXPECT_STREQ(caller.identity.elementString, "(01)80614141123458(21)6789");
    const auto* rest =
        reinterpret_cast<const unsigned char*>(&caller.identity) + offsetof(VarnelEpcIdentity, uri);
    for (std::size_t i = 0; i < sizeof caller.identity - offsetof(VarnelEpcIdentity, uri); ++i)
        ASSERT_EQ(rest[i], 0x5C);
}

// --- TID -------------------------------------------------------------------------------------

struct TidCase {
    const char* hex;
    int result;
    int allocationClass, maskDesignerId, tagModelNumber, xtid, serialBits;
    const char* maker;
    const char* serial;
};

const TidCase tidCases[] = {
    {"E2801100", VARNEL_RESULT_OK, 0xE2, 0x001, 0x100, 1, -1, "Impinj", ""},
    {"E2003412", VARNEL_RESULT_OK, 0xE2, 0x003, 0x412, 0, 0, "Alien Technology", ""},
    {"E28069952000500101D589CC", VARNEL_RESULT_OK, 0xE2, 0x006, 0x995, 1, 48, "NXP Semiconductors",
     "500101D589CC"},
    {"E2806995000012345678", VARNEL_RESULT_OK, 0xE2, 0x006, 0x995, 1, 0, "NXP Semiconductors", ""},
    {"E28069952000500101D5", VARNEL_IDENTITY_BAD_LENGTH, 0xE2, 0x006, 0x995, 1, 48,
     "NXP Semiconductors", ""},
    {"E2FFF000", VARNEL_RESULT_OK, 0xE2, 0x1FF, 0x000, 1, -1, "", ""},
    // Across the list: its later entries, the one name shortened to fit, the last, one past it.
    {"E2023100", VARNEL_RESULT_OK, 0xE2, 0x023, 0x100, 0, 0, "Gate Elektronik", ""},
    {"E2024401", VARNEL_RESULT_OK, 0xE2, 0x024, 0x401, 0, 0, "RFMicron, Inc.", ""},
    {"E2029001", VARNEL_RESULT_OK, 0xE2, 0x029, 0x001, 0, 0, "Giesecke & Devrient GmbH", ""},
    {"E2036001", VARNEL_RESULT_OK, 0xE2, 0x036, 0x001, 0, 0,
     "Nanjing NARI Micro-Electronic Technology Co.", ""},
    {"E203C000", VARNEL_RESULT_OK, 0xE2, 0x03C, 0x000, 0, 0, "AXEM Technology", ""},
    {"E203D000", VARNEL_RESULT_OK, 0xE2, 0x03D, 0x000, 0, 0, "", ""},
    {"E004A1B2C3D4E5F6", VARNEL_RESULT_OK, 0xE0, 0x04, -1, 0, 48, "", "A1B2C3D4E5F6"},
    {"E2801", VARNEL_IDENTITY_BAD_LENGTH, 0xE2, -1, -1, 0, 0, "", ""},
    {"3074257B", VARNEL_IDENTITY_UNKNOWN_SCHEME, 0x30, -1, -1, 0, 0, "", ""},
};

TEST(TidDecoding, ClassMakerModelAndSerial) {
    for (const TidCase& c : tidCases) {
        SCOPED_TRACE(c.hex);
        const Bytes tid = fromHex(c.hex);
        VarnelTidInfo info{};
        info.size = sizeof info;
        EXPECT_EQ(VarnelDecodeTid(tid.data(), static_cast<int>(tid.size()), &info), c.result);
        EXPECT_EQ(info.allocationClass, c.allocationClass);
        EXPECT_EQ(info.maskDesignerId, c.maskDesignerId);
        EXPECT_EQ(info.tagModelNumber, c.tagModelNumber);
        EXPECT_EQ(info.xtid, c.xtid);
        EXPECT_EQ(info.serialBits, c.serialBits);
        EXPECT_STREQ(info.maker, c.maker);
        EXPECT_STREQ(info.serial, c.serial);
    }
    VarnelTidInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(VarnelDecodeTid(nullptr, 4, &info), VARNEL_PARAMETER_ERROR);
}

}  // namespace

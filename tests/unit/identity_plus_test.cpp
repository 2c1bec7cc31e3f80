// The '+' EPC schemes: the published examples both ways, every AI layout and encoding indicator
// through the data appended after the EPC, each refusal of bits and of texts, and a seeded
// round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "identity_helpers.hpp"
#include "varnel.h"

namespace {

using namespace identity_test;

// Bits written most significant first, then zero-padded to whole 16-bit words as a tag holds them.
struct Bits {
    std::string bits;
    Bits& put(unsigned long long value, int count) {
        for (int i = count - 1; i >= 0; --i) bits += i < 64 && ((value >> i) & 1) ? '1' : '0';
        return *this;
    }
    Bits& digits(const std::string& text) {
        for (char c : text) put(static_cast<unsigned>(c - '0'), 4);
        return *this;
    }
    Bytes bytes() const {
        std::string padded = bits;
        while (padded.size() % 16) padded += '0';
        Bytes out(padded.size() / 8);
        for (std::size_t i = 0; i < padded.size(); ++i)
            if (padded[i] == '1') out[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
        return out;
    }
};

// The printed examples end where their bits end: padded to whole words as a tag holds them.
Bytes fromPrintedHex(std::string hex) {
    while (hex.size() % 4) hex += '0';
    return fromHex(hex);
}

std::string rawUri(const Bytes& epc) {
    return "urn:epc:raw:" + std::to_string(epc.size() * 8) + ".x" + toHex(epc);
}

struct Encoded {
    int result;
    Bytes epc;
};

Encoded encode(const std::string& text, int scheme, int filter) {
    unsigned char epc[64];
    int bytes = -1;
    const int result =
        VarnelEpcFromDigitalLink(text.c_str(), scheme, filter, epc, sizeof epc, &bytes);
    return {result, Bytes(epc, epc + (result == VARNEL_RESULT_OK ? bytes : 0))};
}

std::string uriOf(const Bytes& epc, bool tag, int* result) {
    char uri[256];
    *result = (tag ? VarnelEpcToTagUri : VarnelEpcToUri)(epc.data(), static_cast<int>(epc.size()),
                                                         uri, sizeof uri);
    return uri;
}

unsigned bitsAt(const Bytes& epc, std::size_t pos, int count) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i, ++pos) v = (v << 1) | ((epc[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
}

// --- the published examples --------------------------------------------------------------------

struct Example {
    std::string scheme, hex, elementString, digitalLink;
};

// The string value of "key" in one flat JSON object's text ("" when absent; no escapes there).
std::string field(const std::string& object, const std::string& key) {
    const std::string start = "\"" + key + "\": \"";
    const std::size_t at = object.find(start);
    if (at == std::string::npos) return "";
    const std::size_t from = at + start.size();
    return object.substr(from, object.find('"', from) - from);
}

// TDS Annex E.3, as kept beside the project: the '+' ones (not the '++' ones, nor fragments).
std::vector<Example> publishedExamples() {
    std::ifstream in(VARNEL_SHARED_IDENTITY "/tds-plus-examples.json");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<Example> out;
    for (std::size_t at = all.find("\"hex\""); at != std::string::npos;
         at = all.find("\"hex\"", at + 1)) {
        const std::size_t open = all.rfind('{', at), close = all.find('}', at);
        const std::string object = all.substr(open, close - open);
        if (!field(object, "scope").empty()) continue;
        out.push_back({field(object, "scheme"), field(object, "hex"),
                       field(object, "element_string"), field(object, "digital_link")});
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(EpcPlusExamples, EveryPublishedExampleBothWays) {
    const std::vector<Example> examples = publishedExamples();
    if (examples.empty())
        GTEST_SKIP() << "no " VARNEL_SHARED_IDENTITY
                        "/tds-plus-examples.json here: the published "
                        "'+' examples are kept beside the project, not in it";
    EXPECT_EQ(examples.size(), 12u);
    for (const Example& e : examples) {
        SCOPED_TRACE(e.scheme + " " + e.hex);
        const Bytes epc = fromPrintedHex(e.hex);
        const Decoded d = decode(epc);
        ASSERT_EQ(d.result, VARNEL_RESULT_OK);
        EXPECT_EQ(d.identity.schemeName, lower(e.scheme));
        EXPECT_EQ(d.identity.dataToggle, 0);
        EXPECT_EQ(d.identity.filter, (epc[1] >> 4) & 7);
        EXPECT_EQ(d.identity.elementString, e.elementString);
        EXPECT_EQ(d.identity.digitalLink, e.digitalLink);
        EXPECT_EQ(d.identity.uri, e.digitalLink);
        EXPECT_EQ(d.identity.tagUri, rawUri(epc));
        EXPECT_STREQ(d.identity.companyPrefix, "");
        EXPECT_EQ(d.identity.partition, -1);
        // The AIs as a list are the element string.
        std::string joined;
        for (int i = 0; i < d.identity.aiCount; ++i)
            joined += std::string("(") + d.identity.ais[i].ai + ")" + d.identity.ais[i].value;
        EXPECT_EQ(joined, e.elementString);
        int result = -1;
        EXPECT_EQ(uriOf(epc, false, &result), e.digitalLink);
        EXPECT_EQ(result, VARNEL_RESULT_OK);
        EXPECT_EQ(uriOf(epc, true, &result), rawUri(epc));
        EXPECT_EQ(result, VARNEL_RESULT_OK);
        // Encoded from either text, the most compact indicators give the published bits.
        for (const std::string& text : {e.digitalLink, e.elementString}) {
            const Encoded back = encode(text, d.identity.scheme, d.identity.filter);
            ASSERT_EQ(back.result, VARNEL_RESULT_OK) << text;
            EXPECT_EQ(toHex(back.epc), toHex(epc)) << text;
        }
    }
}

TEST(EpcPlusExamples, FieldsOfTheKeysAndSerials) {
    const auto decoded = [](const char* text) {
        const Encoded e = encode(text, 0, 3);
        EXPECT_EQ(e.result, VARNEL_RESULT_OK) << text;
        return decode(e.epc);
    };
    const Decoded itip = decoded("(8006)040123451234560102(21)987");
    ASSERT_EQ(itip.result, VARNEL_RESULT_OK);
    EXPECT_STREQ(itip.identity.gs1Key, "040123451234560102");
    EXPECT_STREQ(itip.identity.serial, "987");
    EXPECT_EQ(itip.identity.piece, 1);
    EXPECT_EQ(itip.identity.total, 2);
    const Decoded grai = decoded("(8003)0061414112345232a/b");
    EXPECT_STREQ(grai.identity.gs1Key, "00614141123452");
    EXPECT_STREQ(grai.identity.serial, "32a/b");
    const Decoded sgcn = decoded("(255)401234567890104711");
    EXPECT_STREQ(sgcn.identity.gs1Key, "4012345678901");
    EXPECT_STREQ(sgcn.identity.serial, "04711");  // the leading zero is the serial's
    // An SGLN+ without extension carries 0, and its texts show the GLN alone.
    const Encoded gln = encode("(414)0614141123452", VARNEL_EPC_SGLN_PLUS, 1);
    ASSERT_EQ(gln.result, VARNEL_RESULT_OK);
    const Decoded d = decode(gln.epc);
    EXPECT_STREQ(d.identity.elementString, "(414)0614141123452");
    EXPECT_STREQ(d.identity.digitalLink, "https://id.gs1.org/414/0614141123452");
    // Another host, a path before the key and attributes that are not AIs are the same EPC.
    EXPECT_EQ(
        toHex(encode("https://example.com/a/b/01/80614141123458/21/32a%2Fb?linkType=x", 0, 3).epc),
        toHex(encode("(01)80614141123458(21)32a/b", 0, 3).epc));
}

// --- AIs after the EPC -------------------------------------------------------------------------

struct Appended {
    const char* ai;
    const char* value;
    int indicator;  // the encoding indicator expected right after the key, -1 for none
};

// Every method of Table F, every encoding indicator, both components of the two-part AIs.
const Appended appended[] = {
    {"17", "220630", -1},
    {"11", "220200", -1},        // a date, a day of 00
    {"7003", "2206302400", -1},  // date and time, 24:00
    {"7007", "220630", -1},
    {"7007", "220630220701", -1},  // a date, a range
    {"8008", "22063012", -1},
    {"8008", "2206301230", -1},  // every precision
    {"8008", "220630123059", -1},
    {"8008", "220630", -1},
    {"4307", "DE", -1},
    {"4321", "1", -1},
    {"7258", "1/2", -1},
    {"4330", "012345-", -1},
    {"4330", "012345", -1},  // the optional minus
    {"30", "00012", -1},
    {"3103", "001250", -1},                // leading zeros stay
    {"4309", "12345678901234567890", -1},  // 67 bits
    {"3910", "978123", -1},
    {"7030", "276ABC", 1},
    {"421", "276AB", 1},
    {"10", "01234567890123456789", 0},  // a number past 64 bits
    {"10", "7", 0},
    {"10", "ABC123", 1},
    {"10", "abc123", 2},
    {"10", "Az-_", 3},
    {"10", "32a/b", 4},
    {"10", "ABC.DEF:GHIJ", 5},
    {"10", "Ab", 3},
    {"10", "ABCDEF.", 5},
    {"7023", "1234ABC", -1},
    {"7023", "1234", -1},
    {"7023", "ab", -1},
    {"91", "!\"%&'()*+,-./:;<=>?_", 4},  // every character of set 82
    {"8010", "06141415PQ7/Z43#", -1},    // set 39's '#' (7 bits)
    {"8003", "0061414112345232a/b", -1},
    {"253", "06141411234525678", -1},
};

TEST(EpcPlusAidc, EveryLayoutAndIndicatorRoundTrips) {
    const std::string sscc = "(00)106141412345678908";
    for (const Appended& a : appended) {
        const std::string text = sscc + "(" + a.ai + ")" + a.value;
        SCOPED_TRACE(text);
        const Encoded e = encode(text, 0, 2);
        ASSERT_EQ(e.result, VARNEL_RESULT_OK);
        EXPECT_EQ(bitsAt(e.epc, 0, 12), 0xF9Au);  // SSCC+, the toggle set, filter 2
        // The key in 4-bit digits right after the 84 bits of the EPC (TDT: (17) is 0001 0111).
        const std::size_t key = 84;
        for (std::size_t i = 0; a.ai[i]; ++i)
            EXPECT_EQ(bitsAt(e.epc, key + 4 * i, 4), static_cast<unsigned>(a.ai[i] - '0'));
        if (a.indicator >= 0) {
            std::size_t at = key + 4 * std::strlen(a.ai);
            if (std::string(a.ai) == "7030" || std::string(a.ai) == "421") at += 10;
            EXPECT_EQ(bitsAt(e.epc, at, 3), static_cast<unsigned>(a.indicator));
        }
        const Decoded d = decode(e.epc);
        ASSERT_EQ(d.result, VARNEL_RESULT_OK);
        EXPECT_EQ(d.identity.dataToggle, 1);
        EXPECT_EQ(d.identity.elementString, text);
        ASSERT_EQ(d.identity.aiCount, 2);
        EXPECT_STREQ(d.identity.ais[1].ai, a.ai);
        EXPECT_STREQ(d.identity.ais[1].value, a.value);
    }
}

TEST(EpcPlusAidc, DigitalLinkPathHoldsTheKeyQualifiersInTheirOrder) {
    const std::string es = "(01)80614141123458(21)32a/b(17)220630(10)ABC(22)X1(99)q&a";
    const Encoded e = encode(es, VARNEL_EPC_SGTIN_PLUS, 3);
    ASSERT_EQ(e.result, VARNEL_RESULT_OK);
    EXPECT_EQ(e.epc.size() % 2, 0u);
    const Decoded d = decode(e.epc);
    ASSERT_EQ(d.result, VARNEL_RESULT_OK);
    EXPECT_EQ(d.identity.elementString, es);
    const std::string link =
        "https://id.gs1.org/01/80614141123458/22/X1/10/ABC/21/32a%2Fb?17=220630&99=q%26a";
    EXPECT_EQ(d.identity.digitalLink, link);
    // From the link the AIs come in its order; the EPC is the same but for that order.
    const Decoded again = decode(encode(link, VARNEL_EPC_SGTIN_PLUS, 3).epc);
    ASSERT_EQ(again.result, VARNEL_RESULT_OK);
    EXPECT_EQ(again.identity.digitalLink, link);
    // DSGTIN+ takes the first date given as its own; the next is appended.
    const Decoded dated = decode(
        encode("(01)80614141123458(21)7(15)240101(17)220630", VARNEL_EPC_DSGTIN_PLUS, 1).epc);
    ASSERT_EQ(dated.result, VARNEL_RESULT_OK);
    EXPECT_EQ(dated.identity.dataToggle, 1);
    EXPECT_STREQ(dated.identity.digitalLink,
                 "https://id.gs1.org/01/80614141123458/21/7?15=240101&17=220630");
}

TEST(EpcPlusAidc, ManyAisPassTheElementStringFieldButNotTheList) {
    // Digits take the fewest bits: 130 characters in 451 bits.
    std::string digits;
    for (int i = 0; i < 90; ++i) digits += static_cast<char>('0' + i % 10);
    const std::string es = "(00)106141412345678908(91)" + digits + "(10)0123456789";
    const Encoded e = encode(es, 0, 0);
    ASSERT_EQ(e.result, VARNEL_RESULT_OK);
    const Decoded d = decode(e.epc);
    EXPECT_EQ(d.result, VARNEL_BUFFER_TOO_SMALL);  // for the field's 127
    EXPECT_STREQ(d.identity.elementString, "");
    ASSERT_EQ(d.identity.aiCount, 3);
    EXPECT_EQ(d.identity.ais[1].value, digits);
    int result = -1;
    const std::string link = uriOf(e.epc, false, &result);
    EXPECT_EQ(result, VARNEL_RESULT_OK);
    EXPECT_EQ(link, d.identity.digitalLink);
    EXPECT_EQ(link, "https://id.gs1.org/00/106141412345678908?91=" + digits + "&10=0123456789");
}

// --- refusals ----------------------------------------------------------------------------------

// SGTIN+ of the published example up to its serial: header, toggle, filter 3, GTIN.
Bits sgtinPlus(bool toggle = false, const std::string& gtin = "80614141123458") {
    Bits b;
    b.put(0xF7, 8).put(toggle, 1).put(3, 3).digits(gtin);
    return b;
}
Bits serial(Bits b, unsigned indicator = 4, unsigned length = 1) {
    return b.put(indicator, 3).put(length, 5);
}

struct Refusal {
    const char* what;
    Bytes epc;
    int result;
};

// DSGTIN+ of the published example up to its serial, with the date type and date given.
Bits dsgtinPlus(unsigned type, unsigned yy, unsigned mm, unsigned dd) {
    Bits b;
    b.put(0xFB, 8).put(0, 1).put(3, 3).put(type, 4).put(yy, 7).put(mm, 4).put(dd, 5);
    b.digits("80614141123458");
    return b;
}

// The toggle set and a serial of one character: what is appended follows.
Bits withData() {
    return serial(sgtinPlus(true)).put('x', 7);
}

std::vector<Refusal> refusals() {
    const Bits example = serial(sgtinPlus(), 4, 1).put('x', 7);
    const auto one = [](Bits b) { return b.put('x', 7).bytes(); };
    return {
        {"the example's base", example.bytes(), VARNEL_RESULT_OK},
        {"a day of 00", one(serial(dsgtinPlus(4, 22, 6, 0))), VARNEL_RESULT_OK},
        {"a wrong check digit", one(serial(sgtinPlus(false, "80614141123459"))),
         VARNEL_IDENTITY_BAD_CHECK_DIGIT},
        {"a GTIN digit past 9", one(serial(sgtinPlus(false, "8061414112345:"))),
         VARNEL_IDENTITY_BAD_FIELD},
        {"encoding indicator 110", one(serial(sgtinPlus(), 6)), VARNEL_IDENTITY_RESERVED_INDICATOR},
        {"encoding indicator 111", one(serial(sgtinPlus(), 7)), VARNEL_IDENTITY_RESERVED_INDICATOR},
        {"a serial of no characters", serial(sgtinPlus(), 4, 0).bytes(), VARNEL_IDENTITY_BAD_FIELD},
        {"a serial of 21 characters", serial(sgtinPlus(), 0, 21).put(0, 70).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"a 7-bit character outside set 82", serial(sgtinPlus()).put('#', 7).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"a 1-digit number of 10", serial(sgtinPlus(), 0).put(10, 4).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"a URN Code 40 group of 0", serial(sgtinPlus(), 5).put(0, 16).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"a URN Code 40 group past 64000", serial(sgtinPlus(), 5, 3).put(64001, 16).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"URN Code 40 padding inside the characters",
         serial(sgtinPlus(), 5, 3).put(1601, 16).bytes(), VARNEL_IDENTITY_BAD_FIELD},
        {"bits that end inside the serial", serial(sgtinPlus(), 4, 9).bytes(),
         VARNEL_IDENTITY_BAD_LENGTH},
        {"a padding bit set", Bits(example).put(1, 1).bytes(), VARNEL_IDENTITY_BAD_FIELD},
        {"the toggle set and no AI after", withData().bytes(), VARNEL_IDENTITY_NO_AIDC_DATA},
        {"a special header after the EPC", withData().put(0xA1, 8).bytes(),
         VARNEL_IDENTITY_LAYOUT_UNKNOWN},
        {"a key no AI starts with", withData().digits("14").put(0, 16).bytes(),
         VARNEL_IDENTITY_UNKNOWN_AI},
        {"a 3-digit key not in Table F", withData().digits("239").bytes(),
         VARNEL_IDENTITY_UNKNOWN_AI},
        {"an AI given twice", serial(withData().digits("21")).put('y', 7).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"an appended date that is no date",
         withData().digits("17").put(22, 7).put(2, 4).put(30, 5).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"an appended time past 24:00",
         withData().digits("7003").put(22, 7).put(6, 4).put(30, 5).put(24, 5).put(1, 6).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"more than a PC names", Bits(example).put(0, 496).bytes(), VARNEL_IDENTITY_BAD_LENGTH},
        {"DSGTIN+ date type 0111", one(serial(dsgtinPlus(7, 22, 6, 30))),
         VARNEL_IDENTITY_RESERVED_INDICATOR},
        {"DSGTIN+ 30 February", one(serial(dsgtinPlus(4, 22, 2, 30))), VARNEL_IDENTITY_BAD_FIELD},
        {"DSGTIN+ month 13", one(serial(dsgtinPlus(4, 22, 13, 1))), VARNEL_IDENTITY_BAD_FIELD},
        {"GRAI+ without its leading 0",
         one(serial(Bits().put(0xF1, 8).put(0, 1).put(3, 3).digits("10614141123452"))),
         VARNEL_IDENTITY_BAD_FIELD},
        {"GIAI+ of no digits ended", Bits().put(0xFA, 8).put(0, 4).put(0xF, 4).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
        {"GIAI+ of a nibble 1010", Bits().put(0xFA, 8).put(0, 4).put(0xA, 4).bytes(),
         VARNEL_IDENTITY_BAD_FIELD},
    };
}

TEST(EpcPlusRefusals, NeverAWrongIdentity) {
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.what);
        const Decoded d = decode(r.epc);
        EXPECT_EQ(d.result, r.result) << toHex(r.epc);
        EXPECT_GE(d.identity.scheme, VARNEL_EPC_CPI_PLUS);
        if (r.result == VARNEL_RESULT_OK) continue;
        EXPECT_EQ(d.identity.uri, rawUri(r.epc));
        for (const char* text : {d.identity.tagUri, d.identity.gs1Key, d.identity.elementString,
                                 d.identity.digitalLink})
            EXPECT_STREQ(text, "");
        EXPECT_EQ(d.identity.aiCount, 0);
        int result = 0;
        EXPECT_EQ(uriOf(r.epc, false, &result), rawUri(r.epc));
        EXPECT_EQ(result, r.result);
    }
}

TEST(EpcPlusRefusals, TextsThatDoNotEncode) {
    const std::string gtin = "(01)80614141123458";
    struct Case {
        std::string text;
        int scheme, filter, result;
    };
    const Case cases[] = {
        {"(01)80614141123459(21)1", 0, 0, VARNEL_IDENTITY_BAD_CHECK_DIGIT},
        {gtin, VARNEL_EPC_SGTIN_PLUS, 0, VARNEL_IDENTITY_BAD_URI},             // no serial
        {gtin + "(21)1", VARNEL_EPC_DSGTIN_PLUS, 0, VARNEL_IDENTITY_BAD_URI},  // no date
        {gtin + "(21)1(17)221332", VARNEL_EPC_DSGTIN_PLUS, 0, VARNEL_IDENTITY_BAD_FIELD},
        {gtin + "(21)a b", 0, 0, VARNEL_IDENTITY_BAD_FIELD},
        {gtin + "(21)123456789012345678901", 0, 0, VARNEL_IDENTITY_BAD_FIELD},
        {gtin + "(21)1(7003)2206302401", 0, 0, VARNEL_IDENTITY_BAD_FIELD},
        {gtin + "(21)1(4307)de", 0, 0, VARNEL_IDENTITY_BAD_FIELD},
        {gtin + "(21)1(7258)0/2", 0, 0, VARNEL_IDENTITY_BAD_FIELD},
        {gtin + "(21)1(21)2", 0, 0, VARNEL_IDENTITY_BAD_URI},  // twice
        {gtin + "(21)1(91)" + std::string(90, '!'), 0, 0, VARNEL_IDENTITY_BAD_LENGTH},
        {"https://id.gs1.org/01/80614141123458/21/1?14=1", 0, 0, VARNEL_IDENTITY_UNKNOWN_AI},
        {"https://id.gs1.org/01/80614141123458/21", 0, 0, VARNEL_IDENTITY_BAD_URI},
        {"https://id.gs1.org/01/80614141123458/21/%4", 0, 0, VARNEL_IDENTITY_BAD_FIELD},
        {"(8010)06141415pq(8011)1", 0, 0, VARNEL_IDENTITY_BAD_FIELD},  // CPI: set 39 only
        {"urn:epc:id:sgtin:0614141.812345.6789", 0, 0, VARNEL_IDENTITY_BAD_URI},
        {"(21)1", 0, 0, VARNEL_IDENTITY_BAD_URI},  // no scheme starts with a serial
        {gtin + "(21)1", VARNEL_EPC_SGTIN_96, 0, VARNEL_PARAMETER_ERROR},
        {gtin + "(21)1", 0, 8, VARNEL_PARAMETER_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.text, c.scheme, c.filter).result, c.result);
    }
    unsigned char epc[16];
    std::memset(epc, 0xAA, sizeof epc);
    int bytes = -1;
    EXPECT_EQ(VarnelEpcFromDigitalLink("(01)80614141123458(21)32a/b", 0, 3, epc, 13, &bytes),
              VARNEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 0);
    for (unsigned char b : epc) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(VarnelEpcFromDigitalLink(nullptr, 0, 3, epc, 16, &bytes), VARNEL_PARAMETER_ERROR);
    EXPECT_EQ(VarnelEpcFromDigitalLink("(00)1", 0, 3, nullptr, 16, &bytes), VARNEL_PARAMETER_ERROR);
}

// --- a seeded round trip -------------------------------------------------------------------------

TEST(EpcPlusRoundTrip, RandomSerialsAndAppendedAisBothWays) {
    const std::string set82 =
        "!\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    const std::string pools[] = {"0123456789",
                                 "0123456789ABCDEF",
                                 "0123456789abcdef",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:",
                                 set82};
    std::mt19937 random(20270104);
    for (int i = 0; i < 2000; ++i) {
        const std::string& pool = pools[random() % 6];
        std::string serial;
        for (unsigned n = 1 + random() % 20; n; --n) serial += pool[random() % pool.size()];
        if (serial.find('(') != std::string::npos) serial = "x";  // an element string's limit
        std::string text = "(8006)040123451234560102(21)" + serial;
        if (random() % 2) text += "(10)" + serial.substr(0, 1 + random() % serial.size());
        if (random() % 2) text += "(3103)" + std::to_string(100000 + random() % 900000);
        SCOPED_TRACE(text);
        const int filter = static_cast<int>(random() % 8);
        const Encoded e = encode(text, 0, filter);
        ASSERT_EQ(e.result, VARNEL_RESULT_OK);
        const Decoded d = decode(e.epc);
        ASSERT_EQ(d.result, VARNEL_RESULT_OK);
        EXPECT_EQ(d.identity.scheme, VARNEL_EPC_ITIP_PLUS);
        EXPECT_EQ(d.identity.filter, filter);
        EXPECT_EQ(d.identity.elementString, text);
        EXPECT_EQ(toHex(encode(d.identity.digitalLink, 0, filter).epc), toHex(e.epc));
    }
}

}  // namespace

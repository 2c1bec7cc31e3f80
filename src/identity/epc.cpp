// The EPC binary schemes of the GS1 tag data standard: decoding to URIs, element strings and
// Digital Link URIs, and encoding from tag URIs. Every scheme is a row of one table read by one
// decoder and one encoder, so the two stay each other's inverse. No allocation: every text is
// built in a bounded buffer of the caller or on the stack.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "varnel.h"

namespace varnel::identity {
namespace {

// --- Scheme table ----------------------------------------------------------------------------

enum class Coding : std::uint8_t {
    None,
    Integer,        // a binary integer shown in decimal without leading zeros
    Padded,         // a binary integer shown with exactly the partition's digit count
    Text7,          // 7-bit characters in a fixed field, zero-padded
    Text6,          // 6-bit characters ended by six zero bits
    NumericString,  // digits behind a leading 1, as one binary integer
};

enum class Kind : std::uint8_t { Gs1, Gid, Usdod, Adi };
enum class Key : std::uint8_t {
    Gtin,
    Sscc,
    Gln,
    Grai,
    Giai,
    Gsrn,
    Gsrnp,
    Gdti,
    Gcn,
    Itip,
    Cpi,
    None
};

struct Row {
    std::uint8_t prefixBits, prefixDigits, referenceBits, referenceDigits;  // digits or characters
};
using Table = std::array<Row, 7>;

// Partition tables: company prefix bits and digits, then the next field's bits and digits (or,
// for the character fields, the most characters it holds).
constexpr Table itemTable{{{40, 12, 4, 1},
                           {37, 11, 7, 2},
                           {34, 10, 10, 3},
                           {30, 9, 14, 4},
                           {27, 8, 17, 5},
                           {24, 7, 20, 6},
                           {20, 6, 24, 7}}};
constexpr Table serialReferenceTable{{{40, 12, 18, 5},
                                      {37, 11, 21, 6},
                                      {34, 10, 24, 7},
                                      {30, 9, 28, 8},
                                      {27, 8, 31, 9},
                                      {24, 7, 34, 10},
                                      {20, 6, 38, 11}}};
constexpr Table locationTable{{{40, 12, 1, 0},
                               {37, 11, 4, 1},
                               {34, 10, 7, 2},
                               {30, 9, 11, 3},
                               {27, 8, 14, 4},
                               {24, 7, 17, 5},
                               {20, 6, 21, 6}}};
constexpr Table assetTypeTable{{{40, 12, 4, 0},
                                {37, 11, 7, 1},
                                {34, 10, 10, 2},
                                {30, 9, 14, 3},
                                {27, 8, 17, 4},
                                {24, 7, 20, 5},
                                {20, 6, 24, 6}}};
constexpr Table assetIntegerTable{{{40, 12, 42, 13},
                                   {37, 11, 45, 14},
                                   {34, 10, 48, 15},
                                   {30, 9, 52, 16},
                                   {27, 8, 55, 17},
                                   {24, 7, 58, 18},
                                   {20, 6, 62, 19}}};
constexpr Table assetTextTable{{{40, 12, 148, 18},
                                {37, 11, 151, 19},
                                {34, 10, 154, 20},
                                {30, 9, 158, 21},
                                {27, 8, 161, 22},
                                {24, 7, 164, 23},
                                {20, 6, 168, 24}}};
constexpr Table partIntegerTable{{{40, 12, 11, 3},
                                  {37, 11, 14, 4},
                                  {34, 10, 17, 5},
                                  {30, 9, 21, 6},
                                  {27, 8, 24, 7},
                                  {24, 7, 27, 8},
                                  {20, 6, 31, 9}}};
constexpr Table partTextTable{{{40, 12, 114, 18},
                               {37, 11, 120, 19},
                               {34, 10, 126, 20},
                               {30, 9, 132, 21},
                               {27, 8, 138, 22},
                               {24, 7, 144, 23},
                               {20, 6, 150, 24}}};

struct Scheme {
    int id;
    std::uint8_t header;
    std::string_view tagName;
    std::string_view idName;
    int bits;  // 0 for the variable-length schemes
    Kind kind;
    Key key;
    const Table* table;
    Coding referenceCoding;
    bool pieceAndTotal;
    Coding serialCoding;
    std::uint8_t serialBits;
    std::uint8_t serialMaxChars;  // characters, or digits of an integer (0: the bits decide)
    std::uint8_t reservedBits;
};

using C = Coding;
constexpr std::array<Scheme, 21> schemes{{
    {VARNEL_EPC_SGTIN_96, 0x30, "sgtin-96", "sgtin", 96, Kind::Gs1, Key::Gtin, &itemTable,
     C::Padded, false, C::Integer, 38, 0, 0},
    {VARNEL_EPC_SGTIN_198, 0x36, "sgtin-198", "sgtin", 198, Kind::Gs1, Key::Gtin, &itemTable,
     C::Padded, false, C::Text7, 140, 20, 0},
    {VARNEL_EPC_SSCC_96, 0x31, "sscc-96", "sscc", 96, Kind::Gs1, Key::Sscc, &serialReferenceTable,
     C::Padded, false, C::None, 0, 0, 24},
    {VARNEL_EPC_SGLN_96, 0x32, "sgln-96", "sgln", 96, Kind::Gs1, Key::Gln, &locationTable,
     C::Padded, false, C::Integer, 41, 0, 0},
    {VARNEL_EPC_SGLN_195, 0x39, "sgln-195", "sgln", 195, Kind::Gs1, Key::Gln, &locationTable,
     C::Padded, false, C::Text7, 140, 20, 0},
    {VARNEL_EPC_GRAI_96, 0x33, "grai-96", "grai", 96, Kind::Gs1, Key::Grai, &assetTypeTable,
     C::Padded, false, C::Integer, 38, 0, 0},
    {VARNEL_EPC_GRAI_170, 0x37, "grai-170", "grai", 170, Kind::Gs1, Key::Grai, &assetTypeTable,
     C::Padded, false, C::Text7, 112, 16, 0},
    {VARNEL_EPC_GIAI_96, 0x34, "giai-96", "giai", 96, Kind::Gs1, Key::Giai, &assetIntegerTable,
     C::Integer, false, C::None, 0, 0, 0},
    {VARNEL_EPC_GIAI_202, 0x38, "giai-202", "giai", 202, Kind::Gs1, Key::Giai, &assetTextTable,
     C::Text7, false, C::None, 0, 0, 0},
    {VARNEL_EPC_GSRN_96, 0x2D, "gsrn-96", "gsrn", 96, Kind::Gs1, Key::Gsrn, &serialReferenceTable,
     C::Padded, false, C::None, 0, 0, 24},
    {VARNEL_EPC_GSRNP_96, 0x2E, "gsrnp-96", "gsrnp", 96, Kind::Gs1, Key::Gsrnp,
     &serialReferenceTable, C::Padded, false, C::None, 0, 0, 24},
    {VARNEL_EPC_GDTI_96, 0x2C, "gdti-96", "gdti", 96, Kind::Gs1, Key::Gdti, &locationTable,
     C::Padded, false, C::Integer, 41, 0, 0},
    {VARNEL_EPC_GDTI_174, 0x3E, "gdti-174", "gdti", 174, Kind::Gs1, Key::Gdti, &locationTable,
     C::Padded, false, C::Text7, 119, 17, 0},
    {VARNEL_EPC_SGCN_96, 0x3F, "sgcn-96", "sgcn", 96, Kind::Gs1, Key::Gcn, &locationTable,
     C::Padded, false, C::NumericString, 41, 12, 0},
    {VARNEL_EPC_ITIP_110, 0x40, "itip-110", "itip", 110, Kind::Gs1, Key::Itip, &itemTable,
     C::Padded, true, C::Integer, 38, 0, 0},
    {VARNEL_EPC_ITIP_212, 0x41, "itip-212", "itip", 212, Kind::Gs1, Key::Itip, &itemTable,
     C::Padded, true, C::Text7, 140, 20, 0},
    {VARNEL_EPC_GID_96, 0x35, "gid-96", "gid", 96, Kind::Gid, Key::None, nullptr, C::Integer, false,
     C::Integer, 36, 0, 0},
    {VARNEL_EPC_CPI_96, 0x3C, "cpi-96", "cpi", 96, Kind::Gs1, Key::Cpi, &partIntegerTable,
     C::Integer, false, C::Integer, 31, 0, 0},
    {VARNEL_EPC_CPI_VAR, 0x3D, "cpi-var", "cpi", 0, Kind::Gs1, Key::Cpi, &partTextTable, C::Text6,
     false, C::Integer, 40, 12, 0},
    {VARNEL_EPC_ADI_VAR, 0x3B, "adi-var", "adi", 0, Kind::Adi, Key::None, nullptr, C::Text6, false,
     C::Text6, 0, 30, 0},
    {VARNEL_EPC_USDOD_96, 0x2F, "usdod-96", "usdod", 96, Kind::Usdod, Key::None, nullptr, C::None,
     false, C::Integer, 36, 0, 0},
}};

struct HeaderIndex {
    std::array<std::int8_t, 256> scheme{};
    constexpr HeaderIndex() {
        for (auto& entry : scheme) entry = -1;
        for (std::size_t i = 0; i < schemes.size(); ++i)
            scheme[schemes[i].header] = static_cast<std::int8_t>(i);
    }
};
constexpr HeaderIndex headerIndex;

const Scheme* schemeOfHeader(std::uint8_t header) {
    const int i = headerIndex.scheme[header];
    return i < 0 ? nullptr : &schemes[static_cast<std::size_t>(i)];
}

const Scheme* schemeOfTagName(std::string_view name) {
    for (const Scheme& s : schemes)
        if (s.tagName == name) return &s;
    return nullptr;
}

// The '+' schemes of TDS 2.0, headers 0xF0 to 0xFB in order. The translation files fix the
// header, a data toggle bit and the 3-bit filter; the encoded values that follow are laid out by
// per-AI tables this decoder does not carry, so these EPCs are named and refused, never given an
// identity.
struct PlusScheme {
    int id;
    std::string_view name;
};
constexpr std::uint8_t firstPlusHeader = 0xF0;
constexpr std::array<PlusScheme, 12> plusSchemes{{
    {VARNEL_EPC_CPI_PLUS, "cpi+"},
    {VARNEL_EPC_GRAI_PLUS, "grai+"},
    {VARNEL_EPC_SGLN_PLUS, "sgln+"},
    {VARNEL_EPC_ITIP_PLUS, "itip+"},
    {VARNEL_EPC_GSRN_PLUS, "gsrn+"},
    {VARNEL_EPC_GSRNP_PLUS, "gsrnp+"},
    {VARNEL_EPC_GDTI_PLUS, "gdti+"},
    {VARNEL_EPC_SGTIN_PLUS, "sgtin+"},
    {VARNEL_EPC_SGCN_PLUS, "sgcn+"},
    {VARNEL_EPC_SSCC_PLUS, "sscc+"},
    {VARNEL_EPC_GIAI_PLUS, "giai+"},
    {VARNEL_EPC_DSGTIN_PLUS, "dsgtin+"},
}};
static_assert([] {
    for (std::size_t i = 0; i < plusSchemes.size(); ++i)
        if (plusSchemes[i].id != VARNEL_EPC_CPI_PLUS + static_cast<int>(i)) return false;
    for (const Scheme& s : schemes)
        if (s.header >= firstPlusHeader) return false;
    return true;
}());

const PlusScheme* plusSchemeOfHeader(std::uint8_t header) {
    const unsigned i = static_cast<unsigned>(header) - firstPlusHeader;
    return i < plusSchemes.size() ? &plusSchemes[i] : nullptr;
}

// GID-96 fields, and the characters of the military schemes.
constexpr int gidManagerBits = 28, gidClassBits = 24, gidSerialBits = 36;
constexpr int adiPartMaxChars = 32;
constexpr int cageChars = 6;

constexpr std::array<std::uint64_t, 20> powersOfTen = [] {
    std::array<std::uint64_t, 20> table{};
    std::uint64_t value = 1;
    for (auto& entry : table) {
        entry = value;
        value *= 10;
    }
    return table;
}();

// Every digit count used is below 20 (the widest field is 19 digits).
constexpr std::uint64_t powerOfTen(int digits) {
    return powersOfTen[static_cast<std::size_t>(digits)];
}

// --- Character sets --------------------------------------------------------------------------

// The 82 characters a GS1 alphanumeric field may hold.
// Character classes by table: every output character passes through them.
struct CharacterClasses {
    std::array<bool, 256> gs1{}, escaped{};
    constexpr CharacterClasses() {
        for (int c = 0; c < 256; ++c)
            gs1[static_cast<std::size_t>(c)] =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        for (char c : std::string_view("!\"%&'()*+,-./:;<=>?_"))
            gs1[static_cast<unsigned char>(c)] = true;
        for (char c : std::string_view("\"%&/<>?#")) escaped[static_cast<unsigned char>(c)] = true;
    }
};
constexpr CharacterClasses characterClasses;

bool isGs1Character(char c) {
    return characterClasses.gs1[static_cast<unsigned char>(c)];
}
bool isCpiCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' || c == '/';
}
bool isAdiCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
}
// CAGE codes and DoDAACs: digits and capitals without I and O.
bool isCageCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char sixBitCharacter(unsigned code) {
    return static_cast<char>(code < 0x20 ? code + 0x40 : code);
}

// Characters an EPC URI carries escaped.
bool escapedInUri(char c) {
    return characterClasses.escaped[static_cast<unsigned char>(c)];
}
bool unreservedInLink(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// --- Bits ------------------------------------------------------------------------------------

class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size() * 8; }
    bool has(std::size_t pos, int count) const {
        return pos + static_cast<std::size_t>(count) <= size();
    }
    // count <= 64 and has(pos, count) is the caller's to check.
    std::uint64_t read(std::size_t pos, int count) const {
        // Most fields lie within eight bytes from their first, or within the last eight: one
        // big-endian load.
        std::size_t start = pos >> 3;
        if (start + 8 > bytes_.size() && bytes_.size() >= 8) start = bytes_.size() - 8;
        const int shift = static_cast<int>(pos - start * 8);
        if (count > 0 && start + 8 <= bytes_.size() && shift + count <= 64) {
            std::uint64_t word;
            std::memcpy(&word, &bytes_[start], sizeof word);
            if constexpr (std::endian::native == std::endian::little)
                word = __builtin_bswap64(word);
            return (word << shift) >> (64 - count);
        }
        std::uint64_t value = 0;
        while (count > 0) {
            const int offset = static_cast<int>(pos & 7);
            const int take = std::min(8 - offset, count);
            const unsigned byte = bytes_[pos >> 3];
            value = (value << take) | ((byte >> (8 - offset - take)) & ((1u << take) - 1));
            pos += static_cast<std::size_t>(take);
            count -= take;
        }
        return value;
    }
    bool zeroFrom(std::size_t pos) const {
        for (; pos < size() && (pos & 7); ++pos)
            if (read(pos, 1)) return false;
        for (std::size_t i = pos >> 3; i < bytes_.size(); ++i)
            if (bytes_[i]) return false;
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

class BitWriter {
  public:
    // Padding runs may be longer than 64 bits: their high bits are zeros.
    void write(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (pos_ >= bytes_.size() * 8) {
                overflow_ = true;
                return;
            }
            if (i < 64 && ((value >> i) & 1))
                bytes_[pos_ >> 3] |= static_cast<std::uint8_t>(0x80 >> (pos_ & 7));
            ++pos_;
        }
    }
    std::size_t position() const { return pos_; }
    bool overflow() const { return overflow_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    std::array<std::uint8_t, 64> bytes_{};
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

// --- Text ------------------------------------------------------------------------------------

// A bounded output: what does not fit marks it full, and nothing is written past the end.
class Out {
  public:
    Out(char* data, std::size_t size) : data_(data), size_(size) {}
    void put(char c) {
        if (length_ + 1 < size_)
            data_[length_++] = c;
        else
            full_ = true;
    }
    void put(std::string_view text) {
        if (length_ + text.size() < size_) {
            std::memcpy(data_ + length_, text.data(), text.size());
            length_ += text.size();
        } else {
            full_ = true;
        }
    }
    void decimal(std::uint64_t value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        for (int i = n; i < width; ++i) put('0');
        while (n) put(digits[--n]);
    }
    void hexByte(std::uint8_t b) {
        static constexpr char hex[] = "0123456789ABCDEF";
        put(hex[b >> 4]);
        put(hex[b & 15]);
    }
    void uriEscaped(std::string_view text) {
        std::size_t plain = 0;  // the run of characters that go as they are
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!escapedInUri(text[i])) continue;
            put(text.substr(plain, i - plain));
            put('%');
            hexByte(static_cast<std::uint8_t>(text[i]));
            plain = i + 1;
        }
        put(text.substr(plain));
    }
    void linkEscaped(std::string_view text) {
        for (char c : text) {
            if (unreservedInLink(c)) {
                put(c);
            } else {
                put('%');
                hexByte(static_cast<std::uint8_t>(c));
            }
        }
    }
    // Ends the text; false when it did not fit (the text is then "").
    bool finish() {
        if (size_ == 0) return false;
        if (full_) {
            data_[0] = '\0';
            return false;
        }
        data_[length_] = '\0';
        return true;
    }
    std::string_view view() const { return {data_, length_}; }

  private:
    char* data_;
    std::size_t size_;
    std::size_t length_ = 0;
    bool full_ = false;
};

template <std::size_t N>
struct Field {
    char text[N];
    std::size_t length = 0;
    bool add(char c) {
        if (length + 1 >= N) return false;
        text[length++] = c;
        return true;
    }
    std::string_view view() const { return {text, length}; }
    void assign(std::string_view v) {
        length = std::min(v.size(), N - 1);
        std::memcpy(text, v.data(), length);
    }
};

// Decimal digits two at a time, from the right.
constexpr char digitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

template <std::size_t N>
void setDecimal(Field<N>& field, std::uint64_t value, int width = 0) {
    char digits[24];
    std::size_t at = sizeof digits;
    while (value >= 100) {
        const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        digits[--at] = digitPairs[pair + 1];
        digits[--at] = digitPairs[pair];
    }
    if (value >= 10) {
        const std::size_t pair = static_cast<std::size_t>(value) * 2;
        digits[--at] = digitPairs[pair + 1];
        digits[--at] = digitPairs[pair];
    } else {
        digits[--at] = static_cast<char>('0' + value);
    }
    while (at > 0 && sizeof digits - at < static_cast<std::size_t>(width)) digits[--at] = '0';
    field.assign({digits + at, sizeof digits - at});
}

// --- Decoded identity ------------------------------------------------------------------------

struct Identity {
    const Scheme* scheme = nullptr;
    const PlusScheme* plus = nullptr;  // a '+' scheme: only the filter below is read
    int bits = 0;
    int filter = -1;
    int partition = -1;
    int prefixDigits = 0;
    int piece = -1;
    int total = -1;
    Field<16> prefix;
    Field<40> reference;
    Field<40> serial;
};

using Result = int;
constexpr Result ok = VARNEL_RESULT_OK;
constexpr Result badField = VARNEL_IDENTITY_BAD_FIELD;

Result readText7(const BitReader& in, std::size_t& pos, int fieldBits, int maxChars,
                 Field<40>& out) {
    const std::size_t end = pos + static_cast<std::size_t>(fieldBits);
    bool ended = false;
    for (int i = 0; i < maxChars && pos + 7 <= end; ++i) {
        const char c = static_cast<char>(in.read(pos, 7));
        if (c == 0) {
            ended = true;
            break;
        }
        if (!isGs1Character(c) || !out.add(c)) return VARNEL_IDENTITY_BAD_FIELD;
        pos += 7;
    }
    (void)ended;
    // Whatever follows the last character up to the field's end is padding of zeros.
    for (; pos < end; ++pos)
        if (in.read(pos, 1)) return VARNEL_IDENTITY_BAD_FIELD;
    return out.length ? ok : badField;
}

// Six-bit characters up to their terminator; the allowed set and the bounds are the field's.
Result readText6(const BitReader& in, std::size_t& pos, int minChars, int maxChars,
                 bool (*allowed)(char), Field<40>& out) {
    for (;;) {
        if (!in.has(pos, 6)) return VARNEL_IDENTITY_BAD_LENGTH;
        const unsigned code = static_cast<unsigned>(in.read(pos, 6));
        pos += 6;
        if (code == 0) break;
        const char c = sixBitCharacter(code);
        if (!allowed(c) || static_cast<int>(out.length) >= maxChars || !out.add(c))
            return VARNEL_IDENTITY_BAD_FIELD;
    }
    return static_cast<int>(out.length) >= minChars ? ok : badField;
}

// The byte count of an encoding of `bits` bits: whole bytes, or whole 16-bit words as a tag's
// EPC bank holds it.
bool lengthFits(std::size_t bytes, std::size_t bits) {
    return bytes == (bits + 7) / 8 || bytes == (bits + 15) / 16 * 2;
}

Result decodeCage(const BitReader& in, std::size_t& pos, int bitsPerChar, Field<16>& out) {
    if (!in.has(pos, cageChars * bitsPerChar)) return VARNEL_IDENTITY_BAD_LENGTH;
    for (int i = 0; i < cageChars; ++i) {
        const unsigned code = static_cast<unsigned>(in.read(pos, bitsPerChar));
        pos += static_cast<std::size_t>(bitsPerChar);
        const char c = bitsPerChar == 6 ? sixBitCharacter(code) : static_cast<char>(code);
        if (i == 0 && c == ' ') continue;  // a five-character CAGE code
        if (!isCageCharacter(c)) return VARNEL_IDENTITY_BAD_FIELD;
        out.add(c);
    }
    return VARNEL_RESULT_OK;
}

Result decodeFields(const BitReader& in, const Scheme& s, Identity& id) {
    std::size_t pos = 8;
    const auto need = [&](int count) { return in.has(pos, count); };
    const auto take = [&](int count) {
        const std::uint64_t v = in.read(pos, count);
        pos += static_cast<std::size_t>(count);
        return v;
    };
    if (s.bits && !lengthFits(in.size() / 8, static_cast<std::size_t>(s.bits)))
        return VARNEL_IDENTITY_BAD_LENGTH;
    id.scheme = &s;
    switch (s.kind) {
        case Kind::Gid:
            setDecimal(id.prefix, take(gidManagerBits));
            setDecimal(id.reference, take(gidClassBits));
            setDecimal(id.serial, take(gidSerialBits));
            break;
        case Kind::Usdod: {
            id.filter = static_cast<int>(take(4));
            if (Result r = decodeCage(in, pos, 8, id.prefix)) return r;
            setDecimal(id.serial, take(36));
            break;
        }
        case Kind::Adi: {
            if (!need(6)) return VARNEL_IDENTITY_BAD_LENGTH;
            id.filter = static_cast<int>(take(6));
            if (Result r = decodeCage(in, pos, 6, id.prefix)) return r;
            if (Result r = readText6(in, pos, 0, adiPartMaxChars, isAdiCharacter, id.reference))
                return r;
            if (Result r = readText6(in, pos, 1, s.serialMaxChars, isAdiCharacter, id.serial))
                return r;
            break;
        }
        case Kind::Gs1: {
            if (!need(6)) return VARNEL_IDENTITY_BAD_LENGTH;
            id.filter = static_cast<int>(take(3));
            id.partition = static_cast<int>(take(3));
            if (id.partition > 6) return VARNEL_IDENTITY_BAD_PARTITION;
            const Row& row = (*s.table)[static_cast<std::size_t>(id.partition)];
            id.prefixDigits = row.prefixDigits;
            if (!need(row.prefixBits)) return VARNEL_IDENTITY_BAD_LENGTH;
            const std::uint64_t prefix = take(row.prefixBits);
            if (prefix >= powerOfTen(row.prefixDigits)) return VARNEL_IDENTITY_BAD_FIELD;
            setDecimal(id.prefix, prefix, row.prefixDigits);
            switch (s.referenceCoding) {
                case C::Padded:
                case C::Integer: {
                    if (!need(row.referenceBits)) return VARNEL_IDENTITY_BAD_LENGTH;
                    const std::uint64_t ref = take(row.referenceBits);
                    if (ref >= powerOfTen(row.referenceDigits)) return VARNEL_IDENTITY_BAD_FIELD;
                    // A reference of no digits (a 12-digit prefix) is empty, not "0".
                    if (s.referenceCoding == C::Padded) {
                        if (row.referenceDigits) setDecimal(id.reference, ref, row.referenceDigits);
                    } else {
                        setDecimal(id.reference, ref);
                    }
                    break;
                }
                case C::Text7:
                    if (Result r = readText7(in, pos, row.referenceBits, row.referenceDigits,
                                             id.reference))
                        return r;
                    break;
                case C::Text6:
                    if (Result r = readText6(in, pos, 1, row.referenceDigits, isCpiCharacter,
                                             id.reference))
                        return r;
                    break;
                default:
                    break;
            }
            if (s.pieceAndTotal) {
                id.piece = static_cast<int>(take(7));
                id.total = static_cast<int>(take(7));
                if (id.piece > 99 || id.total > 99) return VARNEL_IDENTITY_BAD_FIELD;
            }
            switch (s.serialCoding) {
                case C::Integer: {
                    if (!need(s.serialBits)) return VARNEL_IDENTITY_BAD_LENGTH;
                    const std::uint64_t serial = take(s.serialBits);
                    if (s.serialMaxChars && serial >= powerOfTen(s.serialMaxChars))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    setDecimal(id.serial, serial);
                    break;
                }
                case C::Text7:
                    if (Result r = readText7(in, pos, s.serialBits, s.serialMaxChars, id.serial))
                        return r;
                    break;
                case C::NumericString: {
                    Field<40> digits;
                    setDecimal(digits, take(s.serialBits));
                    const std::string_view v = digits.view();
                    if (v.size() < 2 || v.size() > static_cast<std::size_t>(s.serialMaxChars) + 1 ||
                        v[0] != '1')
                        return VARNEL_IDENTITY_BAD_FIELD;
                    id.serial.assign(v.substr(1));
                    break;
                }
                default:
                    break;
            }
            if (s.reservedBits && take(s.reservedBits) != 0) return VARNEL_IDENTITY_BAD_FIELD;
            break;
        }
    }
    id.bits = s.bits ? s.bits : static_cast<int>(pos);
    if (!s.bits && !lengthFits(in.size() / 8, pos)) return VARNEL_IDENTITY_BAD_LENGTH;
    return in.zeroFrom(static_cast<std::size_t>(id.bits)) ? ok : badField;
}

// The header, data toggle and filter of a '+' scheme; what follows is not read.
Result decodePlusHead(const BitReader& in, const PlusScheme& plus, Identity& id) {
    id.plus = &plus;
    if (!in.has(8, 4)) return VARNEL_IDENTITY_BAD_LENGTH;
    id.filter = static_cast<int>(in.read(9, 3));
    return VARNEL_IDENTITY_LAYOUT_UNKNOWN;
}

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

// --- Formatting ------------------------------------------------------------------------------

bool hasSerialComponent(const Scheme& s) {
    return s.kind != Kind::Gs1 || s.serialCoding != C::None;
}

void putComponents(Out& out, const Identity& id) {
    const Scheme& s = *id.scheme;
    out.put(id.prefix.view());
    if (s.kind != Kind::Usdod) {
        out.put('.');
        out.uriEscaped(id.reference.view());
    }
    if (s.pieceAndTotal) {
        out.put('.');
        out.decimal(static_cast<std::uint64_t>(id.piece), 2);
        out.put('.');
        out.decimal(static_cast<std::uint64_t>(id.total), 2);
    }
    if (hasSerialComponent(s)) {
        out.put('.');
        out.uriEscaped(id.serial.view());
    }
}

void putPureUri(Out& out, const Identity& id) {
    out.put("urn:epc:id:");
    out.put(id.scheme->idName);
    out.put(':');
    putComponents(out, id);
}

void putTagUri(Out& out, const Identity& id) {
    out.put("urn:epc:tag:");
    out.put(id.scheme->tagName);
    out.put(':');
    if (id.filter >= 0) {
        out.decimal(static_cast<std::uint64_t>(id.filter));
        out.put('.');
    }
    putComponents(out, id);
}

void putRawUri(Out& out, std::span<const std::uint8_t> epc) {
    out.put("urn:epc:raw:");
    out.decimal(epc.size() * 8);
    out.put(".x");
    for (std::uint8_t b : epc) out.hexByte(b);
}

char checkDigit(std::string_view digits) {
    int sum = 0;
    int weight = 3;
    for (std::size_t i = digits.size(); i-- > 0;) {
        sum += (digits[i] - '0') * weight;
        weight = 4 - weight;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The GS1 key of a GS1 scheme with its check digit; keyDigits is where the serial starts in the
// element string of GRAI, GDTI and GCN.
void buildKey(const Identity& id, Field<40>& key) {
    const std::string_view prefix = id.prefix.view();
    const std::string_view ref = id.reference.view();
    Field<40> digits;
    const auto append = [](Field<40>& f, std::string_view v) {
        for (char c : v) f.add(c);
    };
    switch (id.scheme->key) {
        case Key::Gtin:
        case Key::Itip:
        case Key::Sscc:
            // The indicator or extension digit leads the key.
            digits.add(ref.empty() ? '0' : ref[0]);
            append(digits, prefix);
            append(digits, ref.substr(ref.empty() ? 0 : 1));
            append(key, digits.view());
            key.add(checkDigit(digits.view()));
            if (id.scheme->key == Key::Itip) {
                Field<4> pair;
                setDecimal(pair, static_cast<std::uint64_t>(id.piece), 2);
                append(key, pair.view());
                setDecimal(pair, static_cast<std::uint64_t>(id.total), 2);
                append(key, pair.view());
            }
            break;
        case Key::Grai:
            key.add('0');
            [[fallthrough]];
        case Key::Gln:
        case Key::Gdti:
        case Key::Gcn:
        case Key::Gsrn:
        case Key::Gsrnp:
            append(digits, prefix);
            append(digits, ref);
            append(key, digits.view());
            key.add(checkDigit(digits.view()));
            break;
        case Key::Giai:
        case Key::Cpi:
            append(key, prefix);
            append(key, ref);
            break;
        case Key::None:
            break;
    }
}

// The SGLN's extension 0 stands for a GLN without extension.
bool glnWithoutExtension(const Identity& id) {
    return id.scheme->key == Key::Gln && id.serial.view() == "0";
}

void putElementString(Out& out, const Identity& id, std::string_view key) {
    const std::string_view serial = id.serial.view();
    switch (id.scheme->key) {
        case Key::Gtin:
            out.put("(01)");
            out.put(key);
            out.put("(21)");
            out.put(serial);
            break;
        case Key::Sscc:
            out.put("(00)");
            out.put(key);
            break;
        case Key::Gln:
            out.put("(414)");
            out.put(key);
            if (!glnWithoutExtension(id)) {
                out.put("(254)");
                out.put(serial);
            }
            break;
        case Key::Grai:
            out.put("(8003)");
            out.put(key);
            out.put(serial);
            break;
        case Key::Giai:
            out.put("(8004)");
            out.put(key);
            break;
        case Key::Gsrn:
            out.put("(8018)");
            out.put(key);
            break;
        case Key::Gsrnp:
            out.put("(8017)");
            out.put(key);
            break;
        case Key::Gdti:
            out.put("(253)");
            out.put(key);
            out.put(serial);
            break;
        case Key::Gcn:
            out.put("(255)");
            out.put(key);
            out.put(serial);
            break;
        case Key::Itip:
            out.put("(8006)");
            out.put(key);
            out.put("(21)");
            out.put(serial);
            break;
        case Key::Cpi:
            out.put("(8010)");
            out.put(key);
            out.put("(8011)");
            out.put(serial);
            break;
        case Key::None:
            break;
    }
}

void putDigitalLink(Out& out, const Identity& id, std::string_view key) {
    const std::string_view serial = id.serial.view();
    const auto part = [&](std::string_view ai, std::string_view value) {
        out.put('/');
        out.put(ai);
        out.put('/');
        out.linkEscaped(value);
    };
    out.put("https://id.gs1.org");
    switch (id.scheme->key) {
        case Key::Gtin:
            part("01", key);
            part("21", serial);
            break;
        case Key::Sscc:
            part("00", key);
            break;
        case Key::Gln:
            part("414", key);
            if (!glnWithoutExtension(id)) part("254", serial);
            break;
        case Key::Grai:
        case Key::Gdti:
        case Key::Gcn: {
            Field<80> whole;
            for (char c : key) whole.add(c);
            for (char c : serial) whole.add(c);
            part(id.scheme->key == Key::Grai   ? "8003"
                 : id.scheme->key == Key::Gdti ? "253"
                                               : "255",
                 whole.view());
            break;
        }
        case Key::Giai:
            part("8004", key);
            break;
        case Key::Gsrn:
            part("8018", key);
            break;
        case Key::Gsrnp:
            part("8017", key);
            break;
        case Key::Itip:
            part("8006", key);
            part("21", serial);
            break;
        case Key::Cpi:
            part("8010", key);
            part("8011", serial);
            break;
        case Key::None:
            break;
    }
}

// --- Encoding --------------------------------------------------------------------------------

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A decimal integer in canonical form (no sign, no leading zero unless it is 0) below limit.
bool parseInteger(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return false;  // value * 10 + digit >= limit
        value = value * 10 + digit;
        if (value >= limit) return false;
    }
    return true;
}

bool parseDigits(std::string_view text, std::size_t count, std::uint64_t& value) {
    if (text.size() != count) return false;
    value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Undoes the URI's %HH escapes; false for a malformed escape or a field too long.
bool unescape(std::string_view text, Field<40>& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (escapedInUri(c)) {
            return false;  // these appear only escaped
        }
        if (!out.add(c)) return false;
    }
    return true;
}

bool textFits(std::string_view text, std::size_t minChars, std::size_t maxChars,
              bool (*allowed)(char)) {
    if (text.size() < minChars || text.size() > maxChars) return false;
    return std::all_of(text.begin(), text.end(), allowed);
}

void writeText7(BitWriter& w, std::string_view text, int fieldBits) {
    for (char c : text) w.write(static_cast<std::uint64_t>(c), 7);
    w.write(0, fieldBits - static_cast<int>(text.size()) * 7);
}

void writeText6(BitWriter& w, std::string_view text) {
    for (char c : text) w.write(static_cast<std::uint64_t>(c) & 0x3F, 6);
    w.write(0, 6);
}

bool writeCage(BitWriter& w, std::string_view cage, int bitsPerChar) {
    if (cage.size() < 5 || cage.size() > 6 || !textFits(cage, 5, 6, isCageCharacter)) return false;
    const std::uint64_t space = bitsPerChar == 6 ? 0x20 : ' ';
    if (cage.size() == 5) w.write(space, bitsPerChar);
    for (char c : cage)
        w.write(static_cast<std::uint64_t>(c) & (bitsPerChar == 6 ? 0x3F : 0xFF), bitsPerChar);
    return true;
}

// Splits text at its first `count - 1` dots; the last component keeps any further dots (the
// 7-bit fields may hold them).
template <std::size_t N>
bool splitComponents(std::string_view text, std::size_t count,
                     std::array<std::string_view, N>& parts) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t dot = text.find('.');
        if (dot == std::string_view::npos) return false;
        parts[i] = text.substr(0, dot);
        text.remove_prefix(dot + 1);
    }
    parts[count - 1] = text;
    return true;
}

Result encodeTagUri(std::string_view uri, BitWriter& w) {
    constexpr std::string_view tagPrefix = "urn:epc:tag:";
    if (uri.substr(0, tagPrefix.size()) != tagPrefix) return VARNEL_IDENTITY_BAD_URI;
    uri.remove_prefix(tagPrefix.size());
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return VARNEL_IDENTITY_BAD_URI;
    const Scheme* found = schemeOfTagName(uri.substr(0, colon));
    if (!found) return VARNEL_IDENTITY_BAD_URI;
    const Scheme& s = *found;
    uri.remove_prefix(colon + 1);

    std::array<std::string_view, 6> part{};
    std::uint64_t value = 0;
    w.write(s.header, 8);
    switch (s.kind) {
        case Kind::Gid:
            if (!splitComponents(uri, 3, part)) return VARNEL_IDENTITY_BAD_URI;
            if (!parseInteger(part[0], 1ull << gidManagerBits, value))
                return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, gidManagerBits);
            if (!parseInteger(part[1], 1ull << gidClassBits, value))
                return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, gidClassBits);
            if (!parseInteger(part[2], 1ull << gidSerialBits, value))
                return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, gidSerialBits);
            break;
        case Kind::Usdod:
            if (!splitComponents(uri, 3, part)) return VARNEL_IDENTITY_BAD_URI;
            if (!parseInteger(part[0], 16, value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, 4);
            if (!writeCage(w, part[1], 8)) return VARNEL_IDENTITY_BAD_FIELD;
            if (!parseInteger(part[2], 1ull << 36, value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, 36);
            break;
        case Kind::Adi: {
            if (!splitComponents(uri, 4, part)) return VARNEL_IDENTITY_BAD_URI;
            if (!parseInteger(part[0], 64, value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, 6);
            if (!writeCage(w, part[1], 6)) return VARNEL_IDENTITY_BAD_FIELD;
            Field<40> partNumber, serial;
            if (!unescape(part[2], partNumber) || !unescape(part[3], serial))
                return VARNEL_IDENTITY_BAD_FIELD;
            if (!textFits(partNumber.view(), 0, adiPartMaxChars, isAdiCharacter) ||
                !textFits(serial.view(), 1, s.serialMaxChars, isAdiCharacter))
                return VARNEL_IDENTITY_BAD_FIELD;
            writeText6(w, partNumber.view());
            writeText6(w, serial.view());
            break;
        }
        case Kind::Gs1: {
            const std::size_t count =
                3 + (s.pieceAndTotal ? 2 : 0) + (hasSerialComponent(s) ? 1 : 0);
            if (!splitComponents(uri, count, part)) return VARNEL_IDENTITY_BAD_URI;
            std::size_t next = 0;
            if (!parseInteger(part[next++], 8, value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, 3);
            const std::string_view prefix = part[next++];
            if (prefix.size() < 6 || prefix.size() > 12) return VARNEL_IDENTITY_BAD_FIELD;
            const int partition = 12 - static_cast<int>(prefix.size());
            const Row& row = (*s.table)[static_cast<std::size_t>(partition)];
            w.write(static_cast<std::uint64_t>(partition), 3);
            if (!parseDigits(prefix, prefix.size(), value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, row.prefixBits);
            const std::string_view ref = part[next++];
            switch (s.referenceCoding) {
                case C::Padded:
                    if (!parseDigits(ref, row.referenceDigits, value))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    w.write(value, row.referenceBits);
                    break;
                case C::Integer:
                    if (!parseInteger(ref,
                                      std::min<std::uint64_t>(powerOfTen(row.referenceDigits),
                                                              1ull << row.referenceBits),
                                      value))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    w.write(value, row.referenceBits);
                    break;
                case C::Text7:
                case C::Text6: {
                    Field<40> text;
                    const bool seven = s.referenceCoding == C::Text7;
                    if (!unescape(ref, text) || !textFits(text.view(), 1, row.referenceDigits,
                                                          seven ? isGs1Character : isCpiCharacter))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    if (seven)
                        writeText7(w, text.view(), row.referenceBits);
                    else
                        writeText6(w, text.view());
                    break;
                }
                default:
                    break;
            }
            if (s.pieceAndTotal) {
                for (int i = 0; i < 2; ++i) {
                    if (!parseDigits(part[next++], 2, value)) return VARNEL_IDENTITY_BAD_FIELD;
                    w.write(value, 7);
                }
            }
            if (hasSerialComponent(s)) {
                const std::string_view serial = part[next++];
                switch (s.serialCoding) {
                    case C::Integer: {
                        std::uint64_t limit = std::uint64_t{1} << s.serialBits;
                        if (s.serialMaxChars)
                            limit = std::min<std::uint64_t>(limit, powerOfTen(s.serialMaxChars));
                        if (!parseInteger(serial, limit, value)) return VARNEL_IDENTITY_BAD_FIELD;
                        w.write(value, s.serialBits);
                        break;
                    }
                    case C::Text7: {
                        Field<40> text;
                        if (!unescape(serial, text) ||
                            !textFits(text.view(), 1, s.serialMaxChars, isGs1Character))
                            return VARNEL_IDENTITY_BAD_FIELD;
                        writeText7(w, text.view(), s.serialBits);
                        break;
                    }
                    case C::NumericString:
                        // Leading zeros are part of the serial here: a 1 in front keeps them.
                        if (serial.empty() || serial.size() > s.serialMaxChars ||
                            !parseDigits(serial, serial.size(), value))
                            return VARNEL_IDENTITY_BAD_FIELD;
                        w.write(powerOfTen(static_cast<int>(serial.size())) + value, s.serialBits);
                        break;
                    default:
                        break;
                }
            }
            w.write(0, s.reservedBits);
            break;
        }
    }
    if (s.bits && w.position() != static_cast<std::size_t>(s.bits))
        return VARNEL_IDENTITY_BAD_FIELD;
    return w.overflow() ? badField : ok;
}

Result encodeRawUri(std::string_view uri, BitWriter& w, std::size_t& bytes) {
    constexpr std::string_view rawPrefix = "urn:epc:raw:";
    uri.remove_prefix(rawPrefix.size());
    const std::size_t dot = uri.find(".x");
    std::uint64_t bits = 0;
    if (dot == std::string_view::npos || !parseInteger(uri.substr(0, dot), 64 * 8 + 1, bits) ||
        bits == 0 || bits % 8 != 0)
        return VARNEL_IDENTITY_BAD_URI;
    const std::string_view hex = uri.substr(dot + 2);
    if (hex.size() != bits / 4) return VARNEL_IDENTITY_BAD_URI;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return VARNEL_IDENTITY_BAD_URI;
        w.write(static_cast<std::uint64_t>(hi * 16 + lo), 8);
    }
    bytes = static_cast<std::size_t>(bits / 8);
    return VARNEL_RESULT_OK;
}

template <std::size_t N, std::size_t M>
void copyText(char (&to)[N], const Field<M>& from) {
    static_assert(M <= N);
    std::memcpy(to, from.text, from.length);
    to[from.length] = '\0';
}

template <std::size_t N, typename Build>
bool buildText(char (&to)[N], Build build) {
    Out out(to, N);
    build(out);
    return out.finish();
}

// --- Straight from the bits --------------------------------------------------------------------

// The fixed-length schemes of integer fields alone (SGTIN-96, SSCC-96, SGLN-96, GRAI-96, GIAI-96,
// GSRN-96, GSRNP-96, GDTI-96, ITIP-110, GID-96, CPI-96) are nearly every tag read: their URIs are
// written from the bits with no decoded texts in between. Only an EPC that decodes and whose URI
// fits is handled here; every other, refusals included, takes the general decoder above, so the
// two cannot disagree about a refusal.
constexpr bool integerFieldsOnly(const Scheme& s) {
    if (s.bits == 0 || s.bits > 128) return false;
    if (s.kind == Kind::Gid) return true;
    return s.kind == Kind::Gs1 &&
           (s.referenceCoding == C::Padded || s.referenceCoding == C::Integer) &&
           (s.serialCoding == C::None || s.serialCoding == C::Integer);
}

// The first 128 bits of an EPC of at most 16 bytes, zeros past its end, loaded eight bytes at a
// time (no copy of a variable length).
class Bits128 {
  public:
    explicit Bits128(std::span<const std::uint8_t> epc) {
        const std::size_t n = epc.size();
        if (n >= 8) {
            high_ = load(epc.data());
            // The last eight bytes, moved up so that byte 8 leads.
            if (n > 8) low_ = load(epc.data() + n - 8) << (8 * (16 - n));
        } else {
            for (std::size_t i = 0; i < n; ++i) high_ |= std::uint64_t{epc[i]} << (56 - 8 * i);
        }
    }
    // count is 1 to 64 and pos + count at most 128.
    std::uint64_t field(unsigned pos, unsigned count) const {
        if (pos >= 64) return (low_ << (pos - 64)) >> (64 - count);
        if (pos + count <= 64) return (high_ << pos) >> (64 - count);
        const unsigned inLow = pos + count - 64;  // 1 to 63
        return (((high_ << pos) >> pos) << inLow) | (low_ >> (64 - inLow));
    }

  private:
    static std::uint64_t load(const std::uint8_t* at) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }
    std::uint64_t high_ = 0, low_ = 0;
};

// Decimal digits of a value: floor(log10) from its bit length, corrected by one comparison
// (0 has one digit).
int decimalWidth(std::uint64_t value) {
    const int bitLength = 64 - std::countl_zero(value | 1);
    const int guess = (bitLength * 1233) >> 12;
    return guess + 1 - (guess > 0 && value < powerOfTen(guess) ? 1 : 0);
}

// The eight digits of a value below 10^8, leading zeros included, as a word whose bytes in memory
// order are the characters: four lanes of two digits, then eight of one, with no loop.
std::uint64_t eightDigits(std::uint64_t value) {
    const std::uint64_t merged = (value / 10000) | ((value % 10000) << 32);
    const std::uint64_t hundreds = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7F);
    const std::uint64_t pairs = ((merged - 100 * hundreds) << 16) + hundreds;
    std::uint64_t tens =
        ((pairs * 103) >> 10) & ((0xFULL << 48) | (0xFULL << 32) | (0xFULL << 16) | 0xF);
    tens += (pairs - 10 * tens) << 8;
    tens += 0x3030303030303030;
    if constexpr (std::endian::native == std::endian::big) tens = __builtin_bswap64(tens);
    return tens;
}

// Exactly width digits (0 to 20) of value (below 10^width). Stores eight bytes at a time: the
// buffer holds eight bytes more than the text.
char* putDigits(char* at, std::uint64_t value, int width) {
    if (width > 8) {
        at = putDigits(at, value / powerOfTen(8), width - 8);
        value %= powerOfTen(8);
        width = 8;
    }
    if (width == 0) return at;
    std::uint64_t word = eightDigits(value);
    const int dropped = 8 * (8 - width);  // the leading zeros beyond the width
    if constexpr (std::endian::native == std::endian::little)
        word >>= dropped;
    else
        word <<= dropped;
    std::memcpy(at, &word, sizeof word);
    return at + width;
}

char* putNumber(char* at, std::uint64_t value) {
    return putDigits(at, value, decimalWidth(value));
}

// "urn:epc:id:sgtin:" and "urn:epc:tag:sgtin-96:" of every scheme, each in a fixed 24 bytes.
struct UriHeads {
    static constexpr std::size_t width = 24;
    std::array<std::array<char, width>, schemes.size()> id{}, tag{};
    std::array<std::uint8_t, schemes.size()> idLength{}, tagLength{};
    constexpr UriHeads() {
        const auto fill = [](std::array<char, width>& to, std::string_view a, std::string_view b) {
            std::size_t n = 0;
            for (char c : a) to[n++] = c;
            for (char c : b) to[n++] = c;
            to[n++] = ':';
            return static_cast<std::uint8_t>(n);
        };
        for (std::size_t i = 0; i < schemes.size(); ++i) {
            idLength[i] = fill(id[i], "urn:epc:id:", schemes[i].idName);
            tagLength[i] = fill(tag[i], "urn:epc:tag:", schemes[i].tagName);
        }
    }
};
constexpr UriHeads uriHeads;

// False when the EPC is not one of these schemes, does not decode, or its URI does not fit.
bool integerUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize, bool tagUri) {
    if (epc.empty() || epc.size() > 16) return false;
    const Scheme* found = schemeOfHeader(epc[0]);
    if (!found || !integerFieldsOnly(*found)) return false;
    const Scheme& s = *found;
    const auto bits = static_cast<std::size_t>(s.bits);
    if (!lengthFits(epc.size(), bits)) return false;
    const Bits128 in(epc);
    const std::size_t spare = epc.size() * 8 - bits;
    if (spare && in.field(static_cast<unsigned>(bits), static_cast<unsigned>(spare))) return false;

    // The longest is below 96 bytes (a head of 24, then at most 13 + 19 + 2 + 2 + 12 digits and
    // their dots); the digits' eight-byte stores need eight more. A caller's buffer of that size
    // is written directly.
    constexpr std::size_t room = 104;
    char local[room];
    char* const text = uriSize >= room ? uri : local;
    const auto index = static_cast<std::size_t>(found - schemes.data());
    std::memcpy(text, tagUri ? uriHeads.tag[index].data() : uriHeads.id[index].data(),
                UriHeads::width);
    char* p = text + (tagUri ? uriHeads.tagLength[index] : uriHeads.idLength[index]);
    unsigned pos = 8;
    const auto take = [&](unsigned count) {
        const std::uint64_t v = in.field(pos, count);
        pos += count;
        return v;
    };
    if (s.kind == Kind::Gid) {
        p = putNumber(p, take(gidManagerBits));
        *p++ = '.';
        p = putNumber(p, take(gidClassBits));
        *p++ = '.';
        p = putNumber(p, take(gidSerialBits));
    } else {
        const std::uint64_t filter = take(3);
        const std::uint64_t partition = take(3);
        if (partition > 6) return false;
        const Row& row = (*s.table)[partition];
        const std::uint64_t prefix = take(row.prefixBits);
        if (prefix >= powerOfTen(row.prefixDigits)) return false;
        const std::uint64_t reference = take(row.referenceBits);
        if (reference >= powerOfTen(row.referenceDigits)) return false;
        if (tagUri) {
            *p++ = static_cast<char>('0' + filter);
            *p++ = '.';
        }
        p = putDigits(p, prefix, row.prefixDigits);
        *p++ = '.';
        p = s.referenceCoding == C::Padded ? putDigits(p, reference, row.referenceDigits)
                                           : putNumber(p, reference);
        if (s.pieceAndTotal) {
            const std::uint64_t piece = take(7), total = take(7);
            if (piece > 99 || total > 99) return false;
            *p++ = '.';
            p = putDigits(p, piece, 2);
            *p++ = '.';
            p = putDigits(p, total, 2);
        }
        if (s.serialCoding == C::Integer) {
            const std::uint64_t serial = take(s.serialBits);
            if (s.serialMaxChars && serial >= powerOfTen(s.serialMaxChars)) return false;
            *p++ = '.';
            p = putNumber(p, serial);
        }
        if (s.reservedBits && take(s.reservedBits)) return false;
    }
    const auto length = static_cast<std::size_t>(p - text);
    if (length >= uriSize) return false;
    if (text != uri) std::memcpy(uri, text, length);
    uri[length] = '\0';
    return true;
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

// The EPC binary schemes' shared pieces: the table of schemes, the bit reader and writer, the
// bounded text output, the character sets and the decoded identity. Each family of schemes has
// its file (epc_integer.cpp, epc_alphanumeric.cpp, epc_plus.cpp, epc_uri.cpp); epc.cpp holds the
// exports. Tables are inline so that every file shares one copy: a scheme is known by its row's
// address.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "varnel.h"

namespace varnel::identity {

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
inline constexpr Table itemTable{{{40, 12, 4, 1},
                                  {37, 11, 7, 2},
                                  {34, 10, 10, 3},
                                  {30, 9, 14, 4},
                                  {27, 8, 17, 5},
                                  {24, 7, 20, 6},
                                  {20, 6, 24, 7}}};
inline constexpr Table serialReferenceTable{{{40, 12, 18, 5},
                                             {37, 11, 21, 6},
                                             {34, 10, 24, 7},
                                             {30, 9, 28, 8},
                                             {27, 8, 31, 9},
                                             {24, 7, 34, 10},
                                             {20, 6, 38, 11}}};
inline constexpr Table locationTable{{{40, 12, 1, 0},
                                      {37, 11, 4, 1},
                                      {34, 10, 7, 2},
                                      {30, 9, 11, 3},
                                      {27, 8, 14, 4},
                                      {24, 7, 17, 5},
                                      {20, 6, 21, 6}}};
inline constexpr Table assetTypeTable{{{40, 12, 4, 0},
                                       {37, 11, 7, 1},
                                       {34, 10, 10, 2},
                                       {30, 9, 14, 3},
                                       {27, 8, 17, 4},
                                       {24, 7, 20, 5},
                                       {20, 6, 24, 6}}};
inline constexpr Table assetIntegerTable{{{40, 12, 42, 13},
                                          {37, 11, 45, 14},
                                          {34, 10, 48, 15},
                                          {30, 9, 52, 16},
                                          {27, 8, 55, 17},
                                          {24, 7, 58, 18},
                                          {20, 6, 62, 19}}};
inline constexpr Table assetTextTable{{{40, 12, 148, 18},
                                       {37, 11, 151, 19},
                                       {34, 10, 154, 20},
                                       {30, 9, 158, 21},
                                       {27, 8, 161, 22},
                                       {24, 7, 164, 23},
                                       {20, 6, 168, 24}}};
inline constexpr Table partIntegerTable{{{40, 12, 11, 3},
                                         {37, 11, 14, 4},
                                         {34, 10, 17, 5},
                                         {30, 9, 21, 6},
                                         {27, 8, 24, 7},
                                         {24, 7, 27, 8},
                                         {20, 6, 31, 9}}};
inline constexpr Table partTextTable{{{40, 12, 114, 18},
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
inline constexpr std::array<Scheme, 21> schemes{{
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
inline constexpr HeaderIndex headerIndex;

inline const Scheme* schemeOfHeader(std::uint8_t header) {
    const int i = headerIndex.scheme[header];
    return i < 0 ? nullptr : &schemes[static_cast<std::size_t>(i)];
}

inline const Scheme* schemeOfTagName(std::string_view name) {
    for (const Scheme& s : schemes)
        if (s.tagName == name) return &s;
    return nullptr;
}

// The '+' schemes of TDS 2.x, headers 0xF0 to 0xFB in order: no partition, no company prefix
// length; after the header, the +AIDC data toggle and the 3-bit filter, the values of the
// scheme's AIs follow, each as Table F lays it out (epc_plus.cpp), then any AIs appended.
struct PlusScheme {
    int id;
    std::string_view name;
    std::array<std::string_view, 2> ais;         // what the EPC encodes, in order ("" for none)
    std::array<std::string_view, 3> qualifiers;  // Digital Link key qualifiers, in path order
    bool dated;                                  // DSGTIN+: a date type and a date come first
};
inline constexpr std::uint8_t firstPlusHeader = 0xF0;
// ITIP+: TDS gives its Digital Link as /8006/{itip}/21/{serial}; the translation files list
// 22 and 10 as well (as for a GTIN), which TDS does not: TDS is followed.
inline constexpr std::array<PlusScheme, 12> plusSchemes{{
    {VARNEL_EPC_CPI_PLUS, "cpi+", {"8010", "8011"}, {"8011"}, false},
    {VARNEL_EPC_GRAI_PLUS, "grai+", {"8003"}, {}, false},
    {VARNEL_EPC_SGLN_PLUS, "sgln+", {"414", "254"}, {"254"}, false},
    {VARNEL_EPC_ITIP_PLUS, "itip+", {"8006", "21"}, {"21"}, false},
    {VARNEL_EPC_GSRN_PLUS, "gsrn+", {"8018"}, {"8019"}, false},
    {VARNEL_EPC_GSRNP_PLUS, "gsrnp+", {"8017"}, {"8019"}, false},
    {VARNEL_EPC_GDTI_PLUS, "gdti+", {"253"}, {}, false},
    {VARNEL_EPC_SGTIN_PLUS, "sgtin+", {"01", "21"}, {"22", "10", "21"}, false},
    {VARNEL_EPC_SGCN_PLUS, "sgcn+", {"255"}, {}, false},
    {VARNEL_EPC_SSCC_PLUS, "sscc+", {"00"}, {}, false},
    {VARNEL_EPC_GIAI_PLUS, "giai+", {"8004"}, {}, false},
    {VARNEL_EPC_DSGTIN_PLUS, "dsgtin+", {"01", "21"}, {"22", "10", "21"}, true},
}};
static_assert([] {
    for (std::size_t i = 0; i < plusSchemes.size(); ++i)
        if (plusSchemes[i].id != VARNEL_EPC_CPI_PLUS + static_cast<int>(i)) return false;
    for (const Scheme& s : schemes)
        if (s.header >= firstPlusHeader) return false;
    return true;
}());

inline const PlusScheme* plusSchemeOfHeader(std::uint8_t header) {
    const unsigned i = static_cast<unsigned>(header) - firstPlusHeader;
    return i < plusSchemes.size() ? &plusSchemes[i] : nullptr;
}

// GID-96 fields, and the characters of the military schemes.
inline constexpr int gidManagerBits = 28, gidClassBits = 24, gidSerialBits = 36;
inline constexpr int adiPartMaxChars = 32;
inline constexpr int cageChars = 6;

inline constexpr std::array<std::uint64_t, 20> powersOfTen = [] {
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
inline constexpr CharacterClasses characterClasses;

inline bool isGs1Character(char c) {
    return characterClasses.gs1[static_cast<unsigned char>(c)];
}
inline bool isCpiCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' || c == '/';
}
inline bool isAdiCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
}
// CAGE codes and DoDAACs: digits and capitals without I and O.
inline bool isCageCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O');
}
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline char sixBitCharacter(unsigned code) {
    return static_cast<char>(code < 0x20 ? code + 0x40 : code);
}

// Characters an EPC URI carries escaped.
inline bool escapedInUri(char c) {
    return characterClasses.escaped[static_cast<unsigned char>(c)];
}
inline bool unreservedInLink(char c) {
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
inline constexpr char digitPairs[] =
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
inline constexpr Result ok = VARNEL_RESULT_OK;
inline constexpr Result badField = VARNEL_IDENTITY_BAD_FIELD;

// The byte count of an encoding of `bits` bits: whole bytes, or whole 16-bit words as a tag's
// EPC bank holds it.
inline bool lengthFits(std::size_t bytes, std::size_t bits) {
    return bytes == (bits + 7) / 8 || bytes == (bits + 15) / 16 * 2;
}

// --- Encoding --------------------------------------------------------------------------------

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A decimal integer in canonical form (no sign, no leading zero unless it is 0) below limit.
inline bool parseInteger(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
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

inline bool parseDigits(std::string_view text, std::size_t count, std::uint64_t& value) {
    if (text.size() != count) return false;
    value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Undoes the URI's %HH escapes; false for a malformed escape or a field too long.
template <std::size_t N>
bool unescape(std::string_view text, Field<N>& out) {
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

inline bool textFits(std::string_view text, std::size_t minChars, std::size_t maxChars,
                     bool (*allowed)(char)) {
    if (text.size() < minChars || text.size() > maxChars) return false;
    return std::all_of(text.begin(), text.end(), allowed);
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

// --- One file per family ---------------------------------------------------------------------

// Integer partition schemes (epc_integer.cpp): the walk over a scheme's row, both ways, and the
// URIs of the integer-only schemes written straight from the bits.
Result decodeFields(const BitReader& in, const Scheme& s, Identity& id);
Result encodeTagUri(std::string_view uri, BitWriter& w);
bool integerUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize, bool tagUri);

// Alphanumeric fields (epc_alphanumeric.cpp): 7-bit and 6-bit characters, CAGE codes.
Result readText7(const BitReader& in, std::size_t& pos, int fieldBits, int maxChars,
                 Field<40>& out);
Result readText6(const BitReader& in, std::size_t& pos, int minChars, int maxChars,
                 bool (*allowed)(char), Field<40>& out);
Result decodeCage(const BitReader& in, std::size_t& pos, int bitsPerChar, Field<16>& out);
void writeText7(BitWriter& w, std::string_view text, int fieldBits);
void writeText6(BitWriter& w, std::string_view text);
bool writeCage(BitWriter& w, std::string_view cage, int bitsPerChar);

// The '+' schemes (epc_plus.cpp): each AI's layout (Table F), the decoder and the encoder.
enum class AiMethod : std::uint8_t {
    None,
    Fln,               // fixed-length numeric: 4 bits a digit
    Fbn,               // fixed-bit-length numeric: one binary number of fixed digits
    Vla,               // variable-length alphanumeric: encoding indicator, length, characters
    Vln,               // variable-length numeric: length, then one binary number
    Dtn,               // delimited numeric: digits of 4 bits, ended or followed by a Vla
    Date,              // YYMMDD in 16 bits
    DateTime,          // YYMMDDhhmm in 27 bits
    DateRange,         // one bit, then one date or two
    VariableDateTime,  // two bits of precision, then YYMMDD[hh[mm[ss]]]
    Country,           // two letters of 6 bits
    Bit,               // one digit 0 or 1
    Minus,             // one bit: a trailing '-' or none
    Sequence,          // n/m, a digit 1 to 9 in 4 bits each
};
struct AiComponent {
    AiMethod method = AiMethod::None;
    std::uint8_t chars = 0, bits = 0, lengthBits = 0, maxChars = 0;
};
struct AiLayout {
    std::string_view ai;
    AiComponent parts[2];
};
const AiLayout* aiLayout(std::string_view ai);

// The AIs of a '+' EPC, the scheme's own first, in the element string's order.
inline constexpr std::size_t maxPlusAis = 32;
struct AiValue {
    std::string_view ai;  // the table's text
    Field<96> value;
};
struct PlusIdentity {
    const PlusScheme* scheme = nullptr;
    int filter = -1;
    int toggle = -1;
    int bits = 0;  // up to the end of the last value
    std::size_t count = 0;
    std::array<AiValue, maxPlusAis> ais;
    const AiValue* find(std::string_view ai) const {
        for (std::size_t i = 0; i < count; ++i)
            if (sameAi(ais[i].ai, ai)) return &ais[i];
        return nullptr;
    }
    // Keys of 2 to 4 digits: compared in place, not through memcmp.
    static bool sameAi(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
};

// Decodes a '+' EPC, header 0xF0 to 0xFB; exact or refused.
Result decodePlus(std::span<const std::uint8_t> epc, PlusIdentity& id);
// Encodes id's AIs (the scheme's own among them, in any order) as a '+' EPC of id's scheme and
// filter, the others appended.
Result encodePlus(const PlusIdentity& id, BitWriter& w);

// URIs, element strings and Digital Link URIs (epc_uri.cpp).
bool hasSerialComponent(const Scheme& s);
void putPureUri(Out& out, const Identity& id);
void putTagUri(Out& out, const Identity& id);
void putRawUri(Out& out, std::span<const std::uint8_t> epc);
void buildKey(const Identity& id, Field<40>& key);
void putElementString(Out& out, const Identity& id, std::string_view key);
void putDigitalLink(Out& out, const Identity& id, std::string_view key);
Result encodeRawUri(std::string_view uri, BitWriter& w, std::size_t& bytes);
// A '+' EPC's GS1 texts; its AIs read from a Digital Link URI or an element string.
void putPlusElementString(Out& out, const PlusIdentity& id);
void putPlusDigitalLink(Out& out, const PlusIdentity& id);
Result readGs1Text(std::string_view text, PlusIdentity& id);
char checkDigit(std::string_view digits);

}  // namespace varnel::identity

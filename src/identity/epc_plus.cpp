// The '+' schemes of TDS 2.x (headers 0xF0 to 0xFB) and the +AIDC data after them: GS1 AIs,
// each laid out by its Table F row (epc_plus_tables.inc, generated). Decoding is exact or
// refused; encoding writes the most compact encoding indicator of each value and is checked by
// decoding what it wrote, so the two cannot disagree.
#include <algorithm>

#include "identity/epc_common.hpp"

namespace varnel::identity {

#include "identity/epc_plus_tables.inc"

namespace {

// A binary search, so the rows must be sorted by AI as text, not as numbers: "253" comes before
// "30". Being constexpr, it also serves the compile-time tables below.
constexpr const AiLayout* findLayout(std::string_view ai) {
    const auto* end = std::end(aiLayouts);
    const auto* at =
        std::lower_bound(std::begin(aiLayouts), end, ai,
                         [](const AiLayout& row, std::string_view key) { return row.ai < key; });
    return at != end && at->ai == ai ? at : nullptr;
}

// Each '+' scheme's own AIs, looked up once.
constexpr auto schemeLayouts = [] {
    // Indexed like plusSchemes, with up to two AIs for each scheme in the order they are encoded;
    // a null marks an unused second place.
    std::array<std::array<const AiLayout*, 2>, plusSchemes.size()> out{};
    for (std::size_t i = 0; i < plusSchemes.size(); ++i)
        for (std::size_t k = 0; k < 2; ++k)
            out[i][k] = plusSchemes[i].ais[k].empty() ? nullptr : findLayout(plusSchemes[i].ais[k]);
    return out;
}();

}  // namespace

const AiLayout* aiLayout(std::string_view ai) {
    return findLayout(ai);
}

namespace {

// A '+' EPC with its data ends within the 31 words a PC's length names.
constexpr std::size_t maxPlusBits = 496;

// The encoding indicators of the variable-length alphanumeric values (Table E).
enum Indicator : unsigned {
    // The values are the 3-bit codes that stand in the EPC and also index the size list in
    // cheapestIndicator, so their order is fixed. The codes 6 and 7 are refused when read.
    Numeric = 0,
    UpperHex = 1,
    LowerHex = 2,
    Base64 = 3,
    Ascii7 = 4,
    UrnCode40 = 5,
};

// Whether an encoding indicator's method has the character (Table E).
bool indicatorHas(unsigned indicator, char c) {
    // Through unsigned char, so that a byte above 127 fails the range test instead of becoming a
    // negative index.
    const auto code = static_cast<unsigned char>(c);
    // Each method has a bitmap of two 64-bit words: 'A' is 65, hence word 1, bit 1.
    return code < 128 && (indicatorCharacters[indicator][code >> 6] >> (code & 63)) & 1;
}
// URN Code 40: 0 is the pad, then A-Z, '-', '.', ':', 0-9.
constexpr std::string_view code40{"\0ABCDEFGHIJKLMNOPQRSTUVWXYZ-.:0123456789", 40};
// The inverse of code40, whose length is given explicitly because it begins with a zero byte. 'Z'
// is 26, '0' is 30 and '9' is 39; 0 is left for the pad, so no character returns it.
int code40Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
    if (c >= '0' && c <= '9') return c - '0' + 30;
    if (c == '-') return 27;
    if (c == '.') return 28;
    if (c == ':') return 29;
    return -1;
}
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
int base64Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Anything not matched so far counts as '_', so the caller must have established that the
    // character belongs to the alphabet.
    return c == '-' ? 62 : 63;
}
// The CPI's characters (set 39); every other alphanumeric AI takes the 82 of set 82.
bool isSet39(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || c == '#' || c == '-' || c == '/';
}

// The GS1 keys stored with their check digit: the digit's position and the digits before it.
constexpr int checkDigitAt(std::string_view ai) {
    // The position counts from zero and so equals the number of digits before it: the 14 digits of
    // AI 01 have their check digit at 13.
    if (ai == "00" || ai == "8017" || ai == "8018") return 17;
    if (ai == "01" || ai == "02" || ai == "8003" || ai == "8006" || ai == "8026") return 13;
    // The last test takes all three-digit AIs that begin with 41.
    if (ai == "253" || ai == "255" || (ai.size() == 3 && ai[0] == '4' && ai[1] == '1')) return 12;
    if (ai == "402") return 16;
    return -1;
}

std::size_t numberBits(std::size_t digits) {
    // Reader and writer both size a number by its digit count through this table, so the length
    // stored in front of a value is enough to know its bits.
    return numericBits[digits];
}

// --- Numbers of up to 90 digits ----------------------------------------------------------------

// A number as limbs of nine decimal digits, most significant first.
struct Decimal {
    static constexpr std::size_t maxLimbs = 11;  // 99 digits
    std::array<std::uint32_t, maxLimbs> limb{};
    std::size_t count = 1;
    // this = this * 2^bits + value (bits <= 16).
    void shiftIn(unsigned value, int bits) {
        // Works from the least significant limb up. A limb is below 10^9, so shifted by 16 bits it
        // stays far below 2^64, and what is carried on fits one limb again.
        std::uint64_t carry = value;
        for (std::size_t i = count; i-- > 0;) {
            const std::uint64_t v = (std::uint64_t{limb[i]} << bits) + carry;
            limb[i] = static_cast<std::uint32_t>(v % 1000000000);
            carry = v / 1000000000;
        }
        // A carry left over becomes a new leading limb; the others move one place back, since the
        // most significant stands first.
        if (carry && count < maxLimbs) {
            std::move_backward(limb.begin(), limb.begin() + static_cast<std::ptrdiff_t>(count),
                               limb.begin() + static_cast<std::ptrdiff_t>(count) + 1);
            limb[0] = static_cast<std::uint32_t>(carry);
            ++count;
        }
    }
};

// Reads bits as one unsigned number, written with exactly `digits` digits; false when it has more.
template <std::size_t N>
bool readNumber(const BitReader& in, std::size_t& pos, std::size_t bits, std::size_t digits,
                Field<N>& out) {
    // Up to 64 bits one machine word does the work; a field of no bits reads as zero without
    // touching the reader.
    if (bits <= 64) {
        const std::uint64_t v = bits ? in.read(pos, static_cast<int>(bits)) : 0;
        pos += bits;
        // Twenty digits hold any 64-bit value, and 10^20 itself would not fit the word, so the
        // comparison is made for fewer digits.
        if (digits < 20 && v >= powerOfTen(static_cast<int>(digits))) return false;
        Field<24> text;
        setDecimal(text, v, static_cast<int>(digits));
        // Added character by character, because out may already hold an earlier component of the
        // same AI.
        for (char c : text.view()) out.add(c);
        return true;
    }
    Decimal d;
    // Sixteen bits at a time from the top, with the short piece last: 70 bits are read as four
    // times 16 and then 6, and shiftIn scales by the width actually read.
    for (std::size_t left = bits; left;) {
        const int take = static_cast<int>(std::min<std::size_t>(left, 16));
        d.shiftIn(static_cast<unsigned>(in.read(pos, take)), take);
        pos += static_cast<std::size_t>(take);
        left -= static_cast<std::size_t>(take);
    }
    char text[Decimal::maxLimbs * 9];
    std::size_t n = 0;
    for (std::size_t i = 0; i < d.count; ++i)
        for (int k = 8; k >= 0; --k)
            text[n++] =
                static_cast<char>('0' + d.limb[i] / static_cast<std::uint32_t>(powerOfTen(k)) % 10);
    // Each limb prints as nine digits, so the first usually brings zeros of its own. They are
    // skipped to count the real digits, keeping one for the number zero, and the wanted width is
    // padded back afterwards.
    std::size_t lead = 0;
    while (lead + 1 < n && text[lead] == '0') ++lead;
    if (n - lead > digits) return false;
    for (std::size_t i = n - lead; i < digits; ++i) out.add('0');
    for (std::size_t i = lead; i < n; ++i) out.add(text[i]);
    return true;
}

// Writes a string of digits as one unsigned number of `bits` bits (the number fits them).
void writeNumber(BitWriter& w, std::string_view digits, std::size_t bits) {
    // Nineteen digits stay below 10^19, which fits 64 bits; twenty might not.
    if (digits.size() < 20) {
        std::uint64_t v = 0;
        for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        w.write(v, static_cast<int>(bits));
        return;
    }
    // Sixteen bits at a time off the decimal number, least significant first.
    std::array<std::uint32_t, 40> parts{};
    std::size_t partCount = 0;
    std::array<std::uint32_t, 100> number{};
    std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) number[i] = static_cast<std::uint32_t>(digits[i] - '0');
    std::size_t first = 0;
    while (first < n && partCount < parts.size()) {
        std::uint32_t rest = 0;
        // One long division of the digits by 65536: the quotient's digits replace the number's and
        // the remainder is the next 16 bits. The digits 65537 would leave a quotient of 1 and a
        // remainder of 1.
        for (std::size_t i = first; i < n; ++i) {
            const std::uint32_t v = rest * 10 + number[i];
            number[i] = v >> 16;
            rest = v & 0xFFFF;
        }
        // The quotient's leading zeros are passed over, which shortens the next round and ends the
        // loop once the quotient is zero.
        parts[partCount++] = rest;
        while (first < n && number[first] == 0) ++first;
    }
    // The odd width belongs to the top piece: 67 bits make 5 pieces, the first of 3 bits and then
    // four of 16. Pieces the number did not reach are written as zeros.
    const std::size_t chunks = (bits + 15) / 16;
    for (std::size_t i = chunks; i-- > 0;) {
        const int width = i == chunks - 1 ? static_cast<int>(bits - 16 * (chunks - 1)) : 16;
        w.write(i < partCount ? parts[i] : 0, width);
    }
}

// --- Decoding ----------------------------------------------------------------------------------

class Reader {
  public:
    // Keeps a reference to the bits, which must outlive the reader. take does not check the end:
    // each caller asks has() for the whole field first, and so can tell a short EPC from a bad
    // value.
    Reader(const BitReader& in, std::size_t end) : in_(in), end_(end) {}
    bool has(std::size_t count) const { return pos + count <= end_; }
    std::size_t left() const { return end_ - pos; }
    unsigned take(int count) {
        const auto v = static_cast<unsigned>(in_.read(pos, count));
        pos += static_cast<std::size_t>(count);
        return v;
    }
    const BitReader& bits() const { return in_; }
    // Open to the callers because readNumber and the digit loop read from the bits directly and
    // move the position themselves.
    std::size_t pos = 0;

  private:
    const BitReader& in_;
    std::size_t end_;
};

bool validDate(unsigned yy, unsigned mm, unsigned dd) {
    static constexpr std::uint8_t days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month of 0 is refused but a day of 0 passes, here and in the last comparison.
    if (yy > 99 || mm < 1 || mm > 12 || dd > 31) return false;
    // February has 29 in the table, so this line decides the leap years: 24-02-29 is a date,
    // 23-02-29 is not.
    if (mm == 2 && dd == 29) return yy % 4 == 0;  // every year 00 to 99 of the window but 2100
    return dd <= days[mm - 1];
}

template <std::size_t N>
void putTwo(Field<N>& out, unsigned v) {
    // Takes values below 100; the callers have checked their ranges by then.
    out.add(static_cast<char>('0' + v / 10));
    out.add(static_cast<char>('0' + v % 10));
}

template <std::size_t N>
Result readDate(Reader& r, Field<N>& out) {
    if (!r.has(16)) return VARNEL_IDENTITY_BAD_LENGTH;
    // 7 + 4 + 5 make the 16 bits asked for. The three takes run in order because they are
    // declarators of one declaration; as arguments of a call their order would be open.
    const unsigned yy = r.take(7), mm = r.take(4), dd = r.take(5);
    if (!validDate(yy, mm, dd)) return VARNEL_IDENTITY_BAD_FIELD;
    putTwo(out, yy);
    putTwo(out, mm);
    putTwo(out, dd);
    return ok;
}

// hh 00 to 24, mm and ss 00 to 59, nothing past 24:00:00.
template <std::size_t N>
Result readTime(Reader& r, int fields, Field<N>& out) {
    // fields counts hours, minutes and seconds, so the time is 5, 11 or 17 bits long.
    if (!r.has(static_cast<std::size_t>(fields > 0 ? 5 : 0) + (fields > 1 ? 6 : 0) +
               (fields > 2 ? 6 : 0)))
        return VARNEL_IDENTITY_BAD_LENGTH;
    const unsigned hh = r.take(5);
    const unsigned mm = fields > 1 ? r.take(6) : 0, ss = fields > 2 ? r.take(6) : 0;
    if (hh > 24 || mm > 59 || ss > 59 || (hh == 24 && (mm || ss))) return VARNEL_IDENTITY_BAD_FIELD;
    putTwo(out, hh);
    if (fields > 1) putTwo(out, mm);
    if (fields > 2) putTwo(out, ss);
    return ok;
}

template <std::size_t N>
Result readAlphanumeric(Reader& r, int lengthBits, std::size_t maxChars, bool set39,
                        Field<N>& out) {
    // Layout: a 3-bit indicator, the length in characters, then the characters in the indicator's
    // coding. The length is judged before any character is read.
    if (!r.has(3 + static_cast<std::size_t>(lengthBits))) return VARNEL_IDENTITY_BAD_LENGTH;
    const unsigned indicator = r.take(3);
    if (indicator > UrnCode40) return VARNEL_IDENTITY_RESERVED_INDICATOR;
    const std::size_t length = r.take(lengthBits);
    if (length == 0 || length > maxChars) return VARNEL_IDENTITY_BAD_FIELD;
    // out may already hold the AI's first component; the check at the end must cover just the
    // characters added here.
    const std::size_t start = out.length;
    switch (indicator) {
        case Numeric:
            if (!r.has(numberBits(length))) return VARNEL_IDENTITY_BAD_LENGTH;
            if (!readNumber(r.bits(), r.pos, numberBits(length), length, out))
                return VARNEL_IDENTITY_BAD_FIELD;
            break;
        case UpperHex:
        case LowerHex:
            if (!r.has(4 * length)) return VARNEL_IDENTITY_BAD_LENGTH;
            for (std::size_t i = 0; i < length; ++i) {
                const unsigned v = r.take(4);
                // The case of the letters lives in the indicator alone: 11 becomes 'B' under
                // UpperHex and 'b' under LowerHex.
                out.add(static_cast<char>(v < 10 ? '0' + v
                                                 : (indicator == UpperHex ? 'A' : 'a') + v - 10));
            }
            break;
        case Base64:
            if (!r.has(6 * length)) return VARNEL_IDENTITY_BAD_LENGTH;
            // Six bits cannot exceed 63, so every code names one of the 64 characters and needs no
            // check of its own.
            for (std::size_t i = 0; i < length; ++i) out.add(base64Alphabet[r.take(6)]);
            break;
        case Ascii7:
            if (!r.has(7 * length)) return VARNEL_IDENTITY_BAD_LENGTH;
            for (std::size_t i = 0; i < length; ++i) {
                const char c = static_cast<char>(r.take(7));
                // Seven bits can name control characters and others outside the AI's set, so each
                // one is tested before it is added.
                if (!(set39 ? isSet39(c) : indicatorHas(Ascii7, c)))
                    return VARNEL_IDENTITY_BAD_FIELD;
                out.add(c);
            }
            break;
        case UrnCode40: {
            // Three characters share 16 bits, and a last group of one or two still takes all 16: 4
            // characters need 2 groups.
            const std::size_t groups = (length + 2) / 3;
            if (!r.has(16 * groups)) return VARNEL_IDENTITY_BAD_LENGTH;
            for (std::size_t g = 0; g < groups; ++g) {
                const unsigned v = r.take(16);
                // A group is 1 + 1600a + 40b + c with each index below 40, hence 1 to 64000.
                // Refusing 0 also keeps v - 1 from wrapping around.
                if (v == 0 || v > 64000) return VARNEL_IDENTITY_BAD_FIELD;
                // 1681 gives 1680, so 1, 2 and 0: the letters 'A' and 'B' and a pad.
                const unsigned index[3] = {(v - 1) / 1600, (v - 1) / 40 % 40, (v - 1) % 40};
                // Only the last group is padded, and only after its characters.
                const std::size_t chars = g + 1 < groups ? 3 : length - 3 * g;
                for (std::size_t k = 0; k < 3; ++k) {
                    // An index of 0 is the pad: it must appear beyond the length and nowhere
                    // before it, so one text has one encoding in this method.
                    if ((k < chars) != (index[k] != 0)) return VARNEL_IDENTITY_BAD_FIELD;
                    if (k < chars) out.add(code40[index[k]]);
                }
            }
            break;
        }
        default:
            break;
    }
    // The other methods can produce characters the CPI does not allow, lower-case letters for
    // instance, so the finished text is checked whichever indicator was used.
    if (set39)
        for (std::size_t i = start; i < out.length; ++i)
            if (!isSet39(out.text[i])) return VARNEL_IDENTITY_BAD_FIELD;
    return ok;
}

// Appends one component to the AI's text. The end of the data is tested before the reads, and a
// value the AI cannot have is refused, so the text needs no further check of its format.
Result readComponent(Reader& r, const AiComponent& c, bool set39, Field<96>& out) {
    switch (c.method) {
        case AiMethod::Fln:
            if (!r.has(4u * c.chars)) return VARNEL_IDENTITY_BAD_LENGTH;
            // Up to 16 digits a read: the keys' 14 and 18 digits in one or two.
            for (int left = c.chars; left > 0;) {
                // Sixteen digits of 4 bits fill the 64 bits of one read; a key of 18 digits takes
                // one read of 16 and one of 2.
                const int take = std::min(left, 16);
                const std::uint64_t digits = r.bits().read(r.pos, 4 * take);
                r.pos += static_cast<std::size_t>(4 * take);
                for (int k = take - 1; k >= 0; --k) {
                    const auto v = static_cast<unsigned>(digits >> (4 * k)) & 15;
                    // Four bits also hold 10 to 15, which are no digits.
                    if (v > 9) return VARNEL_IDENTITY_BAD_FIELD;
                    out.add(static_cast<char>('0' + v));
                }
                left -= take;
            }
            return ok;
        case AiMethod::Fbn:
            if (!r.has(c.bits)) return VARNEL_IDENTITY_BAD_LENGTH;
            return readNumber(r.bits(), r.pos, c.bits, c.chars, out) ? ok : badField;
        case AiMethod::Vln: {
            if (!r.has(c.lengthBits)) return VARNEL_IDENTITY_BAD_LENGTH;
            // The digit count comes first and determines how many bits the number takes; a count
            // of 0 is refused, as the encoder refuses an empty value.
            const std::size_t length = r.take(c.lengthBits);
            if (length == 0 || length > c.maxChars) return VARNEL_IDENTITY_BAD_FIELD;
            if (!r.has(numberBits(length))) return VARNEL_IDENTITY_BAD_LENGTH;
            return readNumber(r.bits(), r.pos, numberBits(length), length, out) ? ok : badField;
        }
        case AiMethod::Vla:
            return readAlphanumeric(r, c.lengthBits, c.maxChars, set39, out);
        case AiMethod::Dtn: {
            // Digits run as 4-bit codes until a mark: F ends the value, E hands the rest to an
            // alphanumeric part. "12AB" is 1, 2, E and then "AB" with its own indicator and
            // length.
            std::size_t digits = 0;
            for (;;) {
                if (!r.has(4)) return VARNEL_IDENTITY_BAD_LENGTH;
                const unsigned v = r.take(4);
                if (v == 0xF) return digits ? ok : badField;
                if (v == 0xE) {
                    // After E at least one character must follow, so there has to be room for it;
                    // the digits already read count against the maximum.
                    if (digits >= c.maxChars) return VARNEL_IDENTITY_BAD_FIELD;
                    return readAlphanumeric(r, c.lengthBits, c.maxChars - digits, set39, out);
                }
                // The codes 10 to 13 have no meaning here and are refused along with a digit too
                // many.
                if (v > 9 || ++digits > c.maxChars) return VARNEL_IDENTITY_BAD_FIELD;
                out.add(static_cast<char>('0' + v));
            }
        }
        case AiMethod::Date:
            return readDate(r, out);
        case AiMethod::DateTime:
            if (Result e = readDate(r, out)) return e;
            return readTime(r, 2, out);
        case AiMethod::DateRange: {
            if (!r.has(1)) return VARNEL_IDENTITY_BAD_LENGTH;
            // The leading bit says whether a second date follows the first.
            const bool range = r.take(1);
            if (Result e = readDate(r, out)) return e;
            return range ? readDate(r, out) : ok;
        }
        case AiMethod::VariableDateTime: {
            if (!r.has(2)) return VARNEL_IDENTITY_BAD_LENGTH;
            const unsigned precision = r.take(2);  // 00 hh, 01 hhmm, 10 hhmmss, 11 date alone
            if (Result e = readDate(r, out)) return e;
            // The code is one less than the number of time fields: 0 gives hours, 1 hours and
            // minutes, 2 the seconds as well.
            return precision == 3 ? ok : readTime(r, static_cast<int>(precision) + 1, out);
        }
        case AiMethod::Country:
            if (!r.has(12)) return VARNEL_IDENTITY_BAD_LENGTH;
            for (int i = 0; i < 2; ++i) {
                const unsigned v = r.take(6);
                // Six bits per letter, of which 0 to 25 are used for 'A' to 'Z'.
                if (v > 25) return VARNEL_IDENTITY_BAD_FIELD;
                out.add(static_cast<char>('A' + v));
            }
            return ok;
        case AiMethod::Bit:
            if (!r.has(1)) return VARNEL_IDENTITY_BAD_LENGTH;
            out.add(r.take(1) ? '1' : '0');
            return ok;
        case AiMethod::Minus:
            if (!r.has(1)) return VARNEL_IDENTITY_BAD_LENGTH;
            // A clear bit adds nothing to the text, so the sign appears just for negative values.
            if (r.take(1)) out.add('-');
            return ok;
        case AiMethod::Sequence: {
            if (!r.has(8)) return VARNEL_IDENTITY_BAD_LENGTH;
            const unsigned n = r.take(4), m = r.take(4);
            // Both numbers are a single digit from 1 to 9; the slash between them is not stored
            // and is put back here.
            if (n < 1 || n > 9 || m < 1 || m > 9) return VARNEL_IDENTITY_BAD_FIELD;
            out.add(static_cast<char>('0' + n));
            out.add('/');
            out.add(static_cast<char>('0' + m));
            return ok;
        }
        case AiMethod::None:
            break;
    }
    return ok;
}

// The key's check digit, where the AI has one (GRAI: and the leading 0 of its 14 digits).
// Per row of Table F, found once: where its check digit is, and the rows with rules of their own.
constexpr auto checkDigits = [] {
    // Runs parallel to aiLayouts, entry for entry; -1 stands for a row without check digit.
    std::array<std::int8_t, std::size(aiLayouts)> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int8_t>(checkDigitAt(aiLayouts[i].ai));
    return out;
}();
// These two rows are recognised by address, which spares a text comparison for each AI read.
constexpr const AiLayout* cpiLayout = findLayout("8010");
constexpr const AiLayout* graiLayout = findLayout("8003");

Result checkKey(const AiLayout& layout, std::string_view value) {
    // The index comes from the row's address, so layout must be an element of aiLayouts itself; a
    // copy of a row would not do.
    const int at = checkDigits[static_cast<std::size_t>(&layout - aiLayouts)];
    if (at < 0) return ok;
    const auto n = static_cast<std::size_t>(at);
    // The value has to reach as far as its check digit before value[n] may be looked at.
    // Characters after it, such as a serial, are not part of the sum.
    if (value.size() <= n) return VARNEL_IDENTITY_BAD_FIELD;
    if (&layout == graiLayout && value[0] != '0') return VARNEL_IDENTITY_BAD_FIELD;
    return checkDigit(value.substr(0, n)) == value[n] ? ok
                                                      : Result{VARNEL_IDENTITY_BAD_CHECK_DIGIT};
}

Result readAi(Reader& r, const AiLayout& layout, PlusIdentity& id) {
    if (id.count == maxPlusAis) return VARNEL_IDENTITY_BAD_LENGTH;
    if (id.find(layout.ai)) return VARNEL_IDENTITY_BAD_FIELD;  // an AI given twice
    AiValue& v = id.ais[id.count];
    v.ai = layout.ai;
    // The components append, so the slot is emptied first; an earlier AI that failed may have left
    // text in it.
    v.value.length = 0;
    const bool set39 = &layout == cpiLayout;
    for (const AiComponent& c : layout.parts)
        if (Result e = readComponent(r, c, set39, v.value)) return e;
    if (Result e = checkKey(layout, v.value.view())) return e;
    // Counted last: an AI that fails a check stays invisible to find and to the caller's loop over
    // the values.
    ++id.count;
    return ok;
}

// The AIs after the EPC: each key as 4-bit digits, its length by its first two (Table K).
Result readAppended(Reader& r, PlusIdentity& id) {
    const std::size_t before = id.count;
    // Fewer than 8 bits cannot begin another key; they are left for decodePlus, which requires
    // them to be zero.
    while (r.left() >= 8) {
        const unsigned first = r.take(8);
        const unsigned hi = first >> 4, lo = first & 15;
        if (hi > 9 || lo > 9) return VARNEL_IDENTITY_LAYOUT_UNKNOWN;
        // Key 00 needs 18 digits of 4 bits, 72 in all. With less left the zeros are padding, and
        // stepping back 8 bits keeps them out of the EPC's length.
        if (first == 0 && r.left() < 72) {  // padding, not an SSCC
            r.pos -= 8;
            break;
        }
        // The two digits form an index from 0 to 99: 8 and 0 look up entry 80, which tells that
        // the key goes on to 4 digits. A 0 in the table means no AI begins that way.
        const int digits = aiKeyDigits[hi * 10 + lo];
        if (digits == 0) return VARNEL_IDENTITY_UNKNOWN_AI;
        char key[4] = {static_cast<char>('0' + hi), static_cast<char>('0' + lo)};
        if (!r.has(4u * static_cast<unsigned>(digits - 2))) return VARNEL_IDENTITY_BAD_LENGTH;
        for (int i = 2; i < digits; ++i) {
            const unsigned d = r.take(4);
            if (d > 9) return VARNEL_IDENTITY_UNKNOWN_AI;
            key[i] = static_cast<char>('0' + d);
        }
        const AiLayout* layout = aiLayout({key, static_cast<std::size_t>(digits)});
        if (!layout) return VARNEL_IDENTITY_UNKNOWN_AI;
        if (Result e = readAi(r, *layout, id)) return e;
    }
    // The toggle bit promised data, so finding none is a refusal of its own.
    return id.count > before ? ok : Result{VARNEL_IDENTITY_NO_AIDC_DATA};
}

}  // namespace

// Reads header, toggle, filter, the date if the scheme has one, the scheme's own AIs and then the
// appended ones. AIs are added behind id.count, which is not reset here, so id should come in
// without any.
Result decodePlus(std::span<const std::uint8_t> epc, PlusIdentity& id) {
    id.scheme = epc.empty() ? nullptr : plusSchemeOfHeader(epc[0]);
    if (!id.scheme) return VARNEL_IDENTITY_UNKNOWN_SCHEME;
    // Header, toggle and filter take 12 bits, so one byte is not enough for the takes below.
    if (epc.size() < 2) return VARNEL_IDENTITY_BAD_LENGTH;
    const BitReader in(epc);
    Reader r(in, in.size());
    r.pos = 8;
    id.toggle = static_cast<int>(r.take(1));
    id.filter = static_cast<int>(r.take(3));
    // 496 bits are 62 bytes; a longer span is refused even if its surplus were all zeros.
    if (epc.size() * 8 > maxPlusBits) return VARNEL_IDENTITY_BAD_LENGTH;
    const PlusScheme& s = *id.scheme;
    // The date stands before the key in the bits but is kept aside, so that the scheme's own AIs
    // come first in id.ais.
    AiValue date;
    if (s.dated) {
        if (!r.has(4)) return VARNEL_IDENTITY_BAD_LENGTH;
        const unsigned type = r.take(4);
        if (type >= dsgtinDateAis.size()) return VARNEL_IDENTITY_RESERVED_INDICATOR;
        date.ai = dsgtinDateAis[type];
        if (Result e = readDate(r, date.value)) return e;
    }
    // The scheme's number relative to VARNEL_EPC_CPI_PLUS is the index, so the '+' schemes must be
    // numbered consecutively in the order of plusSchemes; encodePlus derives the header from the
    // same difference.
    for (const AiLayout* layout :
         schemeLayouts[static_cast<std::size_t>(s.id - VARNEL_EPC_CPI_PLUS)]) {
        if (!layout) break;
        if (Result e = readAi(r, *layout, id)) return e;
    }
    // Added before the appended data is read, so that the same date AI given again there is found
    // as a duplicate.
    if (s.dated) id.ais[id.count++] = date;
    if (id.toggle)
        if (Result e = readAppended(r, id)) return e;
    id.bits = static_cast<int>(r.pos);
    if (!lengthFits(epc.size(), r.pos)) return VARNEL_IDENTITY_BAD_LENGTH;
    // What is left after the last AI must be zeros, which makes the decoding account for every bit
    // of the EPC.
    return in.zeroFrom(r.pos) ? ok : badField;
}

// --- Encoding ----------------------------------------------------------------------------------

namespace {

// The fewest bits for the characters; on a tie the lower indicator.
unsigned cheapestIndicator(std::string_view v) {
    const std::size_t n = v.size();
    // In the order of the enumerators, since i picks the entry. "ABCD" costs 16 bits as hex, 24 as
    // base 64, 28 as 7-bit and 32 as Code 40, so UpperHex wins.
    const std::size_t bits[] = {numberBits(n), 4 * n, 4 * n, 6 * n, 7 * n, 16 * ((n + 2) / 3)};
    // Starts from Ascii7, the method writeAlphanumeric has already found to fit. Eight letters
    // such as "ABCDEFGH" cost 48 bits in both base 64 and Code 40, and the tie stays with base 64.
    std::size_t best = 7 * n;
    unsigned indicator = Ascii7;
    for (unsigned i = Numeric; i <= UrnCode40; ++i) {
        const bool all =
            std::all_of(v.begin(), v.end(), [i](char c) { return indicatorHas(i, c); });
        if (all && (bits[i] < best || (bits[i] == best && i < indicator))) {
            best = bits[i];
            indicator = i;
        }
    }
    return indicator;
}

Result writeAlphanumeric(BitWriter& w, std::string_view v, int lengthBits, std::size_t maxChars,
                         bool set39) {
    const auto allowed = [set39](char c) { return set39 ? isSet39(c) : indicatorHas(Ascii7, c); };
    // The same limits the decoder applies, and the check must come before the choice of indicator,
    // which takes for granted that 7-bit text is possible.
    if (v.empty() || v.size() > maxChars || !std::all_of(v.begin(), v.end(), allowed))
        return VARNEL_IDENTITY_BAD_FIELD;
    const unsigned indicator = cheapestIndicator(v);
    w.write(indicator, 3);
    w.write(v.size(), lengthBits);
    switch (indicator) {
        case Numeric:
            writeNumber(w, v, numberBits(v.size()));
            break;
        case UpperHex:
        case LowerHex:
            // The digits' values are enough: the indicator already records whether the letters
            // were upper or lower case.
            for (char c : v) w.write(static_cast<unsigned>(hexValue(c)), 4);
            break;
        case Base64:
            for (char c : v) w.write(static_cast<unsigned>(base64Index(c)), 6);
            break;
        case Ascii7:
            for (char c : v) w.write(static_cast<unsigned char>(c), 7);
            break;
        // UrnCode40 is what remains of the indicators cheapestIndicator can return.
        default:
            for (std::size_t i = 0; i < v.size(); i += 3) {
                // Starting at 1 keeps a group from being 0, which the decoder refuses. "A.1" has
                // the indexes 1, 28 and 31 and gives 1 + 1600 + 1120 + 31 = 2752; places past the
                // end add 0, the pad.
                unsigned r = 1;
                for (std::size_t k = 0; k < 3; ++k)
                    r += static_cast<unsigned>(i + k < v.size() ? code40Index(v[i + k]) : 0) *
                         (k == 0   ? 1600u
                          : k == 1 ? 40u
                                   : 1u);
                w.write(r, 16);
            }
            break;
    }
    return ok;
}

bool allDigits(std::string_view v) {
    // True for an empty text as well, so the callers test the length separately.
    return std::all_of(v.begin(), v.end(), isDigit);
}

unsigned twoDigits(std::string_view v, std::size_t at) {
    // Both characters must exist and be digits; the callers check that before.
    return static_cast<unsigned>((v[at] - '0') * 10 + (v[at + 1] - '0'));
}

// Dates and times: their ranges are the decoder's to judge (the encoding is read back).
void writeDateTime(BitWriter& w, std::string_view v) {
    // Year, month, day, hour, minute, second, two digits each. Any prefix of that list works, but
    // no more than 12 digits may be passed.
    static constexpr int widths[] = {7, 4, 5, 5, 6, 6};
    for (std::size_t i = 0; i * 2 < v.size(); ++i) w.write(twoDigits(v, 2 * i), widths[i]);
}

// How much of v the component takes: its fixed digits, or all that is left.
std::size_t componentLength(const AiComponent& c, std::string_view v, bool last) {
    switch (c.method) {
        case AiMethod::Fln:
        case AiMethod::Fbn:
        case AiMethod::Date:
        case AiMethod::DateTime:
        case AiMethod::Country:
        case AiMethod::Bit:
        case AiMethod::Sequence:
            // The last component gets everything that is left, not just its own length: an
            // overlong value then fails the length test in writeComponent instead of losing its
            // tail.
            return last ? v.size() : std::min<std::size_t>(c.chars, v.size());
        default:
            return v.size();
    }
}

Result writeComponent(BitWriter& w, const AiComponent& c, std::string_view v, bool set39) {
    const std::size_t n = v.size();
    switch (c.method) {
        case AiMethod::Fln:
            // The text is checked in full before the first bit is written, since n decides how
            // many digits follow and '0' is subtracted blindly.
            if (n != c.chars || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
            for (char ch : v) w.write(static_cast<unsigned>(ch - '0'), 4);
            return ok;
        case AiMethod::Fbn:
            if (n != c.chars || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
            writeNumber(w, v, c.bits);
            return ok;
        case AiMethod::Vln:
            if (n == 0 || n > c.maxChars || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
            // The count goes first and must precede the number, whose width the reader derives
            // from it.
            w.write(n, c.lengthBits);
            writeNumber(w, v, numberBits(n));
            return ok;
        case AiMethod::Vla:
            return writeAlphanumeric(w, v, c.lengthBits, c.maxChars, set39);
        case AiMethod::Dtn: {
            if (n == 0 || n > c.maxChars) return VARNEL_IDENTITY_BAD_FIELD;
            std::size_t digits = 0;
            // Leading zeros are kept because each digit has its own 4 bits: "007" is written as 0,
            // 0, 7 and F. A text that begins with a letter goes straight to E.
            while (digits < n && isDigit(v[digits]))
                w.write(static_cast<unsigned>(v[digits++] - '0'), 4);
            if (digits == n) {
                w.write(0xF, 4);
                return ok;
            }
            w.write(0xE, 4);
            // At least one character is left here, because the case of nothing but digits has
            // returned above.
            return writeAlphanumeric(w, v.substr(digits), c.lengthBits, c.maxChars - digits, set39);
        }
        case AiMethod::Date:
        case AiMethod::DateTime:
            if (n != c.chars || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
            writeDateTime(w, v);
            return ok;
        case AiMethod::DateRange:
            if ((n != 6 && n != 12) || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
            // Six digits are one date and twelve are two; the bit tells the reader which.
            w.write(n == 12, 1);
            writeDateTime(w, v.substr(0, 6));
            if (n == 12) writeDateTime(w, v.substr(6));
            return ok;
        case AiMethod::VariableDateTime: {
            if (n < 6 || n > 12 || n % 2 || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
            // 6 digits give 3, the date alone; 8, 10 and 12 give 0, 1 and 2, for hours, minutes
            // and seconds.
            w.write(n == 6 ? 3 : (n - 8) / 2, 2);
            writeDateTime(w, v);
            return ok;
        }
        case AiMethod::Country:
            if (n != 2) return VARNEL_IDENTITY_BAD_FIELD;
            for (char ch : v) {
                if (ch < 'A' || ch > 'Z') return VARNEL_IDENTITY_BAD_FIELD;
                w.write(static_cast<unsigned>(ch - 'A'), 6);
            }
            return ok;
        case AiMethod::Bit:
            if (v != "0" && v != "1") return VARNEL_IDENTITY_BAD_FIELD;
            w.write(v == "1", 1);
            return ok;
        case AiMethod::Minus:
            if (n > 1 || (n == 1 && v[0] != '-')) return VARNEL_IDENTITY_BAD_FIELD;
            // n is 0 or 1 here and serves as the sign bit itself.
            w.write(n, 1);
            return ok;
        case AiMethod::Sequence:
            // The slash is required in the text but not written, as the reader supplies it.
            if (n != 3 || v[1] != '/' || v[0] < '1' || v[0] > '9' || v[2] < '1' || v[2] > '9')
                return VARNEL_IDENTITY_BAD_FIELD;
            w.write(static_cast<unsigned>(v[0] - '0'), 4);
            w.write(static_cast<unsigned>(v[2] - '0'), 4);
            return ok;
        case AiMethod::None:
            break;
    }
    // A component that does not exist can take no text; leftovers are refused rather than dropped.
    return n ? badField : ok;
}

Result writeAi(BitWriter& w, const AiValue& a) {
    const AiLayout* layout = aiLayout(a.ai);
    if (!layout) return VARNEL_IDENTITY_UNKNOWN_AI;
    std::string_view v = a.value.view();
    // Checked before anything of the AI is written, with the same function the reader uses.
    if (Result e = checkKey(*layout, v)) return e;
    const bool two = layout->parts[1].method != AiMethod::None;
    // The first component's share is split off before either is written; a sole component counts
    // as last and is handed the whole value, so that surplus characters are noticed.
    const std::size_t first = componentLength(layout->parts[0], v, !two);
    const bool set39 = layout == cpiLayout;
    if (Result e = writeComponent(w, layout->parts[0], v.substr(0, first), set39)) return e;
    if (two) return writeComponent(w, layout->parts[1], v.substr(first), set39);
    return ok;
}

}  // namespace

// Works in two passes: first it sorts the AIs into the scheme's own, the date and the rest,
// because the toggle bit near the front depends on it; then it writes. id.scheme must be set,
// since it is used without a test.
Result encodePlus(const PlusIdentity& id, BitWriter& w) {
    const PlusScheme& s = *id.scheme;
    if (id.filter < 0 || id.filter > 7) return VARNEL_IDENTITY_BAD_FIELD;
    // The scheme's own AIs, and which of the AIs given they are.
    std::array<bool, maxPlusAis> own{};
    std::array<const AiValue*, 2> values{};
    for (std::size_t k = 0; k < s.ais.size() && !s.ais[k].empty(); ++k) {
        const AiValue* v = id.find(s.ais[k]);
        // The flag's index is the distance from the start of id.ais, so own runs parallel to that
        // array.
        if (v) own[static_cast<std::size_t>(v - id.ais.data())] = true;
        values[k] = v;
    }
    // An SGLN+ without extension carries the extension 0.
    AiValue noExtension;
    // noExtension is declared outside this block because values[1] keeps pointing to it until the
    // AIs are written below.
    if (s.id == VARNEL_EPC_SGLN_PLUS && !values[1]) {
        noExtension.ai = "254";
        noExtension.value.assign("0");
        values[1] = &noExtension;
    }
    const AiValue* date = nullptr;
    if (s.dated) {
        // The first date AI in the order given becomes the EPC's date; a second of another kind
        // keeps its own[i] false and is sent as appended data.
        for (std::size_t i = 0; i < id.count && !date; ++i)
            for (std::string_view ai : dsgtinDateAis)
                if (id.ais[i].ai == ai && !own[i]) {
                    date = &id.ais[i];
                    own[i] = true;
                    break;
                }
        if (!date) return VARNEL_IDENTITY_BAD_URI;
    }
    bool appended = false;
    // Set as soon as one AI is neither the scheme's own nor the date.
    for (std::size_t i = 0; i < id.count; ++i) appended = appended || !own[i];
    w.write(0xF0 + static_cast<unsigned>(s.id - VARNEL_EPC_CPI_PLUS), 8);
    w.write(appended, 1);
    w.write(static_cast<unsigned>(id.filter), 3);
    if (date) {
        const std::string_view v = date->value.view();
        // The date was chosen by this same list, so the search finds it, and its position is the
        // type code the decoder looks up.
        const auto type =
            static_cast<unsigned>(std::find(dsgtinDateAis.begin(), dsgtinDateAis.end(), date->ai) -
                                  dsgtinDateAis.begin());
        // writeDateTime takes pairs of digits without checking them, so the date must be exactly
        // six digits here.
        if (v.size() != 6 || !allDigits(v)) return VARNEL_IDENTITY_BAD_FIELD;
        w.write(type, 4);
        writeDateTime(w, v);
    }
    // The order is the scheme's, whatever order the AIs have in id, since the decoder expects
    // these values without keys in front of them.
    for (std::size_t k = 0; k < s.ais.size() && !s.ais[k].empty(); ++k) {
        if (!values[k]) return VARNEL_IDENTITY_BAD_URI;  // the EPC's own AI is missing
        if (Result e = writeAi(w, *values[k])) return e;
    }
    for (std::size_t i = 0; i < id.count; ++i) {
        if (own[i]) continue;
        // Appended AIs do carry their key, 4 bits a digit as readAppended reads it: "8003" takes
        // 16 bits.
        for (char c : id.ais[i].ai) w.write(static_cast<unsigned>(c - '0'), 4);
        if (Result e = writeAi(w, id.ais[i])) return e;
    }
    // The limit holds even if the writer has more room, because decodePlus refuses anything
    // longer.
    if (w.overflow() || w.position() > maxPlusBits) return VARNEL_IDENTITY_BAD_LENGTH;
    return ok;
}

}  // namespace varnel::identity

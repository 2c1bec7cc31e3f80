// The integer partition schemes of the GS1 tag data standard: every scheme is a row of one table
// (epc_common.hpp) read by one decoder and one encoder, so the two stay each other's inverse; the
// character fields of a row are read and written by epc_alphanumeric.cpp.
#include "identity/epc_common.hpp"

namespace varnel::identity {

Result decodeFields(const BitReader& in, const Scheme& s, Identity& id) {
    // pos runs through the whole EPC from just past the 8-bit header; the text readers take it
    // too, so after the last field it tells where the EPC ended.
    std::size_t pos = 8;
    const auto need = [&](int count) { return in.has(pos, count); };
    // Moves pos without asking whether the bits are there. A field is covered either by a need()
    // before it or by the length check below, which runs when the scheme has a fixed length.
    const auto take = [&](int count) {
        const std::uint64_t v = in.read(pos, count);
        pos += static_cast<std::size_t>(count);
        return v;
    };
    // s.bits of 0 marks a scheme of variable length; its length can be judged only after its
    // fields are read, so that check waits until the end.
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
            // A Result tests true when it is a refusal, so this form passes the reason on and
            // falls through on success.
            if (Result r = decodeCage(in, pos, 8, id.prefix)) return r;
            setDecimal(id.serial, take(36));
            break;
        }
        case Kind::Adi: {
            if (!need(6)) return VARNEL_IDENTITY_BAD_LENGTH;
            id.filter = static_cast<int>(take(6));
            if (Result r = decodeCage(in, pos, 6, id.prefix)) return r;
            // The part number may be empty (minimum 0), the serial may not (minimum 1). The
            // encoder gives textFits the same two minimums.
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
            // Three bits can hold 7, but a partition is 12 minus the prefix length, 0 to 6. The
            // check must come before the value indexes the table.
            if (id.partition > 6) return VARNEL_IDENTITY_BAD_PARTITION;
            const Row& row = (*s.table)[static_cast<std::size_t>(id.partition)];
            id.prefixDigits = row.prefixDigits;
            if (!need(row.prefixBits)) return VARNEL_IDENTITY_BAD_LENGTH;
            const std::uint64_t prefix = take(row.prefixBits);
            // A binary field holds more values than its digits can show: twelve digits need 40
            // bits, and those reach 1099511627775. The surplus is refused rather than written with
            // a digit too many.
            if (prefix >= powerOfTen(row.prefixDigits)) return VARNEL_IDENTITY_BAD_FIELD;
            // Padded to the row's width because the number of digits carries the partition: the
            // encoder picks the row by the prefix's length, so a lost leading zero would choose
            // another row.
            setDecimal(id.prefix, prefix, row.prefixDigits);
            switch (s.referenceCoding) {
                // Both codings are numbers under the same limit; they differ in whether the
                // leading zeros are written out.
                case C::Padded:
                case C::Integer: {
                    if (!need(row.referenceBits)) return VARNEL_IDENTITY_BAD_LENGTH;
                    const std::uint64_t ref = take(row.referenceBits);
                    // In a row of no reference digits the limit is 10^0 = 1, so the field has to
                    // be zero there.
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
                // No bit count is passed, unlike the 7-bit case: the text itself settles where the
                // field ends, and pos follows it.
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
                // Seven bits reach 127, but the URI gives each of the two numbers exactly two
                // digits, so 100 to 127 have no text form.
                if (id.piece > 99 || id.total > 99) return VARNEL_IDENTITY_BAD_FIELD;
            }
            switch (s.serialCoding) {
                case C::Integer: {
                    if (!need(s.serialBits)) return VARNEL_IDENTITY_BAD_LENGTH;
                    const std::uint64_t serial = take(s.serialBits);
                    // A serialMaxChars of 0 sets no decimal limit; the width of the field is then
                    // the sole bound.
                    if (s.serialMaxChars && serial >= powerOfTen(s.serialMaxChars))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    setDecimal(id.serial, serial);
                    break;
                }
                case C::Text7:
                    if (Result r = readText7(in, pos, s.serialBits, s.serialMaxChars, id.serial))
                        return r;
                    break;
                // The number is a 1 followed by the serial's digits, which is how leading zeros
                // survive: 1007 is read as "1007", the 1 is dropped and "007" remains. A lone "1"
                // would mean an empty serial and is refused by the minimum of two.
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
            // Reserved bits are written as zeros by the encoder; accepting other values would give
            // two EPCs the same URI.
            if (s.reservedBits && take(s.reservedBits) != 0) return VARNEL_IDENTITY_BAD_FIELD;
            break;
        }
    }
    // For a variable length the EPC's size is where reading stopped, and the length check skipped
    // at the top is made now against that size.
    id.bits = s.bits ? s.bits : static_cast<int>(pos);
    if (!s.bits && !lengthFits(in.size() / 8, pos)) return VARNEL_IDENTITY_BAD_LENGTH;
    // Whatever follows the EPC in its last words has to be zero padding, so stray bits after a
    // well-formed EPC still make it a refusal.
    return in.zeroFrom(static_cast<std::size_t>(id.bits)) ? ok : badField;
}

namespace {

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

}  // namespace

// Writes the fields in the order decodeFields reads them, each after its own check. A refusal can
// come after some fields are written, so the content of w counts only when the result is ok.
Result encodeTagUri(std::string_view uri, BitWriter& w) {
    constexpr std::string_view tagPrefix = "urn:epc:tag:";
    // substr cuts at the end of a short text, so a URI shorter than the prefix simply compares
    // unequal.
    if (uri.substr(0, tagPrefix.size()) != tagPrefix) return VARNEL_IDENTITY_BAD_URI;
    uri.remove_prefix(tagPrefix.size());
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return VARNEL_IDENTITY_BAD_URI;
    const Scheme* found = schemeOfTagName(uri.substr(0, colon));
    if (!found) return VARNEL_IDENTITY_BAD_URI;
    const Scheme& s = *found;
    uri.remove_prefix(colon + 1);

    // Six is the most a scheme can ask for: filter, prefix and reference, then piece and total,
    // then the serial.
    std::array<std::string_view, 6> part{};
    // One variable serves every number in turn, so each parse has to be followed by its write
    // before the next parse.
    std::uint64_t value = 0;
    w.write(s.header, 8);
    switch (s.kind) {
        case Kind::Gid:
            if (!splitComponents(uri, 3, part)) return VARNEL_IDENTITY_BAD_URI;
            // The second argument is the first value that no longer fits: a field of n bits takes
            // 0 to 2^n - 1.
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
            // The escapes are undone first, so that the limits and the character sets below apply
            // to the characters themselves and not to the longer escaped spelling.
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
            // The last component swallows any further dots, so the count has to be exact: 3 for a
            // scheme without serial, 4 with one, and 6 with piece, total and serial.
            const std::size_t count =
                3 + (s.pieceAndTotal ? 2 : 0) + (hasSerialComponent(s) ? 1 : 0);
            if (!splitComponents(uri, count, part)) return VARNEL_IDENTITY_BAD_URI;
            std::size_t next = 0;
            if (!parseInteger(part[next++], 8, value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, 3);
            const std::string_view prefix = part[next++];
            // The length is checked before it becomes an index: 12 digits give partition 0, 7 give
            // 5 and 6 give 6. Any other length would fall outside the table.
            if (prefix.size() < 6 || prefix.size() > 12) return VARNEL_IDENTITY_BAD_FIELD;
            const int partition = 12 - static_cast<int>(prefix.size());
            const Row& row = (*s.table)[static_cast<std::size_t>(partition)];
            w.write(static_cast<std::uint64_t>(partition), 3);
            if (!parseDigits(prefix, prefix.size(), value)) return VARNEL_IDENTITY_BAD_FIELD;
            w.write(value, row.prefixBits);
            const std::string_view ref = part[next++];
            switch (s.referenceCoding) {
                case C::Padded:
                    // The reference must have exactly the row's digits, leading zeros included; in
                    // a row of no digits that means an empty component, which is what the decoder
                    // produces.
                    if (!parseDigits(ref, row.referenceDigits, value))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    w.write(value, row.referenceBits);
                    break;
                case C::Integer:
                    // The tighter of the decimal and the binary limit applies: three digits in 10
                    // bits stop at 1000, in 9 bits at 512. The type is spelled out for std::min
                    // because the two arguments may be different 64-bit types.
                    if (!parseInteger(ref,
                                      std::min<std::uint64_t>(powerOfTen(row.referenceDigits),
                                                              1ull << row.referenceBits),
                                      value))
                        return VARNEL_IDENTITY_BAD_FIELD;
                    w.write(value, row.referenceBits);
                    break;
                case C::Text7:
                // The two alphabets share the checks and differ in the character test and in the
                // writer; the 7-bit one is also given the field's width, which the 6-bit one has
                // no need of.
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
                // First the piece, then the total. Two digits reach 99, which fits the 7 bits.
                for (int i = 0; i < 2; ++i) {
                    if (!parseDigits(part[next++], 2, value)) return VARNEL_IDENTITY_BAD_FIELD;
                    w.write(value, 7);
                }
            }
            if (hasSerialComponent(s)) {
                const std::string_view serial = part[next++];
                switch (s.serialCoding) {
                    case C::Integer: {
                        // The shift is defined for a serialBits below 64, which an integer serial
                        // therefore needs.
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
                        // The 1 goes one decimal place above the serial: "0123" has four
                        // characters, so 10000 + 123 = 10123 is written, and the decoder gets
                        // "0123" back by dropping the first digit.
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
    // For a fixed length the fields have to add up to exactly the scheme's size; this catches a
    // table row whose widths do not. Variable lengths have nothing to compare with.
    if (s.bits && w.position() != static_cast<std::size_t>(s.bits))
        return VARNEL_IDENTITY_BAD_FIELD;
    // The writer remembers running out of room, so one question at the end stands for all the
    // writes above.
    return w.overflow() ? badField : ok;
}

// --- Straight from the bits --------------------------------------------------------------------

namespace {

// The fixed-length schemes of integer fields alone (SGTIN-96, SSCC-96, SGLN-96, GRAI-96, GIAI-96,
// GSRN-96, GSRNP-96, GDTI-96, ITIP-110, GID-96, CPI-96) are nearly every tag read: their URIs are
// written from the bits with no decoded texts in between. Only an EPC that decodes and whose URI
// fits is handled here; every other, refusals included, takes the general decoder above, so the
// two cannot disagree about a refusal.
constexpr bool integerFieldsOnly(const Scheme& s) {
    // A variable length (0) has no place here, and Bits128 below can hold no more than 128 bits.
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
        // With 12 bytes the second load covers bytes 4 to 11, and the shift by 8 * (16 - 12) = 32
        // pushes out bytes 4 to 7, which high_ already has. Exactly 8 bytes skip it, since that
        // shift would be 64, which is undefined.
        if (n >= 8) {
            high_ = load(epc.data());
            // The last eight bytes, moved up so that byte 8 leads.
            if (n > 8) low_ = load(epc.data() + n - 8) << (8 * (16 - n));
        } else {
            // An eight-byte load would run past the end of so short an EPC, so the bytes are
            // placed one by one, the first at the top.
            for (std::size_t i = 0; i < n; ++i) high_ |= std::uint64_t{epc[i]} << (56 - 8 * i);
        }
    }
    // count is 1 to 64 and pos + count at most 128.
    std::uint64_t field(unsigned pos, unsigned count) const {
        if (pos >= 64) return (low_ << (pos - 64)) >> (64 - count);
        if (pos + count <= 64) return (high_ << pos) >> (64 - count);
        const unsigned inLow = pos + count - 64;  // 1 to 63
        // The field straddles the words. Shifting high_ left and back clears the bits before pos,
        // then the top of low_ fills the rest: at pos 58 with count 38, inLow is 32, so 6 bits
        // come from high_ and 32 from low_.
        return (((high_ << pos) >> pos) << inLow) | (low_ >> (64 - inLow));
    }

  private:
    static std::uint64_t load(const std::uint8_t* at) {
        std::uint64_t word;
        // memcpy allows any alignment; the swap makes the first byte the most significant, as the
        // bit positions of an EPC count.
        std::memcpy(&word, at, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }
    std::uint64_t high_ = 0, low_ = 0;
};

// Decimal digits of a value: floor(log10) from its bit length, corrected by one comparison
// (0 has one digit).
int decimalWidth(std::uint64_t value) {
    // 1233 / 4096 is close to log10(2). Both 999 and 1000 have 10 bits and a guess of 3; 999 is
    // below 10^3 and gets 3 digits, 1000 is not and gets 4. The "| 1" gives zero a bit length of
    // 1.
    const int bitLength = 64 - std::countl_zero(value | 1);
    const int guess = (bitLength * 1233) >> 12;
    return guess + 1 - (guess > 0 && value < powerOfTen(guess) ? 1 : 0);
}

// The eight digits of a value below 10^8, leading zeros included, as a word whose bytes in memory
// order are the characters: four lanes of two digits, then eight of one, with no loop.
std::uint64_t eightDigits(std::uint64_t value) {
    // For 12345678 the two halves are 1234 and 5678. Multiplying by 10486 and shifting by 20
    // divides both by 100 at once, and the mask removes what the upper half's fraction spills into
    // the lower.
    const std::uint64_t merged = (value / 10000) | ((value % 10000) << 32);
    const std::uint64_t hundreds = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7F);
    // Now four 16-bit lanes, 12, 34, 56 and 78, the leading pair lowest.
    const std::uint64_t pairs = ((merged - 100 * hundreds) << 16) + hundreds;
    // 103 / 1024 stands for a tenth, exact enough below 100, so the lanes become 1, 3, 5, 7; the
    // next step puts 2, 4, 6, 8 in the byte above each.
    std::uint64_t tens =
        ((pairs * 103) >> 10) & ((0xFULL << 48) | (0xFULL << 32) | (0xFULL << 16) | 0xF);
    tens += (pairs - 10 * tens) << 8;
    // Adds the character '0' to all eight bytes at once; no byte exceeds 9, so nothing carries.
    tens += 0x3030303030303030;
    if constexpr (std::endian::native == std::endian::big) tens = __builtin_bswap64(tens);
    return tens;
}

// Exactly width digits (0 to 20) of value (below 10^width). Stores eight bytes at a time: the
// buffer holds eight bytes more than the text.
char* putDigits(char* at, std::uint64_t value, int width) {
    // The upper digits go first by recursion, the low eight after them: 20 digits are written as
    // 4, 8 and 8.
    if (width > 8) {
        at = putDigits(at, value / powerOfTen(8), width - 8);
        value %= powerOfTen(8);
        width = 8;
    }
    // Without this return the shift below would be by 64 bits, which is undefined.
    if (width == 0) return at;
    std::uint64_t word = eightDigits(value);
    // 42 at width 3 is "00000042"; dropping five characters, 40 bits, leaves "042" and five zero
    // bytes. All eight are stored, but the returned pointer is just past the "042", so the next
    // write covers the rest.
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
        // Runs at compile time, where an index past the 24 bytes is an error: a scheme name too
        // long for its slot stops the build instead of overrunning.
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

}  // namespace

// False when the EPC is not one of these schemes, does not decode, or its URI does not fit.
bool integerUri(std::span<const std::uint8_t> epc, char* uri, std::size_t uriSize, bool tagUri) {
    // The header lookup needs a first byte, and Bits128 takes no more than 16.
    if (epc.empty() || epc.size() > 16) return false;
    const Scheme* found = schemeOfHeader(epc[0]);
    if (!found || !integerFieldsOnly(*found)) return false;
    const Scheme& s = *found;
    const auto bits = static_cast<std::size_t>(s.bits);
    if (!lengthFits(epc.size(), bits)) return false;
    const Bits128 in(epc);
    // ITIP-110 in 14 bytes leaves 112 - 110 = 2 spare bits, which must be zero. With none spare
    // the read is skipped, since field needs a count of at least 1.
    const std::size_t spare = epc.size() * 8 - bits;
    if (spare && in.field(static_cast<unsigned>(bits), static_cast<unsigned>(spare))) return false;

    // The longest is below 96 bytes (a head of 24, then at most 13 + 19 + 2 + 2 + 12 digits and
    // their dots); the digits' eight-byte stores need eight more. A caller's buffer of that size
    // is written directly.
    constexpr std::size_t room = 104;
    char local[room];
    // Writing directly means that uri may hold part of a text when a later check returns false;
    // its content counts only on true.
    char* const text = uriSize >= room ? uri : local;
    const auto index = static_cast<std::size_t>(found - schemes.data());
    // Copies all 24 bytes, a fixed size, and lets the first digits overwrite whatever lies beyond
    // the head's real length.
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
        // The filter belongs to the tag URI alone. It is 0 to 7, so one character is enough.
        if (tagUri) {
            *p++ = static_cast<char>('0' + filter);
            *p++ = '.';
        }
        p = putDigits(p, prefix, row.prefixDigits);
        *p++ = '.';
        // At a width of 0 putDigits writes nothing, which leaves the empty reference after the dot
        // that the general decoder also gives.
        p = s.referenceCoding == C::Padded ? putDigits(p, reference, row.referenceDigits)
                                           : putNumber(p, reference);
        if (s.pieceAndTotal) {
            // The declarators are evaluated in order, so the piece is read before the total.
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
        // Testing reservedBits first also keeps a count of 0 away from field, where it would shift
        // by 64.
        if (s.reservedBits && take(s.reservedBits)) return false;
    }
    const auto length = static_cast<std::size_t>(p - text);
    // The terminating zero needs a byte too: a text of 30 characters requires a buffer of at least
    // 31.
    if (length >= uriSize) return false;
    if (text != uri) std::memcpy(uri, text, length);
    uri[length] = '\0';
    return true;
}

}  // namespace varnel::identity

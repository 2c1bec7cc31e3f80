// The alphanumeric fields of the EPC binary schemes: 7-bit characters in a fixed zero-padded
// field (SGTIN-198, SGLN-195, GRAI-170, GIAI-202, GDTI-174, ITIP-212), 6-bit characters ended by
// six zero bits (CPI-var, ADI-var) and the CAGE codes of the military schemes.
#include "identity/epc_common.hpp"

namespace varnel::identity {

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

}  // namespace varnel::identity

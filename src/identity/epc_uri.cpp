// The texts of a decoded EPC: pure-identity and tag URIs, the raw URI of any bytes, the GS1
// element string and the GS1 Digital Link URI, written into bounded outputs.
#include <algorithm>

#include "identity/epc_common.hpp"

namespace varnel::identity {

// The stem TDT gives where none is asked for.
constexpr std::string_view digitalLinkStem = "https://id.gs1.org";

// Only a GS1 scheme can lack a serial, and only when its serialCoding is None. Every other kind
// gets a serial component.
bool hasSerialComponent(const Scheme& s) {
    return s.kind != Kind::Gs1 || s.serialCoding != C::None;
}

namespace {

// Shared tail of the pure and tag URIs. The prefix is written without a leading dot, so the caller
// must already have ended its part with ':' or '.'; each later component brings its own dot.
void putComponents(Out& out, const Identity& id) {
    const Scheme& s = *id.scheme;
    out.put(id.prefix.view());
    // A Usdod identity has no reference component, so its serial follows the prefix directly.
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

}  // namespace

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
    // A negative filter means there is none, and then its dot must go too. With filter 3 the
    // components are preceded by "3.".
    if (id.filter >= 0) {
        out.decimal(static_cast<std::uint64_t>(id.filter));
        out.put('.');
    }
    putComponents(out, id);
}

// The length is given in bits, so 12 bytes start "urn:epc:raw:96.x" and 24 hex digits follow.
// encodeRawUri reads the same form back.
void putRawUri(Out& out, std::span<const std::uint8_t> epc) {
    out.put("urn:epc:raw:");
    out.decimal(epc.size() * 8);
    out.put(".x");
    for (std::uint8_t b : epc) out.hexByte(b);
}

// The GS1 modulo 10 check digit. Weights 3 and 1 alternate from the rightmost digit, so the result
// does not depend on the length being odd or even. For "629104150021" the weighted sum is 57,
// which gives '3'. The input must hold decimal digits only, as nothing here tests them.
char checkDigit(std::string_view digits) {
    int sum = 0;
    int weight = 3;
    for (std::size_t i = digits.size(); i-- > 0;) {
        sum += (digits[i] - '0') * weight;
        // Switches the weight between 3 and 1.
        weight = 4 - weight;
    }
    // The outer % 10 turns 10 into 0 when the sum is already a multiple of ten.
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The GS1 key of a GS1 scheme with its check digit; keyDigits is where the serial starts in the
// element string of GRAI, GDTI and GCN.
void buildKey(const Identity& id, Field<40>& key) {
    // Nothing here clears key before adding to it, so the caller must pass an empty field.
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
            // With prefix 0614141 and reference 812345, digits becomes 8 0614141 12345 and the
            // check digit 8 completes the key 80614141123458.
            append(digits, prefix);
            // The first reference character has already been placed in front. The test for an
            // empty reference is needed because substr(1) throws on an empty view.
            append(digits, ref.substr(ref.empty() ? 0 : 1));
            append(key, digits.view());
            key.add(checkDigit(digits.view()));
            // An ITIP key continues after the check digit with piece and total, which are not part
            // of the check digit's sum.
            if (id.scheme->key == Key::Itip) {
                Field<4> pair;
                setDecimal(pair, static_cast<std::uint64_t>(id.piece), 2);
                append(key, pair.view());
                setDecimal(pair, static_cast<std::uint64_t>(id.total), 2);
                append(key, pair.view());
            }
            break;
        case Key::Grai:
            // This leading zero goes into key alone and not into digits. The check digit would be
            // the same either way, since a zero adds nothing to the sum.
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
        // These keys have no check digit: prefix and reference are simply joined.
        case Key::Giai:
        case Key::Cpi:
            append(key, prefix);
            append(key, ref);
            break;
        case Key::None:
            break;
    }
}

namespace {

// The SGLN's extension 0 stands for a GLN without extension.
bool glnWithoutExtension(const Identity& id) {
    return id.scheme->key == Key::Gln && id.serial.view() == "0";
}

}  // namespace

// Expects key as buildKey made it for the same id. The serial is written as it stands, without the
// escaping that the URI forms apply.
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
        // The serial is part of the same AI's value here, so it follows the key with no AI of its
        // own. GDTI and GCN work the same way.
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

// Uses the same AIs as putElementString, but each becomes a "/AI/value" pair in the path, with the
// value escaped for a link.
void putDigitalLink(Out& out, const Identity& id, std::string_view key) {
    const std::string_view serial = id.serial.view();
    const auto part = [&](std::string_view ai, std::string_view value) {
        out.put('/');
        out.put(ai);
        out.put('/');
        out.linkEscaped(value);
    };
    out.put(digitalLinkStem);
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
            // Key and serial form a single AI value, so they are joined first and then escaped as
            // one path segment.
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

// The caller must have checked that uri starts with the raw prefix, because it is cut off here
// without a test. On an error w may already hold some bytes and the bytes argument is left unset,
// so the caller must discard the output.
Result encodeRawUri(std::string_view uri, BitWriter& w, std::size_t& bytes) {
    constexpr std::string_view rawPrefix = "urn:epc:raw:";
    uri.remove_prefix(rawPrefix.size());
    const std::size_t dot = uri.find(".x");
    std::uint64_t bits = 0;
    if (dot == std::string_view::npos || !parseInteger(uri.substr(0, dot), 64 * 8 + 1, bits) ||
        bits == 0 || bits % 8 != 0)
        return VARNEL_IDENTITY_BAD_URI;
    const std::string_view hex = uri.substr(dot + 2);
    // Each hex digit holds four bits, so 96 bits need exactly 24 digits. As bits is a multiple of
    // 8, this also makes the digit count even, which keeps hex[i + 1] in range below.
    if (hex.size() != bits / 4) return VARNEL_IDENTITY_BAD_URI;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return VARNEL_IDENTITY_BAD_URI;
        w.write(static_cast<std::uint64_t>(hi * 16 + lo), 8);
    }
    bytes = static_cast<std::size_t>(bits / 8);
    return VARNEL_RESULT_OK;
}

// --- The '+' schemes ---------------------------------------------------------------------------

namespace {

// An SGLN+ extension of 0 stands for a GLN without extension, as in the SGLN-96.
bool shownInText(const PlusIdentity& id, const AiValue& v) {
    return !(id.scheme->id == VARNEL_EPC_SGLN_PLUS && v.ai == "254" && v.value.view() == "0");
}

bool isQualifier(const PlusScheme& s, std::string_view ai) {
    return std::find(s.qualifiers.begin(), s.qualifiers.end(), ai) != s.qualifiers.end();
}

// The AIs a '+' scheme's Digital Link starts with: its primary keys.
bool isPrimaryKey(std::string_view ai) {
    // The first AI of each scheme in the table is its primary key.
    return std::any_of(plusSchemes.begin(), plusSchemes.end(),
                       [&](const PlusScheme& s) { return s.ais[0] == ai; });
}

// Adds one AI and its value to id. The count is raised only at the end, so a value that fails
// leaves a half-filled slot that is not counted.
Result addAi(PlusIdentity& id, std::string_view ai, std::string_view escaped, bool unescaping) {
    const AiLayout* layout = aiLayout(ai);
    if (!layout) return VARNEL_IDENTITY_UNKNOWN_AI;
    if (id.find(layout->ai)) return VARNEL_IDENTITY_BAD_URI;  // an AI given twice
    if (id.count == maxPlusAis) return VARNEL_IDENTITY_BAD_LENGTH;
    AiValue& v = id.ais[id.count];
    // The table's text is stored rather than the argument, which is a view into the caller's
    // input.
    v.ai = layout->ai;
    // readGs1Text resets only the count, so this slot may still hold a value from an earlier read.
    v.value.length = 0;
    if (unescaping) {
        if (!unescape(escaped, v.value)) return VARNEL_IDENTITY_BAD_FIELD;
    } else if (escaped.size() >= sizeof v.value.text) {
        // A value as long as the whole buffer is refused too, so the longest one accepted is one
        // short of its size.
        return VARNEL_IDENTITY_BAD_FIELD;
    } else {
        v.value.assign(escaped);
    }
    ++id.count;
    return ok;
}

bool allDigitsKey(std::string_view ai) {
    // Tests the form only, two to four digits. Whether the AI exists is decided by aiLayout.
    return ai.size() >= 2 && ai.size() <= 4 && std::all_of(ai.begin(), ai.end(), isDigit);
}

// https://host/[path/]KEY/value[/QUALIFIER/value...][?AI=value&...]: other query attributes
// (linkType, ...) are not AIs and are left.
Result readDigitalLink(std::string_view uri, PlusIdentity& id) {
    const std::size_t scheme = uri.find("://");
    uri.remove_prefix(scheme + 3);
    // The fragment is cut first so that a '/' or '?' inside it is not taken for path or query.
    // Without a '#', find gives npos and substr keeps everything.
    uri = uri.substr(0, uri.find('#'));
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return VARNEL_IDENTITY_BAD_URI;
    const std::size_t question = uri.find('?');
    std::string_view path =
        uri.substr(slash, question == std::string_view::npos ? question : question - slash);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : uri.substr(question + 1);
    std::array<std::string_view, 2 * maxPlusAis + 16> segment{};
    std::size_t segments = 0;
    while (!path.empty()) {
        // The path starts with '/' on every pass. A trailing slash therefore yields one last empty
        // segment, which makes the pair count below odd and the link invalid.
        path.remove_prefix(1);  // the '/'
        const std::size_t next = path.find('/');
        if (segments == segment.size()) return VARNEL_IDENTITY_BAD_URI;
        segment[segments++] = path.substr(0, next);
        path = next == std::string_view::npos ? std::string_view{} : path.substr(next);
    }
    // Segments before the first primary key are skipped. In "/shop/01/X/21/Y" the pairs start at
    // index 1 and four segments remain, which makes two pairs.
    std::size_t first = 0;
    while (first < segments && !isPrimaryKey(segment[first])) ++first;
    if (first == segments || (segments - first) % 2) return VARNEL_IDENTITY_BAD_URI;
    // Unescaping happens after the split, so an escaped slash in a value stays inside that value.
    for (std::size_t i = first; i < segments; i += 2)
        if (Result e = addAi(id, segment[i], segment[i + 1], true)) return e;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        // "linkType=x" is skipped, as is the empty pair that "&&" leaves. A name of two to four
        // digits counts as an AI, so it needs a '=' and must be in the table.
        if (!allDigitsKey(key)) continue;
        if (equals == std::string_view::npos) return VARNEL_IDENTITY_BAD_URI;
        if (Result e = addAi(id, key, pair.substr(equals + 1), true)) return e;
    }
    return ok;
}

// The AI in parentheses at the start of text, or "".
std::string_view leadingAi(std::string_view text) {
    // The shortest possible AI, such as "(01)", takes four characters.
    if (text.size() < 4 || text[0] != '(') return {};
    const std::size_t close = text.find(')');
    if (close == std::string_view::npos) return {};
    const std::string_view ai = text.substr(1, close - 1);
    return allDigitsKey(ai) ? ai : std::string_view{};
}

// (AI)value(AI)value...: a value runs to the next parenthesised AI of the table.
Result readElementString(std::string_view text, PlusIdentity& id) {
    while (!text.empty()) {
        const std::string_view ai = leadingAi(text);
        if (ai.empty()) return VARNEL_IDENTITY_BAD_URI;
        text.remove_prefix(ai.size() + 2);
        std::size_t end = 0;
        // A '(' ends the value only where an AI of the table follows, so in "(21)A(5)B" the value
        // is "A(5)B". A serial that itself contains "(01)" would be split there.
        while (end < text.size() && !(text[end] == '(' && aiLayout(leadingAi(text.substr(end)))))
            ++end;
        if (Result e = addAi(id, ai, text.substr(0, end), false)) return e;
        text.remove_prefix(end);
    }
    return id.count ? ok : Result{VARNEL_IDENTITY_BAD_URI};
}

}  // namespace

// Keeps the order in which id holds its AIs and writes the values unescaped.
void putPlusElementString(Out& out, const PlusIdentity& id) {
    for (std::size_t i = 0; i < id.count; ++i) {
        if (!shownInText(id, id.ais[i])) continue;
        out.put('(');
        out.put(id.ais[i].ai);
        out.put(')');
        out.put(id.ais[i].value.view());
    }
}

// The primary key and the scheme's key qualifiers in the path, in the scheme's order; every
// other AI in the query, in the EPC's order.
void putPlusDigitalLink(Out& out, const PlusIdentity& id) {
    const PlusScheme& s = *id.scheme;
    const auto part = [&](const AiValue& v) {
        out.put('/');
        out.put(v.ai);
        out.put('/');
        out.linkEscaped(v.value.view());
    };
    out.put(digitalLinkStem);
    // The first AI is taken to be the primary key without a check, so id must hold at least one AI
    // with that one in front.
    part(id.ais[0]);
    // Following the scheme's list, not the order in id, gives the path a fixed order. Empty
    // entries in the list are passed over.
    for (std::string_view q : s.qualifiers)
        if (const AiValue* v = q.empty() ? nullptr : id.find(q); v && shownInText(id, *v)) part(*v);
    char separator = '?';
    // Starts at 1 because the primary key is already in the path; qualifiers are skipped for the
    // same reason. The first AI written gets '?' and later ones '&', so with none left no '?'
    // appears.
    for (std::size_t i = 1; i < id.count; ++i) {
        const AiValue& v = id.ais[i];
        if (isQualifier(s, v.ai) || !shownInText(id, v)) continue;
        out.put(separator);
        separator = '&';
        out.put(v.ai);
        out.put('=');
        out.linkEscaped(v.value.view());
    }
}

// Chooses the reader by how the text starts, and the comparison is case-sensitive. Earlier AIs in
// id are dropped first. After an error id may hold the AIs read so far, and id.scheme is not set
// here.
Result readGs1Text(std::string_view text, PlusIdentity& id) {
    id.count = 0;
    if (text.substr(0, 8) == "https://" || text.substr(0, 7) == "http://")
        return readDigitalLink(text, id);
    if (!text.empty() && text[0] == '(') return readElementString(text, id);
    return VARNEL_IDENTITY_BAD_URI;
}

}  // namespace varnel::identity

// The texts of a decoded EPC: pure-identity and tag URIs, the raw URI of any bytes, the GS1
// element string and the GS1 Digital Link URI, written into bounded outputs.
#include "identity/epc_common.hpp"

namespace varnel::identity {

bool hasSerialComponent(const Scheme& s) {
    return s.kind != Kind::Gs1 || s.serialCoding != C::None;
}

namespace {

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

namespace {

// The SGLN's extension 0 stands for a GLN without extension.
bool glnWithoutExtension(const Identity& id) {
    return id.scheme->key == Key::Gln && id.serial.view() == "0";
}

}  // namespace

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

}  // namespace varnel::identity

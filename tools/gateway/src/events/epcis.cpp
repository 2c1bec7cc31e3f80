/*
 * Builds EPCIS JSON from zone events and computes the hash that identifies each event.
 * epcisDocument makes an object per event it can name, fills in the other fields first and then
 * asks epcisEventHash for the eventID. The hash is taken over the text of epcisPreHash, which
 * walks a fixed table of standard fields, then the extension fields, and uses the helpers to bring
 * identifiers, vocabulary words and times to one form. No state is kept between calls, but the
 * time zone of the process decides how event times are written.
 */
#include "events/epcis.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/time_text.hpp"
#include "varnel.h"

namespace varneld {
namespace {

// The raw URI of an EPC that does not decode (urn:epc:raw:BITS.xHEX).
std::string rawUri(std::string_view epcHex) {
    // Each hex digit stands for four bits: an EPC of 24 digits gives urn:epc:raw:96.x followed by
    // the digits.
    return fmt::format("urn:epc:raw:{}.x{}", epcHex.size() * 4, epcHex);
}

// The library's identity code turns a pure-identity URN into a Digital Link through the tag
// encodings of its scheme (filter 0): the first that takes the URN's values.
std::string digitalLinkOfUrn(std::string_view urn) {
    constexpr std::string_view head = "urn:epc:id:";
    if (!urn.starts_with(head)) return "";
    const std::string_view rest = urn.substr(head.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return "";
    const std::string_view scheme = rest.substr(0, colon);
    // Where a scheme has two encodings the shorter comes first, so the longer is tried only for
    // values the shorter cannot hold: a serial with letters does not fit sgtin-96 and goes on to
    // sgtin-198.
    static const std::pair<std::string_view, std::vector<std::string_view>> encodings[] = {
        {"sgtin", {"sgtin-96", "sgtin-198"}},
        {"sscc", {"sscc-96"}},
        {"sgln", {"sgln-96", "sgln-195"}},
        {"grai", {"grai-96", "grai-170"}},
        {"giai", {"giai-96", "giai-202"}},
        {"gsrn", {"gsrn-96"}},
        {"gsrnp", {"gsrnp-96"}},
        {"gdti", {"gdti-96", "gdti-174"}},
        {"sgcn", {"sgcn-96"}},
        {"itip", {"itip-110", "itip-212"}},
        {"cpi", {"cpi-96", "cpi-var"}}};
    for (const auto& [name, tags] : encodings) {
        if (name != scheme) continue;
        for (const std::string_view tag : tags) {
            const std::string tagUri =
                fmt::format("urn:epc:tag:{}:0.{}", tag, rest.substr(colon + 1));
            std::array<unsigned char, 64> epc{};
            int epcBytes = 0;
            if (VarnelEpcFromTagUri(tagUri.c_str(), epc.data(), static_cast<int>(epc.size()),
                                    &epcBytes) != VARNEL_RESULT_OK)
                continue;
            // The encoded bytes are decoded again and the link is taken only if the URN comes back
            // character for character. An encoding that changed a value on the way would otherwise
            // yield the link of another object.
            VarnelEpcIdentity id;
            id.size = sizeof id;
            if (VarnelDecodeEpc(epc.data(), epcBytes, &id) == VARNEL_RESULT_OK && *id.digitalLink &&
                std::string_view(id.uri) == urn)
                return id.digitalLink;
        }
    }
    return "";
}

// A CBV word as its URI (bizStep "shipping", disposition "in_transit", a transaction type
// "po"), the CBV 1.x URNs too; any other URI as it is.
std::string cbvUri(std::string_view value, std::string_view kind, std::string_view urnKind) {
    const std::string urn = fmt::format("urn:epcglobal:cbv:{}:", urnKind);
    // The prefix has to go before the colon test, because the CBV 1.x URN contains colons itself
    // and would be returned unchanged. Example: urn:epcglobal:cbv:bizstep:shipping is cut to
    // shipping and becomes the URI ending in BizStep-shipping, the same as for the bare word.
    if (value.starts_with(urn)) value.remove_prefix(urn.size());
    if (value.find(':') != std::string_view::npos) return std::string(value);
    return fmt::format("https://ref.gs1.org/cbv/{}-{}", kind, value);
}

// "2022-02-16T20:33:31.116000-06:00" in UTC with three millisecond digits.
std::string utcMillis(std::string_view text) {
    std::tm parts{};
    int offsetMinutes = 0;
    int millis = 0;
    // Text that does not start with a full date and time of 19 characters is returned untouched,
    // so it enters the hash as it was written.
    if (text.size() < 19 ||
        !strptime(std::string(text.substr(0, 19)).c_str(), "%Y-%m-%dT%H:%M:%S", &parts))
        return std::string(text);
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        int digits = 0;
        // The first three fraction digits count and the others are skipped without rounding:
        // .116000 gives 116. A shorter fraction is filled up afterwards, so .5 gives 5, then 50,
        // then 500.
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            if (digits < 3) millis = millis * 10 + (text[at] - '0');
        for (; digits < 3; ++digits) millis *= 10;
    }
    // An offset takes six characters, the sign, two digits, a colon and two digits. With a Z or
    // nothing here the offset stays 0 and the time is taken as UTC.
    if (at < text.size() && (text[at] == '+' || text[at] == '-') && at + 6 <= text.size()) {
        const int hours = std::stoi(std::string(text.substr(at + 1, 2)));
        const int minutes = std::stoi(std::string(text.substr(at + 4, 2)));
        offsetMinutes = (text[at] == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
    // timegm reads the parts as if they were UTC, so the offset is subtracted to get the real
    // moment. For 20:33:31 at -06:00 the offset is -360 minutes, six hours are added, and the
    // result is 02:33:31 on the next day.
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&parts)) - offsetMinutes * 60;
    return rfc3339((seconds * 1000 + millis) * 1000);
}

// A string is returned without the quotes dump() would put around it; numbers, booleans and the
// rest take their JSON text.
std::string plain(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "{namespace}name" for a compact IRI whose prefix the document's context defines.
std::string expandedName(std::string_view key, const nlohmann::json& context) {
    // A name without a colon, or with a prefix the context does not define, stays as it is. With
    // varnel defined, varnel:zone becomes the namespace in braces followed by zone.
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::string(key);
    const std::string prefix(key.substr(0, colon));
    const auto find = [&](const nlohmann::json& entry) -> std::string {
        if (entry.is_object() && entry.contains(prefix) && entry[prefix].is_string())
            return entry[prefix].get<std::string>();
        return "";
    };
    std::string ns;
    // A context may be one object or an array that mixes URLs and objects; entries that are not
    // objects are passed over. When several define the prefix, the last one wins, as in JSON-LD.
    if (context.is_array()) {
        for (const nlohmann::json& entry : context)
            if (std::string found = find(entry); !found.empty()) ns = found;
    } else {
        ns = find(context);
    }
    if (ns.empty()) return std::string(key);
    return fmt::format("{{{}}}{}", ns, key.substr(colon + 1));
}

// An extension field: its name, its value or its children (sorted), each list item as a field
// of its own.
std::string extension(const std::string& name, const nlohmann::json& value,
                      const nlohmann::json& context) {
    // The name is repeated for each item and the finished texts are sorted, not the values: a list
    // of 2 and 10 under the name n gives n=10n=2. An empty list adds nothing.
    if (value.is_array()) {
        std::vector<std::string> items;
        for (const nlohmann::json& item : value) items.push_back(extension(name, item, context));
        std::ranges::sort(items);
        std::string out;
        for (const std::string& item : items) out += item;
        return out;
    }
    // An object writes its name without an equals sign, directly followed by its children. They
    // are sorted after their names are expanded, so neither the prefix a document chose nor its
    // key order changes the result.
    if (value.is_object()) {
        std::vector<std::string> children;
        for (const auto& [key, child] : value.items())
            children.push_back(extension(expandedName(key, context), child, context));
        std::ranges::sort(children);
        std::string out = name;
        for (const std::string& child : children) out += child;
        return out;
    }
    return name + "=" + plain(value);
}

// The buffer has room for the largest digest OpenSSL knows; length says how much was filled, 32
// bytes for SHA-256, which makes 64 lowercase digits.
std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The event time as EPCIS writes it: local time with the gateway's offset at that moment.
std::pair<std::string, std::string> localTime(std::int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    const long offset = local.tm_gmtoff;
    // The sign is written separately and the digits come from the absolute value, since dividing a
    // negative offset would put a minus into both parts. Example: -12600 seconds gives 3 hours and
    // 1800 / 60 = 30 minutes, so -03:30.
    const std::string offsetText =
        fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                    std::labs(offset) % 3600 / 60);
    // rfc3339 writes UTC, so the time is shifted by the offset to make it print the local clock.
    // The Z it ends with would then be false and gives way to the offset.
    std::string time = rfc3339(micros + static_cast<std::int64_t>(offset) * 1'000'000);
    time.pop_back();  // the 'Z'
    return {time + offsetText, offsetText};
}

}  // namespace

// An empty link means that no Digital Link could be made, and the caller's text is then its own
// canonical form.
std::string canonicalIdentifier(std::string_view uri) {
    if (std::string link = digitalLinkOfUrn(uri); !link.empty()) return link;
    return std::string(uri);
}

std::string epcisPreHash(const nlohmann::json& event, const nlohmann::json& context) {
    // The standard's fields in the order the hash takes them; ID lists and locations hold
    // identifiers, the vocabulary fields CBV words.
    enum class Form { Text, Time, EpcList, Location, BizStep, Disposition, Transactions };
    // The order of this table is the order of the hashed text, whatever the order of keys in the
    // JSON. Moving, adding or removing a row changes the eventID of events that carry the field,
    // and a repository would no longer recognise a resend.
    static const std::pair<std::string_view, Form> fields[] = {
        {"eventTime", Form::Time},          {"eventTimeZoneOffset", Form::Text},
        {"parentID", Form::Location},       {"epcList", Form::EpcList},
        {"inputEPCList", Form::EpcList},    {"childEPCs", Form::EpcList},
        {"outputEPCList", Form::EpcList},   {"action", Form::Text},
        {"transformationID", Form::Text},   {"bizStep", Form::BizStep},
        {"disposition", Form::Disposition}, {"readPoint", Form::Location},
        {"bizLocation", Form::Location},    {"bizTransactionList", Form::Transactions},
    };
    std::string out = "eventType=" + plain(event.value("type", nlohmann::json("")));
    for (const auto& [name, form] : fields) {
        const std::string key(name);
        // An absent field leaves no trace, not even its name, so it hashes differently from a
        // field that is present but empty.
        if (!event.contains(key)) continue;
        const nlohmann::json& value = event[key];
        switch (form) {
            case Form::Text:
                out += key + "=" + plain(value);
                break;
            case Form::Time:
                out += key + "=" + utcMillis(plain(value));
                break;
            // Sorting comes after the conversion, so a list that mixes URNs and Digital Links ends
            // in the same order as one with links alone. The field name has no equals sign of its
            // own: two EPCs A and B give epcListepc=Aepc=B.
            case Form::EpcList: {
                std::vector<std::string> epcs;
                for (const nlohmann::json& epc : value)
                    epcs.push_back(canonicalIdentifier(plain(epc)));
                std::ranges::sort(epcs);
                out += key;
                for (const std::string& epc : epcs) out += "epc=" + epc;
                break;
            }
            // A location given as an object contributes its id, as in readPointid=X; a bare string
            // such as a parentID gives parentID=X.
            case Form::Location:
                if (value.is_object())
                    out += key + "id=" +
                           canonicalIdentifier(plain(value.value("id", nlohmann::json(""))));
                else
                    out += key + "=" + canonicalIdentifier(plain(value));
                break;
            case Form::BizStep:
                out += key + "=" + cbvUri(plain(value), "BizStep", "bizstep");
                break;
            case Form::Disposition:
                out += key + "=" + cbvUri(plain(value), "Disp", "disp");
                break;
            // Within an item the type comes before the transaction, whatever the JSON order, and
            // the items are sorted as whole texts, so by type first.
            case Form::Transactions: {
                std::vector<std::string> items;
                for (const nlohmann::json& item : value) {
                    std::string text;
                    if (item.contains("type"))
                        text += "type=" + cbvUri(plain(item["type"]), "BTT", "btt");
                    text +=
                        "bizTransaction=" + plain(item.value("bizTransaction", nlohmann::json("")));
                    items.push_back(std::move(text));
                }
                std::ranges::sort(items);
                out += key;
                for (const std::string& item : items) out += item;
                break;
            }
        }
    }
    // What is not the standard's is an extension: a compact IRI of the document's context.
    std::vector<std::string> extensions;
    // Keys without a colon are either in the table above or left out of the hash. The eventID is
    // among those left out, so hashing an event again after its ID was set gives the same ID.
    for (const auto& [key, value] : event.items()) {
        if (key.find(':') == std::string::npos || key.starts_with("@")) continue;
        extensions.push_back(extension(expandedName(key, context), value, context));
    }
    std::ranges::sort(extensions);
    for (const std::string& field : extensions) out += field;
    return out;
}

// The context has to be the one the document carries, since the namespaces in the hashed text are
// taken from it.
std::string epcisEventHash(const nlohmann::json& event, const nlohmann::json& context) {
    return fmt::format("ni:///sha-256;{}?ver=CBV2.0", sha256Hex(epcisPreHash(event, context)));
}

// The events must all belong to `zone`: its name, locations and words are written into each
// object, and the zone named in the event is not looked at.
std::string epcisDocument(const EpcisConfig& epcis, const ZoneConfig& zone,
                          std::span<const ZoneEvent> events, std::int64_t nowMicros) {
    const nlohmann::json context = {epcisContextUrl, {{"varnel", epcis.extensionNamespace}}};
    nlohmann::json list = nlohmann::json::array();
    for (const ZoneEvent& event : events) {
        VarnelEpcIdentity id;
        std::string epc;
        id.size = sizeof id;
        // A decoded EPC is named by its Digital Link if that is configured and exists, else by its
        // URN. One that does not decode gets the raw URI or, with omitUndecodable, stays empty and
        // its event is skipped.
        if (decodeEpc(event.epc.view(), id))
            epc = epcis.digitalLink && *id.digitalLink ? id.digitalLink : id.uri;
        else if (!epcis.omitUndecodable)
            epc = rawUri(event.epc.view());
        if (epc.empty()) continue;
        const bool departed = event.kind == ZoneEventKind::Departed;
        const EpcisVocabulary& words = departed                             ? zone.departed
                                       : event.kind == ZoneEventKind::Moved ? zone.moved
                                                                            : zone.arrived;
        const char* action = "OBSERVE";
        if (event.kind == ZoneEventKind::Arrived && epcis.arrivedAdd) action = "ADD";
        if (departed && epcis.departedDelete) action = "DELETE";
        const auto [time, offset] = localTime(event.micros);
        nlohmann::json object = {{"type", "ObjectEvent"},
                                 {"eventTime", time},
                                 {"eventTimeZoneOffset", offset},
                                 {"epcList", {epc}},
                                 {"action", action}};
        if (!words.bizStep.empty()) object["bizStep"] = words.bizStep;
        if (!words.disposition.empty()) object["disposition"] = words.disposition;
        if (!zone.readPoint.empty()) object["readPoint"] = {{"id", zone.readPoint}};
        // A tag that left is no longer at the zone's business location.
        if (!departed && !zone.bizLocation.empty())
            object["bizLocation"] = {{"id", zone.bizLocation}};
        object["varnel:zone"] = zone.name;
        if (event.kind == ZoneEventKind::Moved) object["varnel:from"] = event.from;
        object["varnel:readCount"] = event.readCount;
        // Rounded to one decimal before the hash is taken, so the hash covers the number that is
        // sent: 63.46 becomes 63.5.
        object["varnel:meanRssi"] = std::round(event.meanRssi * 10) / 10;
        object["varnel:peakRssi"] = event.peakRssi;
        // This has to stay the last field set: an extension field added after it would be in the
        // document but not in the hash.
        object["eventID"] = epcisEventHash(object, context);
        list.push_back(std::move(object));
    }
    if (list.empty()) return "";
    // The creation date stands outside the events, so building the document again later changes
    // the date but not the eventIDs.
    const nlohmann::json document = {{"@context", context},
                                     {"type", "EPCISDocument"},
                                     {"schemaVersion", "2.0"},
                                     {"creationDate", rfc3339(nowMicros)},
                                     {"epcisBody", {{"eventList", std::move(list)}}}};
    return document.dump();
}

}  // namespace varneld

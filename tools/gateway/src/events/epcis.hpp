// GS1 EPCIS 2.0 for the zone events: one EPCISDocument (JSON-LD) per zone and round, an
// ObjectEvent per tag that arrived, moved or departed, each with the CBV 2.0 event hash as its
// eventID, so that a repository knows a resend or a replay for what it is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "events/zone_engine.hpp"

namespace varneld {

// The GS1 context every document names first.
inline constexpr std::string_view epcisContextUrl =
    "https://ref.gs1.org/standards/epcis/2.0.0/epcis-context.jsonld";

// A pure-identity EPC URN or an SGLN as the canonical Digital Link (https://id.gs1.org/...);
// the text as it is when it is neither (another URI, a scheme without a Digital Link).
std::string canonicalIdentifier(std::string_view uri);

// The CBV 2.0 canonical pre-hash string of an event of a document whose @context is `context`
// (for the prefixes of its extension fields): the standard's fields in their order, EPCs and
// locations as Digital Links, CBV words as their URIs, times in UTC with milliseconds, lists
// sorted, then the extension fields as {namespace}name=value, sorted.
std::string epcisPreHash(const nlohmann::json& event, const nlohmann::json& context);
// ni:///sha-256;<hex of the pre-hash's SHA-256>?ver=CBV2.0
std::string epcisEventHash(const nlohmann::json& event, const nlohmann::json& context);

// A zone's events of one round as an EPCISDocument; "" when none has an EPC to name (every one
// undecodable, and those left out).
std::string epcisDocument(const EpcisConfig& epcis, const ZoneConfig& zone,
                          std::span<const ZoneEvent> events, std::int64_t nowMicros);

}  // namespace varneld

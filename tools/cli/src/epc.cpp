// varnel epc: EPCs as GS1 identities, and tag URIs back to EPCs; no reader needed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "commands.hpp"

namespace varnel::cli {

namespace {

std::string identityFailure(int result) {
    return fmt::format("{}", VarnelResultText(result));
}

// The '+' schemes in header order, from VARNEL_EPC_CPI_PLUS.
constexpr const char* plusSchemes[] = {"cpi+",  "grai+",  "sgln+", "itip+", "gsrn+", "gsrnp+",
                                       "gdti+", "sgtin+", "sgcn+", "sscc+", "giai+", "dsgtin+"};

int plusScheme(const std::string& name) {
    for (std::size_t i = 0; i < std::size(plusSchemes); ++i)
        if (name == plusSchemes[i]) return VARNEL_EPC_CPI_PLUS + static_cast<int>(i);
    usageError(fmt::format("--scheme {} is not a '+' scheme: {}", name,
                           fmt::join(std::begin(plusSchemes), std::end(plusSchemes), ", ")));
}

bool isPlus(const VarnelEpcIdentity& id) {
    return id.scheme >= VARNEL_EPC_CPI_PLUS && id.scheme <= VARNEL_EPC_DSGTIN_PLUS;
}

// The element string and Digital Link of an identity: its own texts, or for a '+' EPC whose
// many AIs do not fit them, made from its AIs and VarnelEpcToUri.
struct GsTexts {
    std::string elementString, digitalLink;
};

nlohmann::json identityJson(const std::string& hexText, const VarnelEpcIdentity& id, int result,
                            const GsTexts& texts) {
    nlohmann::json out{{"command", "epc"}, {"epc", hexText}};
    if (result != VARNEL_RESULT_OK) {
        out["uri"] = id.uri;  // the raw URI
        out["decoded"] = false;
        out["reason"] = identityFailure(result);
        // A refused '+' EPC is still named with its filter.
        if (*id.schemeName) out["scheme"] = id.schemeName;
        if (id.filter >= 0) out["filter"] = id.filter;
        return out;
    }
    out["decoded"] = true;
    out["scheme"] = id.schemeName;
    out["uri"] = id.uri;
    out["tagUri"] = id.tagUri;
    out["bits"] = id.bits;
    if (id.filter >= 0) out["filter"] = id.filter;
    if (id.partition >= 0) out["partition"] = id.partition;
    out["companyPrefix"] = id.companyPrefix;
    out["reference"] = id.reference;
    out["serial"] = id.serial;
    if (id.piece >= 0) {
        out["piece"] = id.piece;
        out["total"] = id.total;
    }
    if (*id.gs1Key) out["gs1Key"] = id.gs1Key;
    if (isPlus(id)) out["uri"] = texts.digitalLink;
    if (!texts.elementString.empty()) out["elementString"] = texts.elementString;
    if (!texts.digitalLink.empty()) out["digitalLink"] = texts.digitalLink;
    if (isPlus(id)) {
        out["dataToggle"] = id.dataToggle;
        nlohmann::json ais = nlohmann::json::array();
        for (int i = 0; i < id.aiCount; ++i)
            ais.push_back({{"ai", id.ais[i].ai}, {"value", id.ais[i].value}});
        out["ais"] = std::move(ais);
    }
    return out;
}

void printIdentity(const std::string& hexText, const VarnelEpcIdentity& id, int result,
                   const GsTexts& texts) {
    if (result != VARNEL_RESULT_OK) {
        fmt::print("{}\n  {} ({})\n", hexText, id.uri, identityFailure(result));
        if (*id.schemeName && id.filter >= 0)
            fmt::print("  scheme         {} (filter {})\n", id.schemeName, id.filter);
        return;
    }
    if (isPlus(id)) {
        // No pure-identity or tag URI: the GS1 forms, then each AI.
        fmt::print("{}\n  scheme         {} (filter {})\n", hexText, id.schemeName, id.filter);
        fmt::print("  digital link   {}\n  element string {}\n", texts.digitalLink,
                   texts.elementString);
        for (int i = 0; i < id.aiCount; ++i)
            fmt::print("  ({}){}{}\n", id.ais[i].ai,
                       std::string(13 - std::strlen(id.ais[i].ai), ' '), id.ais[i].value);
        return;
    }
    fmt::print("{}\n  uri            {}\n  tag uri        {}\n", hexText, id.uri, id.tagUri);
    if (*id.elementString) fmt::print("  element string {}\n", id.elementString);
    if (*id.digitalLink) fmt::print("  digital link   {}\n", id.digitalLink);
}

}  // namespace

EpcNames epcNames(const std::string& epcHex) {
    Bytes epc;
    try {
        epc = parseHex(epcHex, "EPC");
    } catch (const CliError&) {
        return {};
    }
    VarnelEpcIdentity id{};
    id.size = sizeof id;
    VarnelDecodeEpc(epc.data(), static_cast<int>(epc.size()), &id);
    const std::string_view scheme = id.schemeName;
    const bool tradeItem =
        scheme.starts_with("sgtin") || scheme.starts_with("dsgtin") || scheme.starts_with("itip");
    return {id.uri, tradeItem ? std::string(id.gs1Key).substr(0, 14) : std::string()};
}

Bytes plusEpcOf(const std::string& text, const std::string& scheme, int filter) {
    if (filter < 0 || filter > 7) usageError("--filter is 0 to 7");
    unsigned char epc[64];
    int bytes = 0;
    const int result =
        VarnelEpcFromDigitalLink(text.c_str(), plusScheme(scheme), filter, epc, sizeof epc, &bytes);
    if (result != VARNEL_RESULT_OK)
        throw CliError(ExitUsage, fmt::format("\"{}\" does not encode as {}: {}", text, scheme,
                                              identityFailure(result)));
    return Bytes(epc, epc + bytes);
}

void addEpcCommand(CLI::App& app, Context& context) {
    static std::vector<std::string> epcs;
    static std::string fromUri, scheme;
    static int filter = 0;
    auto* command = app.add_subcommand("epc", "Show EPCs as GS1 identities, or encode a tag URI");
    command->add_option("EPC", epcs, "EPCs in hex (as the inventory shows them)");
    command->add_option("--from", fromUri,
                        "a tag URI (urn:epc:tag:...) or raw URI to encode; with --scheme a GS1 "
                        "Digital Link URI or element string");
    command->add_option("--scheme", scheme, "with --from: the '+' scheme to encode (sgtin+, ...)");
    command->add_option("--filter", filter, "with --scheme: the filter value, 0 to 7")
        ->check(CLI::Range(0, 7));
    addJsonOption(*command, context);
    command->footer(
        "Decodes the GS1 EPC binary schemes (SGTIN, SSCC, SGLN, GRAI, GIAI, GSRN, GSRNP, GDTI,\n"
        "SGCN, ITIP, GID, CPI, ADI, USDOD) to the pure-identity URI, the tag URI, the GS1\n"
        "element string and the GS1 Digital Link URI. An EPC of another header, or one its\n"
        "scheme refuses, is shown as its raw URI with the reason; the exit code is then 1.\n"
        "The '+' schemes (SGTIN+, DSGTIN+, SSCC+, SGLN+, GRAI+, GIAI+, GDTI+, GSRN+, GSRNP+,\n"
        "SGCN+, CPI+, ITIP+) have no pure-identity URI: they are shown as their Digital Link,\n"
        "element string and AIs (--json: digitalLink, elementString, ais, filter, scheme).\n"
        "--from with --scheme encodes one: varnel epc --from URI --scheme sgtin+ --filter 3.");
    setExample(*command, "varnel epc 3074257BF7194E4000001A85");
    onRun(command, [&context] {
        if (!scheme.empty()) {
            if (fromUri.empty()) usageError("--scheme encodes the text of --from");
            if (!epcs.empty()) usageError("give EPCs or --from, not both");
            const Bytes epc = plusEpcOf(fromUri, scheme, filter);
            const std::string hexText = hex(epc);
            if (context.json)
                printJson({{"command", "epc"},
                           {"from", fromUri},
                           {"scheme", scheme},
                           {"filter", filter},
                           {"epc", hexText},
                           {"pcLengthWords", epc.size() / 2}});
            else
                fmt::print("{}\n", hexText);
            return;
        }
        if (!fromUri.empty()) {
            if (!epcs.empty()) usageError("give EPCs or --from, not both");
            unsigned char epc[64];
            int bytes = 0;
            const int result = VarnelEpcFromTagUri(fromUri.c_str(), epc, sizeof epc, &bytes);
            if (result != VARNEL_RESULT_OK)
                throw CliError(ExitUsage, fmt::format("\"{}\" does not encode: {}", fromUri,
                                                      identityFailure(result)));
            const std::string hexText = hex({epc, static_cast<std::size_t>(bytes)});
            if (context.json)
                printJson({{"command", "epc"}, {"tagUri", fromUri}, {"epc", hexText}});
            else
                fmt::print("{}\n", hexText);
            return;
        }
        if (epcs.empty()) usageError("give one or more EPCs in hex, or --from URI");
        bool allDecoded = true;
        for (const std::string& text : epcs) {
            const Bytes epc = parseHex(text, "EPC");
            const std::string hexText = hex(epc);
            VarnelEpcIdentity id{};
            id.size = sizeof id;
            int result = VarnelDecodeEpc(epc.data(), static_cast<int>(epc.size()), &id);
            GsTexts texts{id.elementString, id.digitalLink};
            if (result == VARNEL_BUFFER_TOO_SMALL && isPlus(id) && id.aiCount > 0) {
                texts.elementString.clear();
                for (int i = 0; i < id.aiCount; ++i)
                    texts.elementString += fmt::format("({}){}", id.ais[i].ai, id.ais[i].value);
                std::vector<char> uri(4096);
                result = VarnelEpcToUri(epc.data(), static_cast<int>(epc.size()), uri.data(),
                                        static_cast<int>(uri.size()));
                texts.digitalLink = uri.data();
            }
            allDecoded = allDecoded && result == VARNEL_RESULT_OK;
            if (context.json)
                printJson(identityJson(hexText, id, result, texts));
            else
                printIdentity(hexText, id, result, texts);
        }
        if (!allDecoded) throw CliError(ExitRefused, "not every EPC decodes as a GS1 identity");
    });
}

}  // namespace varnel::cli

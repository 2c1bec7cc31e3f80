// varnel epc: EPCs as GS1 identities, and tag URIs back to EPCs; no reader needed.
#include <fmt/format.h>

#include "commands.hpp"

namespace varnel::cli {

namespace {

std::string identityFailure(int result) {
    return fmt::format("{}", VarnelResultText(result));
}

nlohmann::json identityJson(const std::string& hexText, const VarnelEpcIdentity& id, int result) {
    nlohmann::json out{{"command", "epc"}, {"epc", hexText}};
    if (result != VARNEL_RESULT_OK) {
        out["uri"] = id.uri;  // the raw URI
        out["decoded"] = false;
        out["reason"] = identityFailure(result);
        // A '+' scheme is named with its filter, though its values are not decoded.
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
    if (*id.elementString) out["elementString"] = id.elementString;
    if (*id.digitalLink) out["digitalLink"] = id.digitalLink;
    return out;
}

void printIdentity(const std::string& hexText, const VarnelEpcIdentity& id, int result) {
    if (result != VARNEL_RESULT_OK) {
        fmt::print("{}\n  {} ({})\n", hexText, id.uri, identityFailure(result));
        if (*id.schemeName && id.filter >= 0)
            fmt::print("  scheme         {} (filter {})\n", id.schemeName, id.filter);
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
    const bool tradeItem = scheme.starts_with("sgtin") || scheme.starts_with("itip");
    return {id.uri, tradeItem ? std::string(id.gs1Key).substr(0, 14) : std::string()};
}

void addEpcCommand(CLI::App& app, Context& context) {
    static std::vector<std::string> epcs;
    static std::string fromUri;
    auto* command = app.add_subcommand("epc", "Show EPCs as GS1 identities, or encode a tag URI");
    command->add_option("EPC", epcs, "EPCs in hex (as the inventory shows them)");
    command->add_option("--from", fromUri, "a tag URI (urn:epc:tag:...) or raw URI to encode");
    addJsonOption(*command, context);
    command->footer(
        "Decodes the GS1 EPC binary schemes (SGTIN, SSCC, SGLN, GRAI, GIAI, GSRN, GSRNP, GDTI,\n"
        "SGCN, ITIP, GID, CPI, ADI, USDOD) to the pure-identity URI, the tag URI, the GS1\n"
        "element string and the GS1 Digital Link URI. An EPC of another header, or one its\n"
        "scheme refuses, is shown as its raw URI with the reason; the exit code is then 1.\n"
        "The '+' schemes of TDS 2.0 (SGTIN+, SSCC+, ...) are named with their filter, their\n"
        "values not decoded: shown raw, exit code 1.");
    setExample(*command, "varnel epc 3074257BF7194E4000001A85");
    onRun(command, [&context] {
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
            const int result = VarnelDecodeEpc(epc.data(), static_cast<int>(epc.size()), &id);
            allDecoded = allDecoded && result == VARNEL_RESULT_OK;
            if (context.json)
                printJson(identityJson(hexText, id, result));
            else
                printIdentity(hexText, id, result);
        }
        if (!allDecoded) throw CliError(ExitRefused, "not every EPC decodes as a GS1 identity");
    });
}

}  // namespace varnel::cli

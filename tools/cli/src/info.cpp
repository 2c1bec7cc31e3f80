// varnel info: the reader information, decoded, and the module version.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "reader_information.hpp"

namespace varnel::cli {
namespace {

using ReaderInfo = varnel::tools::ReaderInformation;

std::string joinedNumbers(const std::vector<int>& values) {
    std::string text;
    for (const int v : values) text += fmt::format("{}{}", text.empty() ? "" : ", ", v);
    return text.empty() ? "none" : text;
}

}  // namespace

void showInfo(Reader& reader, bool json) {
    ReaderInfo info;
    auto& b = info.bytes;
    reader.check(GetReaderInformation(reader.address(), &b[0], &b[2], &b[3], &b[4], &b[5], &b[6],
                                      &b[7], &b[8], &b[9], &b[10], &b[11], reader.handle()),
                 "the reader information request");

    // The module version is optional: older readers do not know the command.
    std::array<unsigned char, 2> version{};
    const int versionResult = GetModuleVersion(reader.address(), version.data(), reader.handle());
    if (versionResult == VARNEL_COMM_ERROR || versionResult == VARNEL_CRC_ERROR) {
        reader.check(versionResult, "the module version request");
    }

    if (json) {
        nlohmann::json out = {{"command", "info"},
                              {"reader", reader.where()},
                              {"address", *reader.address()},
                              {"model", hexByte(info.model())},
                              {"firmware", info.firmware()},
                              {"protocols", info.protocols()},
                              {"band", info.band()},
                              {"region", hex(std::span(b).subspan(4, 2))},
                              {"power", info.power()},
                              {"antennas", info.antennas()},
                              {"scanTime", info.scanTime()},
                              {"scanTimeMs", info.scanTime() * 100},
                              {"informationBytes", hex(b)}};
        out["moduleVersion"] = versionResult == VARNEL_RESULT_OK ? nlohmann::json(hex(version))
                                                                 : nlohmann::json(nullptr);
        printJson(out);
        return;
    }
    fmt::print("Reader at {}\n", reader.where());
    const auto field = [](const char* name, const std::string& value) {
        fmt::print("  {:<22} {}\n", name, value);
    };
    field("address", hexByte(*reader.address()));
    field("model", hexByte(info.model()));
    field("firmware version", info.firmware());
    field("protocols", fmt::format("{} (bit mask)", hexByte(info.protocols())));
    field("band", fmt::format("{} (region {})", info.band(), hex(std::span(b).subspan(4, 2))));
    field("RF power", std::to_string(info.power()));
    field("antennas", joinedNumbers(info.antennas()));
    field("inventory scan time",
          fmt::format("{} x 100 ms = {} ms", info.scanTime(), info.scanTime() * 100));
    field("information bytes", hex(b));
    if (versionResult == VARNEL_RESULT_OK) {
        field("module version",
              fmt::format("{} (version {}.{})", hex(version), version[0], version[1]));
    } else {
        field("module version", fmt::format("not available ({})", resultName(versionResult)));
    }
}

void addInfoCommand(CLI::App& app, Context& context) {
    auto* command = app.add_subcommand("info", "Show the reader's information and module version");
    addJsonOption(*command, context);
    addConnectionOptions(*command, context.connection);
    setExample(*command, "varnel info --reader tcp://192.168.1.190:6000");
    onRun(command, [&context] {
        Reader reader(context.connection);
        showInfo(reader, context.json);
    });
}

}  // namespace varnel::cli

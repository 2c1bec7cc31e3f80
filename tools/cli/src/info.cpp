// varnel info: the reader information and module version.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace varnel::cli {

void showInfo(Reader& reader, bool json) {
    std::array<unsigned char, 12> info{};
    reader.check(GetReaderInformation(reader.address(), &info[0], &info[2], &info[3], &info[4],
                                      &info[5], &info[6], &info[7], &info[8], &info[9], &info[10],
                                      &info[11], reader.handle()),
                 "the reader information request");
    constexpr std::size_t scanTimeByte = 7;
    const int scanTimeMs = info[scanTimeByte] * 100;

    // The module version is optional: older readers do not know the command.
    std::array<unsigned char, 2> version{};
    const int versionResult = GetModuleVersion(reader.address(), version.data(), reader.handle());
    if (versionResult == VARNEL_COMM_ERROR || versionResult == VARNEL_CRC_ERROR) {
        reader.check(versionResult, "the module version request");
    }

    if (json) {
        nlohmann::json out = {{"reader", reader.where()},
                              {"address", *reader.address()},
                              {"infoWord", hex(std::span(info).first(2))},
                              {"scanTime", info[scanTimeByte]},
                              {"scanTimeMs", scanTimeMs}};
        for (std::size_t i = 2; i < info.size(); ++i) {
            if (i != scanTimeByte) out["infoBytes"][std::to_string(i)] = info[i];
        }
        if (versionResult == VARNEL_RESULT_OK) out["moduleVersion"] = hex(version);
        fmt::print("{}\n", out.dump());
        return;
    }
    fmt::print("Reader at {}\n", reader.where());
    fmt::print("  {:<22} {}\n", "address", hexByte(*reader.address()));
    fmt::print("  {:<22} {}\n", "information word", hex(std::span(info).first(2), " "));
    for (std::size_t i = 2; i < info.size(); ++i) {
        if (i == scanTimeByte) {
            fmt::print("  {:<22} {} x 100 ms = {} ms\n", "inventory scan time", info[i],
                       scanTimeMs);
        } else {
            fmt::print("  {:<22} {}\n", fmt::format("information byte {}", i), hexByte(info[i]));
        }
    }
    if (versionResult == VARNEL_RESULT_OK) {
        fmt::print("  {:<22} {} (version {}.{})\n", "module version", hex(version, " "), version[0],
                   version[1]);
    } else {
        fmt::print("  {:<22} not available ({})\n", "module version", resultName(versionResult));
    }
}

void addInfoCommand(CLI::App& app, Context& context) {
    auto* command = app.add_subcommand("info", "Show the reader's information and module version");
    static bool json = false;
    command->add_flag("--json", json, "one JSON object instead of the table");
    addConnectionOptions(*command, context.connection);
    setExample(*command, "varnel info --tcp 192.168.1.190:6000");
    onRun(command, [&context] {
        Reader reader(context.connection);
        showInfo(reader, json);
    });
}

}  // namespace varnel::cli

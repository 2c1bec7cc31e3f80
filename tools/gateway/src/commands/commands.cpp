#include "commands/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/state_directory.hpp"
#include "base/time_text.hpp"
#include "reader_information.hpp"
#include "varnel.h"

namespace varneld {
namespace {

using nlohmann::json;

// A bad argument: answered with ParameterError and the reason, nothing sent.
class ArgumentError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

json answer(std::string_view command, int result) {
    return {{"command", command}, {"result", result}, {"resultText", VarnelResultText(result)}};
}

long long wholeArgument(const json& args, const char* key, long long low, long long high,
                        std::optional<long long> fallback = std::nullopt) {
    if (!args.contains(key)) {
        if (fallback) return *fallback;
        throw ArgumentError(fmt::format("\"{}\" is missing", key));
    }
    const json& value = args.at(key);
    if (!value.is_number_integer())
        throw ArgumentError(fmt::format("\"{}\" must be a whole number", key));
    const auto number = value.get<long long>();
    if (number < low || number > high)
        throw ArgumentError(fmt::format("\"{}\" must be {} to {}", key, low, high));
    return number;
}

int integerArgument(const json& args, const char* key, int low, int high,
                    std::optional<int> fallback = std::nullopt) {
    return static_cast<int>(wholeArgument(args, key, low, high, fallback));
}

// Refuses any argument the command does not take, so that a request naming a file or a
// handle is told so rather than silently running as if it had not.
void onlyArguments(const json& args, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : args.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end())
            throw ArgumentError(fmt::format("\"{}\" is not an argument of this command", key));
    }
}

// "door1-20240501T120000.123Z.pcapng" in the capture directory.
std::string captureFileName(const ReaderCapture& capture) {
    std::string stamp = rfc3339(wallMicros());
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    return fmt::format("{}/{}-{}.pcapng", capture.config.directory, capture.reader, stamp);
}

json startCapture(std::string_view name, const json& args, CommandContext& c) {
    onlyArguments(args, {"maxBytes"});
    ReaderCapture& capture = c.capture;
    const long long maxBytes = wholeArgument(args, "maxBytes", VARNEL_CAPTURE_MIN_BOUND,
                                             capture.config.maxBytes, capture.config.maxBytes);
    if (capture.id != 0) {
        json reply = refusal(name, VARNEL_PARAMETER_ERROR, "a capture of this reader is running");
        reply["file"] = capture.file;
        return reply;
    }
    if (capture.config.directory.empty())
        return refusal(name, VARNEL_PARAMETER_ERROR,
                       "no capture directory: set [capture] directory or a state directory");
    const std::string file = captureFileName(capture);
    if (const std::string problem = prepareDirectoryOf(file, true); !problem.empty())
        return refusal(name, VARNEL_PARAMETER_ERROR, problem);
    // Made here, new and 0600, before the library opens it: a capture holds tag data and the
    // traffic of the reader, and an existing file (or a link planted there) is never written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return refusal(name, VARNEL_PARAMETER_ERROR,
                       fmt::format("cannot create {}: {}", file, std::strerror(errno)));
    ::close(fd);
    int id = 0;
    const int result =
        VarnelStartCapture(file.c_str(), c.handle, static_cast<unsigned long long>(maxBytes), &id);
    if (result != VARNEL_RESULT_OK) {
        ::unlink(file.c_str());
        return refusal(name, result, "the capture could not start");
    }
    capture.id = id;
    capture.file = file;
    json reply = answer(name, result);
    reply["file"] = file;
    reply["maxBytes"] = maxBytes;
    return reply;
}

std::vector<unsigned char> hexArgument(const json& args, const char* key, std::size_t unit,
                                       std::optional<std::string> fallback = std::nullopt) {
    std::string text;
    if (!args.contains(key)) {
        if (!fallback) throw ArgumentError(fmt::format("\"{}\" is missing", key));
        text = *fallback;
    } else {
        if (!args.at(key).is_string())
            throw ArgumentError(fmt::format("\"{}\" must be hex text", key));
        text = args.at(key).get<std::string>();
    }
    if (text.size() % (unit * 2) != 0 || text.empty())
        throw ArgumentError(
            fmt::format("\"{}\" must be hex text of whole {}-byte units", key, unit));
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto digit = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw ArgumentError(fmt::format("\"{}\" must be hex text", key));
        };
        bytes.push_back(static_cast<unsigned char>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return bytes;
}

std::string hexText(std::span<const unsigned char> bytes) {
    std::string text;
    for (unsigned char byte : bytes) fmt::format_to(std::back_inserter(text), "{:02X}", byte);
    return text;
}

unsigned char bankArgument(const json& args) {
    if (!args.contains("bank")) throw ArgumentError("\"bank\" is missing");
    const json& bank = args.at("bank");
    if (bank.is_string()) {
        static constexpr std::array<std::string_view, 4> names = {"reserved", "epc", "tid", "user"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (bank.get<std::string>() == names[i]) return static_cast<unsigned char>(i);
        }
    }
    return static_cast<unsigned char>(integerArgument(args, "bank", 0, 3));
}

// The tag a memory command addresses: always by EPC, so a write never lands on whichever tag
// happens to answer first.
struct TagTarget {
    std::vector<unsigned char> epc;
    std::array<unsigned char, 4> password{};
    unsigned char bank = 0;
    unsigned char wordPtr = 0;
};

TagTarget targetArguments(const json& args) {
    TagTarget target;
    target.epc = hexArgument(args, "epc", 2);
    if (target.epc.size() / 2 > 31) throw ArgumentError("\"epc\" is at most 31 words");
    const auto password = hexArgument(args, "password", 4, std::string("00000000"));
    if (password.size() != 4) throw ArgumentError("\"password\" is 8 hex digits");
    std::copy(password.begin(), password.end(), target.password.begin());
    target.bank = bankArgument(args);
    target.wordPtr = static_cast<unsigned char>(integerArgument(args, "wordPtr", 0, 255));
    return target;
}

void addTagError(json& reply, int result, int errorCode) {
    if (result == VARNEL_STATUS_TAG_ERROR && errorCode >= 0) {
        reply["errorCode"] = errorCode;
        reply["errorText"] = VarnelTagErrorText(errorCode);
    }
}

// One table entry: the command's name and what runs it on its target (a reader's connection,
// the gateway).
template <typename Target>
struct Entry {
    std::string_view name;
    std::function<json(std::string_view, const json&, Target&)> run;
};
using Command = Entry<CommandContext>;
using GatewayCommand = Entry<GatewayOperations>;

const std::vector<Command>& commandTable() {
    static const std::vector<Command> table = {
        {"read-memory",
         [](std::string_view name, const json& args, CommandContext& c) {
             TagTarget tag = targetArguments(args);
             const int words = integerArgument(args, "wordCount", 1, 120);
             std::array<unsigned char, 512> data{};
             unsigned char noMask[2]{};
             int errorCode = -1;
             const int result = ReadData_G2(
                 c.address, tag.epc.data(), static_cast<unsigned char>(tag.epc.size() / 2),
                 tag.bank, tag.wordPtr, static_cast<unsigned char>(words), tag.password.data(), 0,
                 noMask, 0, noMask, data.data(), &errorCode, c.handle);
             json reply = answer(name, result);
             if (result == VARNEL_RESULT_OK)
                 reply["data"] =
                     hexText(std::span(data).first(static_cast<std::size_t>(words) * 2));
             addTagError(reply, result, errorCode);
             return reply;
         }},
        {"write-memory",
         [](std::string_view name, const json& args, CommandContext& c) {
             TagTarget tag = targetArguments(args);
             std::vector<unsigned char> data = hexArgument(args, "data", 2);
             if (data.size() / 2 > 120) throw ArgumentError("\"data\" is at most 120 words");
             unsigned char noMask[2]{};
             int errorCode = -1;
             const int result = WriteData_G2(
                 c.address, tag.epc.data(), static_cast<unsigned char>(data.size() / 2),
                 static_cast<unsigned char>(tag.epc.size() / 2), tag.bank, tag.wordPtr, data.data(),
                 tag.password.data(), 0, noMask, 0, noMask, &errorCode, c.handle);
             json reply = answer(name, result);
             addTagError(reply, result, errorCode);
             return reply;
         }},
        {"get-power",
         [](std::string_view name, const json&, CommandContext& c) {
             unsigned char power = 0;
             const int result = ReadRfPower(c.address, &power, c.handle);
             json reply = answer(name, result);
             if (result == VARNEL_RESULT_OK) reply["power"] = power;
             return reply;
         }},
        {"set-power",
         [](std::string_view name, const json& args, CommandContext& c) {
             const int power = integerArgument(args, "power", 0, 255);
             const int result =
                 WriteRfPower(c.address, static_cast<unsigned char>(power), c.handle);
             if (result == VARNEL_RESULT_OK) c.inventory.power = power;
             return answer(name, result);
         }},
        {"get-scan-time",
         [](std::string_view name, const json&, CommandContext& c) {
             unsigned char info[12]{};
             const int result = GetReaderInformation(
                 c.address, &info[0], &info[2], &info[3], &info[4], &info[5], &info[6], &info[7],
                 &info[8], &info[9], &info[10], &info[11], c.handle);
             json reply = answer(name, result);
             if (result == VARNEL_RESULT_OK) reply["scanTime"] = info[7];
             return reply;
         }},
        {"set-scan-time",
         [](std::string_view name, const json& args, CommandContext& c) {
             const int units = integerArgument(args, "scanTime", 1, 255);
             const int result =
                 SetInventoryScanTime(c.address, static_cast<unsigned char>(units), c.handle);
             if (result == VARNEL_RESULT_OK) c.inventory.scanTime = units;
             return answer(name, result);
         }},
        {"get-info",
         [](std::string_view name, const json&, CommandContext& c) {
             varnel::tools::ReaderInformation info;
             auto& b = info.bytes;
             const int result =
                 GetReaderInformation(c.address, &b[0], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7],
                                      &b[8], &b[9], &b[10], &b[11], c.handle);
             json reply = answer(name, result);
             if (result != VARNEL_RESULT_OK) return reply;
             int low = 0, high = 0;
             VarnelSettingRange(VARNEL_SETTING_POWER, &low, &high);
             reply["model"] = info.model();
             reply["firmware"] = info.firmware();
             reply["band"] = info.band();
             reply["power"] = info.power();
             reply["powerRange"] = {low, high};
             reply["antennas"] = info.antennas();
             VarnelSettingRange(VARNEL_SETTING_ANTENNA, &low, &high);
             reply["antennaRange"] = {low, high};
             reply["inventoryAntennas"] = c.inventory.antennas;
             return reply;
         }},
        {"set-antennas",
         [](std::string_view name, const json& args, CommandContext& c) {
             onlyArguments(args, {"antennas"});
             if (!args.contains("antennas") || !args.at("antennas").is_array())
                 throw ArgumentError("\"antennas\" must be a list of antenna numbers");
             int low = 1, high = 8;
             VarnelSettingRange(VARNEL_SETTING_ANTENNA, &low, &high);
             std::vector<int> antennas;
             for (const json& number : args.at("antennas")) {
                 if (!number.is_number_integer() || number.get<int>() < low ||
                     number.get<int>() > high)
                     throw ArgumentError(
                         fmt::format("\"antennas\" holds antenna numbers {} to {}", low, high));
                 if (std::find(antennas.begin(), antennas.end(), number.get<int>()) ==
                     antennas.end())
                     antennas.push_back(number.get<int>());
             }
             // Takes effect at the next round; an empty list is the reader's own choice.
             c.inventory.antennas = std::move(antennas);
             return answer(name, VARNEL_RESULT_OK);
         }},
        {"set-inventory",
         [](std::string_view name, const json& args, CommandContext& c) {
             onlyArguments(args, {"session", "q", "target"});
             auto setting = [&](const char* key, int id, int current) {
                 int low = 0, high = 0;
                 VarnelSettingRange(id, &low, &high);
                 return integerArgument(args, key, low, high, current);
             };
             const int session = setting("session", VARNEL_SETTING_SESSION, c.inventory.session);
             const int q = setting("q", VARNEL_SETTING_Q, c.inventory.q);
             const int target = setting("target", VARNEL_SETTING_TARGET, c.inventory.target);
             // The rounds take them from the next one on.
             c.inventory.session = session;
             c.inventory.q = q;
             c.inventory.target = target;
             return answer(name, VARNEL_RESULT_OK);
         }},
        {"start-inventory",
         [](std::string_view name, const json&, CommandContext& c) {
             c.inventoryRunning = true;
             return answer(name, VARNEL_RESULT_OK);
         }},
        {"stop-inventory",
         [](std::string_view name, const json&, CommandContext& c) {
             c.inventoryRunning = false;
             return answer(name, VARNEL_RESULT_OK);
         }},
        {"start-capture", startCapture},
        {"stop-capture",
         [](std::string_view name, const json& args, CommandContext& c) {
             onlyArguments(args, {});
             json figures = stopCapture(c.capture);
             if (figures.is_null())
                 return refusal(name, VARNEL_PARAMETER_ERROR,
                                "no capture of this reader is running");
             json reply = answer(name, VARNEL_RESULT_OK);
             reply.update(figures);
             return reply;
         }},
    };
    return table;
}

template <typename Target>
const Entry<Target>* findIn(const std::vector<Entry<Target>>& table, std::string_view name) {
    for (const Entry<Target>& entry : table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

template <typename Target>
std::vector<std::string_view> namesOf(const std::vector<Entry<Target>>& table) {
    std::vector<std::string_view> names;
    for (const Entry<Target>& entry : table) names.push_back(entry.name);
    return names;
}

// Looks the command up, reads its arguments (a JSON object, or nothing) and runs it; a bad
// request is answered without running anything.
template <typename Target>
json runFrom(const std::vector<Entry<Target>>& table, const CommandRequest& request,
             Target& target) {
    const Entry<Target>* command = findIn(table, request.name);
    if (!command) return refusal(request.name, VARNEL_PARAMETER_ERROR, "unknown command");
    json args = json::object();
    if (!request.payload.empty()) {
        args = json::parse(request.payload, nullptr, false);
        if (args.is_discarded() || !args.is_object())
            return refusal(request.name, VARNEL_PARAMETER_ERROR,
                           "the arguments must be a JSON object");
    }
    try {
        return command->run(request.name, args, target);
    } catch (const ArgumentError& e) {
        return refusal(request.name, VARNEL_PARAMETER_ERROR, e.what());
    }
}

}  // namespace

json stopCapture(ReaderCapture& capture) {
    if (capture.id == 0) return nullptr;
    VarnelCaptureStatistics statistics{};
    statistics.size = sizeof statistics;
    VarnelStopCapture(capture.id, &statistics);
    json figures = {{"file", capture.file},
                    {"packetsWritten", statistics.packetsWritten},
                    {"bytesWritten", statistics.bytesWritten},
                    {"packetsLost", statistics.packetsLost},
                    {"boundReached", statistics.boundReached != 0}};
    capture.id = 0;
    capture.file.clear();
    return figures;
}

json refusal(std::string_view command, int result, std::string_view why) {
    json reply = answer(command, result);
    reply["error"] = why;
    return reply;
}

namespace {

json reloadAnswer(std::string_view name, const ReloadOutcome& outcome) {
    if (outcome.refused) return refusal(name, VARNEL_CONNECTION_BUSY, "the gateway is stopping");
    if (!outcome.errors.empty()) {
        json reply = refusal(name, VARNEL_PARAMETER_ERROR,
                             "the configuration has errors; the running one stays");
        reply["errors"] = outcome.errors;
        return reply;
    }
    json reply = answer(name, VARNEL_RESULT_OK);
    reply["added"] = outcome.added;
    reply["removed"] = outcome.removed;
    reply["restarted"] = outcome.restarted;
    reply["unchanged"] = outcome.unchanged;
    reply["restartNeeded"] = outcome.restartNeeded;
    return reply;
}

const std::vector<GatewayCommand>& gatewayCommandTable() {
    static const std::vector<GatewayCommand> table = {
        {"reload", [](std::string_view name, const json&,
                      GatewayOperations& gateway) { return reloadAnswer(name, gateway.reload()); }},
    };
    return table;
}

}  // namespace

bool isCommandName(std::string_view name) {
    return findIn(commandTable(), name) != nullptr;
}

std::vector<std::string_view> commandNames() {
    return namesOf(commandTable());
}

json runCommand(const CommandRequest& request, CommandContext& context) {
    return runFrom(commandTable(), request, context);
}

bool isGatewayCommandName(std::string_view name) {
    return findIn(gatewayCommandTable(), name) != nullptr;
}

std::vector<std::string_view> gatewayCommandNames() {
    return namesOf(gatewayCommandTable());
}

json runGatewayCommand(const CommandRequest& request, GatewayOperations& gateway) {
    return runFrom(gatewayCommandTable(), request, gateway);
}

}  // namespace varneld

// varnel get NAME / varnel set NAME VALUE: the common reader parameters.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

#include "commands.hpp"

namespace varnel::cli {
namespace {

// What `get` shows: the value in its one form (bytes as uppercase hex without separators, the
// clock as an RFC 3339 date-time), and the reader's raw bytes apart when the value is decoded
// from them.
struct Reading {
    Reading(std::string v, std::string r = "") : value(std::move(v)), raw(std::move(r)) {}
    std::string value;
    std::string raw;
};

struct Parameter {
    const char* name;
    const char* help;  // what it is and the form of VALUE
    const char* example;
    std::function<Reading(Reader&)> get;  // empty: the reader cannot report it
    std::function<void(Reader&, const std::string&)> set;
};

std::array<unsigned char, 12> readerInformation(Reader& reader) {
    std::array<unsigned char, 12> info{};
    reader.check(GetReaderInformation(reader.address(), &info[0], &info[2], &info[3], &info[4],
                                      &info[5], &info[6], &info[7], &info[8], &info[9], &info[10],
                                      &info[11], reader.handle()),
                 "the reader information request");
    return info;
}

unsigned char byteValue(const std::string& text, const char* what) {
    return static_cast<unsigned char>(parseNumber(text, 0, 255, what));
}

// Numbers separated by commas or spaces.
Bytes byteList(const std::string& text, const char* what) {
    Bytes values;
    std::string item;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == ' ') {
            if (!item.empty()) values.push_back(byteValue(item, what));
            item.clear();
        } else {
            item += text[i];
        }
    }
    return values;
}

std::string joined(std::span<const unsigned char> values) {
    std::string text;
    for (const unsigned char value : values)
        text += fmt::format("{}{}", text.empty() ? "" : ",", value);
    return text;
}

// The clock as six bytes: year - 2000, month, day, hour, minute, second.
Bytes clockBytes(const std::string& text) {
    if (text == "now") {
        const std::time_t now =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        return {static_cast<std::uint8_t>(local.tm_year - 100),
                static_cast<std::uint8_t>(local.tm_mon + 1),
                static_cast<std::uint8_t>(local.tm_mday),
                static_cast<std::uint8_t>(local.tm_hour),
                static_cast<std::uint8_t>(local.tm_min),
                static_cast<std::uint8_t>(local.tm_sec)};
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) == 6 ||
        std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) == 6) {
        if (year < 2000 || year > 2255 || month < 1 || month > 12 || day < 1 || day > 31 ||
            hour > 23 || minute > 59 || second > 59) {
            usageError(fmt::format("\"{}\" is no date and time from 2000 to 2255", text));
        }
        return {static_cast<std::uint8_t>(year - 2000), static_cast<std::uint8_t>(month),
                static_cast<std::uint8_t>(day),         static_cast<std::uint8_t>(hour),
                static_cast<std::uint8_t>(minute),      static_cast<std::uint8_t>(second)};
    }
    Bytes bytes = parseHex(text, "the clock");
    if (bytes.size() != 6)
        usageError("the clock is \"now\", \"YYYY-MM-DD HH:MM:SS\" or 6 bytes in hex");
    return bytes;
}

// The reader's clock keeps its own local time without a zone: an RFC 3339 date-time without
// offset ("2027-01-04T23:27:19"), the six bytes apart; bytes that are no date stay bytes.
Reading clockReading(std::span<const unsigned char> clock) {
    const bool plausible = clock[1] >= 1 && clock[1] <= 12 && clock[2] >= 1 && clock[2] <= 31 &&
                           clock[3] <= 23 && clock[4] <= 59 && clock[5] <= 59;
    if (!plausible) return {hex(clock), hex(clock)};
    return {fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", 2000 + clock[0], clock[1], clock[2],
                        clock[3], clock[4], clock[5]),
            hex(clock)};
}

unsigned char baudCodeOf(const std::string& text) {
    switch (parseNumber(text, 0, 921600, "the baud rate")) {
        case 0:
        case 9600:
            return 0;
        case 1:
        case 19200:
            return 1;
        case 2:
        case 38400:
            return 2;
        case 5:
        case 57600:
            return 5;
        case 6:
        case 115200:
            return 6;
        case 7:
        case 921600:
            return 7;
        default:
            usageError(
                "the baud rate is 9600, 19200, 38400, 57600, 115200 or 921600 (or its BaudCode)");
    }
}

const std::vector<Parameter>& parameters() {
    static const std::vector<Parameter> table = {
        // WriteRfPower and ReadRfPower: the pair that reads back what it wrote. SetRfPower sets
        // the power of the moment, which no command reads back.
        {"power", "RF output power the reader keeps, 0..255 (the reader's unit, usually dBm)",
         "varnel set power 30 --tcp 192.168.1.190",
         [](Reader& r) {
             unsigned char power = 0;
             r.check(ReadRfPower(r.address(), &power, r.handle()), "reading the RF power");
             return std::to_string(power);
         },
         [](Reader& r, const std::string& v) {
             r.check(WriteRfPower(r.address(),
                                  static_cast<unsigned char>(parseSetting(v, VARNEL_SETTING_POWER)),
                                  r.handle()),
                     "setting the RF power");
         }},
        {"region", "frequency region: two bytes \"R1,R2\" to set; reads back three",
         "varnel set region 0x31,0x80 --tcp 192.168.1.190",
         [](Reader& r) {
             unsigned char region[3]{};
             r.check(ExtGetRegion(r.address(), &region[0], &region[1], &region[2], r.handle()),
                     "reading the region");
             return hex(region);
         },
         [](Reader& r, const std::string& v) {
             const Bytes region = byteList(v, "a region byte");
             if (region.size() != 2) usageError("the region is two bytes, for example 0x31,0x80");
             r.check(SetRegion(r.address(), region[0], region[1], r.handle()),
                     "setting the region");
         }},
        {"address", "the reader's bus address, 0..254", "varnel set address 1 --tcp 192.168.1.190",
         [](Reader& r) {
             readerInformation(r);
             return hexByte(*r.address());
         },
         [](Reader& r, const std::string& v) {
             r.check(SetAddress(r.address(),
                                static_cast<unsigned char>(parseSetting(v, VARNEL_SETTING_ADDRESS)),
                                r.handle()),
                     "setting the address");
         }},
        {"scan-time", "inventory scan time in 100 ms units, or with \"ms\" (e.g. 500ms)",
         "varnel set scan-time 500ms --tcp 192.168.1.190",
         [](Reader& r) {
             const auto info = readerInformation(r);
             return fmt::format("{} ({} ms)", info[7], info[7] * 100);
         },
         [](Reader& r, const std::string& v) {
             std::string unitsText = v;
             if (v.size() > 2 && v.substr(v.size() - 2) == "ms") {
                 const long ms = parseNumber(v.substr(0, v.size() - 2), 0, 25500, "the scan time");
                 if (ms % 100 != 0) usageError("the scan time goes in steps of 100 ms");
                 unitsText = std::to_string(ms / 100);
             }
             const auto units =
                 static_cast<unsigned char>(parseSetting(unitsText, VARNEL_SETTING_SCAN_TIME));
             r.check(SetInventoryScanTime(r.address(), units, r.handle()), "setting the scan time");
         }},
        {"baud", "the reader's serial speed in bit/s (the serial connection follows it)",
         "varnel set baud 115200 --serial /dev/ttyUSB0", nullptr,
         [](Reader& r, const std::string& v) {
             r.check(SetBaudRate(r.address(), baudCodeOf(v), r.handle()), "setting the baud rate");
         }},
        {"work-mode",
         "the reader's work mode byte (answer mode, active mode, ...: the reader's meaning)",
         "varnel set work-mode 0 --tcp 192.168.1.190", nullptr,
         [](Reader& r, const std::string& v) {
             r.check(SetWorkMode(r.address(), byteValue(v, "the work mode"), r.handle()),
                     "setting the work mode");
         }},
        {"antenna-power", "power per antenna, \"P1,P2,...\" (1, 2, 4, 8, 9, 12, 16 or 64 values)",
         "varnel set antenna-power 30,30,25,25 --tcp 192.168.1.190",
         [](Reader& r) {
             unsigned char powers[256]{};
             int count = 0;
             r.check(GetAntennaPower(r.address(), powers, &count, r.handle()),
                     "reading the antenna powers");
             return joined(std::span(powers, static_cast<std::size_t>(std::clamp(count, 0, 250))));
         },
         [](Reader& r, const std::string& v) {
             Bytes powers = byteList(v, "an antenna power");
             r.check(SetAntennaPower(r.address(), powers.data(), static_cast<int>(powers.size()),
                                     r.handle()),
                     "setting the antenna powers");
         }},
        {"clock",
         "the reader's clock: \"now\", \"YYYY-MM-DDTHH:MM:SS\" (or a space for T) or 6 bytes in "
         "hex",
         "varnel set clock now --tcp 192.168.1.190",
         [](Reader& r) {
             unsigned char clock[6]{};
             r.check(GetTime(r.address(), clock, r.handle()), "reading the clock");
             return clockReading(clock);
         },
         [](Reader& r, const std::string& v) {
             Bytes clock = clockBytes(v);
             r.check(SetReal_timeClock(r.address(), clock.data(), r.handle()), "setting the clock");
         }},
    };
    return table;
}

const Parameter& find(const std::string& name) {
    std::string known;
    for (const Parameter& parameter : parameters()) {
        if (name == parameter.name) return parameter;
        known += fmt::format("{}{}", known.empty() ? "" : ", ", parameter.name);
    }
    usageError(fmt::format("no parameter \"{}\"; the parameters are {}", name, known));
}

std::string parameterList() {
    std::string text = "Parameters:\n";
    for (const Parameter& p : parameters()) {
        text += fmt::format("  {:<14} {}{}\n", p.name, p.help, p.get ? "" : " (set only)");
    }
    return text;
}

}  // namespace

void addParameterCommands(CLI::App& app, Context& context) {
    static std::string name, value;
    auto* get = app.add_subcommand("get", "Read a reader parameter");
    get->add_option("NAME", name, "the parameter")->required();
    addJsonOption(*get, context);
    addConnectionOptions(*get, context.connection);
    get->footer(parameterList());
    setExample(*get, "varnel get power --reader tcp://192.168.1.190");
    onRun(get, [&context] {
        const Parameter& parameter = find(name);
        if (!parameter.get) {
            usageError(fmt::format("the reader cannot report its {}; `varnel set {} VALUE` sets it",
                                   name, name));
        }
        Reader reader(context.connection);
        const Reading got = parameter.get(reader);
        if (context.json) {
            nlohmann::json out = {{"command", "get"},
                                  {"reader", reader.where()},
                                  {"name", name},
                                  {"value", got.value}};
            if (!got.raw.empty()) out["raw"] = got.raw;
            printJson(out);
        } else if (!got.raw.empty() && got.raw != got.value) {
            fmt::print("{} (bytes {})\n", got.value, got.raw);
        } else {
            fmt::print("{}\n", got.value);
        }
    });

    auto* set = app.add_subcommand("set", "Change a reader parameter");
    set->add_option("NAME", name, "the parameter")->required();
    set->add_option("VALUE", value, "the new value")->required();
    addJsonOption(*set, context);
    addConnectionOptions(*set, context.connection);
    set->footer(parameterList());
    setExample(*set,
               "varnel set power 30 --tcp 192.168.1.190\nvarnel set clock now --tcp 192.168.1.190");
    onRun(set, [&context] {
        const Parameter& parameter = find(name);
        Reader reader(context.connection);
        parameter.set(reader, value);
        if (context.json) {
            printJson(
                {{"command", "set"}, {"reader", reader.where()}, {"name", name}, {"value", value}});
        } else {
            fmt::print("{} set\n", name);
        }
    });
}

}  // namespace varnel::cli

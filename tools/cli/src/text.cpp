#include "text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>

#include "cli.hpp"
#include "settings.hpp"

namespace varnel::cli {

long parseNumber(std::string_view text, long low, long high, std::string_view what) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
    }
    long value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        usageError(fmt::format("{} must be a number, not \"{}\"", what, text));
    }
    if (value < low || value > high) {
        usageError(fmt::format("{} must be from {} to {}, not {}", what, low, high, text));
    }
    return value;
}

long parseSetting(std::string_view text, VarnelSetting setting) {
    const tools::SettingRange range = tools::settingRange(setting);
    const long value = parseNumber(text, LONG_MIN, LONG_MAX, range.name);
    if (!range.contains(value)) usageError(range.refusal(value));
    return value;
}

Bytes parseHex(std::string_view text, std::string_view what) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == '_') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            usageError(fmt::format("{} must be hex digits, and '{}' is not one", what, c));
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        usageError(
            fmt::format("{} needs two hex digits per byte ({} digits given)", what, digits.size()));
    }
    Bytes bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += separator;
        text += fmt::format("{:02X}", bytes[i]);
    }
    return text;
}

std::string hexByte(unsigned value) {
    return fmt::format("0x{:02X}", value);
}

void wipe(std::span<std::uint8_t> secret) {
    volatile std::uint8_t* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
}

void wipe(std::string& secret) {
    volatile char* chars = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) chars[i] = 0;
    secret.clear();
}

// The tools' one form of an instant: RFC 3339 in UTC, to the millisecond, with "Z"
// (2027-01-04T23:27:18.868Z); Python's varnel.time_text writes the same. fmt's chrono
// formatting and its thread-safe gmtime, no calendar of our own.
std::string isoTime(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(when) - seconds;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), millis.count());
}

}  // namespace varnel::cli

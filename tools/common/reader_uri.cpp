#include "reader_uri.hpp"

#include <charconv>

namespace varnel::tools {
namespace {

long number(std::string_view text, long low, long high, std::string_view what) {
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || next != end || value < low || value > high) {
        throw ReaderUriError(std::string(what) + " must be a number from " + std::to_string(low) +
                             " to " + std::to_string(high) + ", not \"" + std::string(text) + "\"");
    }
    return value;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "COM3" or "com3": the port number, else 0.
int comPortNumber(std::string_view text) {
    if (text.size() < 4 || (text.substr(0, 3) != "COM" && text.substr(0, 3) != "com")) return 0;
    return static_cast<int>(number(text.substr(3), 1, 255, "a COM port number"));
}

}  // namespace

HostPort parseHostPort(std::string_view rest, std::string_view text, std::string_view scheme,
                       int lowestPort) {
    HostPort where;
    std::string_view portText;
    if (startsWith(rest, "[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            throw ReaderUriError("\"" + std::string(text) + "\": an IPv6 address needs its ]");
        }
        where.host = std::string(rest.substr(1, close - 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                throw ReaderUriError("\"" + std::string(text) + "\": expected :PORT after ]");
            }
            portText = after.substr(1);
        }
    } else {
        const auto colon = rest.rfind(':');
        if (colon != std::string_view::npos && rest.find(':') != colon) {
            throw ReaderUriError("\"" + std::string(text) +
                                 "\": write an IPv6 address in brackets, " + std::string(scheme) +
                                 "[::1]:6000");
        }
        where.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    }
    if (!portText.empty() || rest.ends_with(":")) {
        where.port = static_cast<int>(number(portText, lowestPort, 65535, "the TCP port"));
    }
    if (where.host.empty() || where.host.find_first_of("/?#@ ") != std::string::npos) {
        throw ReaderUriError("\"" + std::string(text) + "\": expected " + std::string(scheme) +
                             "HOST[:PORT]");
    }
    const bool v6 = where.host.find(':') != std::string::npos;
    where.text = (v6 ? "[" + where.host + "]" : where.host) + ":" + std::to_string(where.port);
    return where;
}

namespace {

ReaderLocation parseTcp(std::string_view rest, std::string_view text) {
    ReaderLocation location;
    location.kind = LinkKind::Tcp;
    const HostPort where = parseHostPort(rest, text, "tcp://", 1);
    location.host = where.host;
    location.port = where.port;
    location.text = "tcp://" + where.text;
    return location;
}

ReaderLocation parseSerial(std::string_view rest, std::string_view text) {
    ReaderLocation location;
    location.kind = LinkKind::Serial;
    std::string_view path = rest;
    if (const auto query = rest.find('?'); query != std::string_view::npos) {
        path = rest.substr(0, query);
        std::string_view parameters = rest.substr(query + 1);
        while (!parameters.empty()) {
            const auto amp = parameters.find('&');
            const std::string_view parameter = parameters.substr(0, amp);
            if (startsWith(parameter, "baud=")) {
                location.baudCode = baudCodeFrom(parameter.substr(5));
            } else {
                throw ReaderUriError("\"" + std::string(text) + "\": unknown parameter \"" +
                                     std::string(parameter) + "\" (only baud=)");
            }
            parameters = amp == std::string_view::npos ? "" : parameters.substr(amp + 1);
        }
    }
    if (path.empty()) {
        throw ReaderUriError("\"" + std::string(text) +
                             "\": expected serial:///dev/ttyUSB0 or serial://COM3");
    }
    location.comPort = comPortNumber(path);
    if (location.comPort == 0) location.device = std::string(path);
    location.text = "serial://" + std::string(path);
    return location;
}


}  // namespace

unsigned char baudCodeFrom(std::string_view text) {
    const long value = number(text, 0, 921600, "the baud rate");
    switch (value) {
        case 9600:
            return 0;
        case 19200:
            return 1;
        case 38400:
            return 2;
        case 57600:
            return 5;
        case 115200:
            return 6;
        case 921600:
            return 7;
        default:
            if (value <= 7) return static_cast<unsigned char>(value);
            throw ReaderUriError(
                "the baud rate must be 9600, 19200, 38400, 57600, 115200, 921600 or a BaudCode 0 "
                "to 7, not " +
                std::string(text));
    }
}

ReaderLocation parseReaderUri(std::string_view text) {
    if (startsWith(text, "tcp://")) return parseTcp(text.substr(6), text);
    if (startsWith(text, "serial://")) return parseSerial(text.substr(9), text);
    if (text == "usb:" || text == "usb://") {
        ReaderLocation location;
        location.kind = LinkKind::Usb;
        location.text = "usb:";
        return location;
    }
    if (comPortNumber(text) != 0) return parseSerial(text, text);
    throw ReaderUriError("\"" + std::string(text) +
                         "\" names no reader: expected tcp://HOST[:PORT], "
                         "serial:///dev/ttyUSB0?baud=115200, COM3 or usb:");
}

}  // namespace varnel::tools

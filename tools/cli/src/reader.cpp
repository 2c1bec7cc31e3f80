#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>

#include "cli.hpp"
#include "settings.hpp"
#include "text.hpp"

#ifdef _WIN32
#include <conio.h>
#include <io.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace varnel::cli {

void usageError(const std::string& message) {
    throw CliError(ExitUsage, message);
}

std::string resultName(int result) {
    if (result < 0 || result > 0xFF) return std::to_string(result);
    return hexByte(static_cast<unsigned>(result));
}

std::string resultMeaning(int result) {
    return VarnelResultText(result);
}

std::string tagErrorMeaning(int errorCode) {
    return VarnelTagErrorText(errorCode);
}

CliError failure(int result, std::string_view operation, std::string_view where) {
    const std::string code = fmt::format("({}: {})", resultName(result), resultMeaning(result));
    switch (result) {
        case VARNEL_COMM_ERROR:
            return CliError(ExitNoReader,
                            fmt::format("no answer from the reader at {} to {} {}; is it there, at "
                                        "this address, and are its answers intact? (--trace "
                                        "shows the frames)",
                                        where, operation, code));
        case VARNEL_CRC_ERROR:
            return CliError(ExitNoReader, fmt::format("CRC error in the reader's answer to {} {}",
                                                      operation, code));
        case VARNEL_RESPONSE_MISMATCH:
            return CliError(ExitNoReader,
                            fmt::format("the reader at {} answered another command than {} {}",
                                        where, operation, code));
        case VARNEL_INVALID_HANDLE:
            return CliError(ExitNoReader, fmt::format("the connection to {} cannot carry {} {}",
                                                      where, operation, code));
        case VARNEL_CONNECTION_BUSY:
            return CliError(ExitNoReader,
                            fmt::format("the connection to {} is busy; {} was not sent {}", where,
                                        operation, code));
        default:
            return CliError(ExitRefused,
                            fmt::format("the reader at {} refused {} {}", where, operation, code));
    }
}

CLI::Validator settingCheck(VarnelSetting setting) {
    const tools::SettingRange range = tools::settingRange(setting);
    return CLI::Validator(
        [range](std::string& text) -> std::string {
            long long value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size())
                return "";  // not a number: the type says so
            return range.contains(value) ? "" : range.refusal(value);
        },
        fmt::format("{}..{}", range.low, range.high));
}

void addConnectionOptions(CLI::App& command, ConnectionOptions& options) {
    const char* group = "Connection";
    command
        .add_option("-r,--reader", options.reader,
                    fmt::format("the reader: tcp://HOST[:PORT] (port {} if left out; [IPv6] in "
                                "brackets), serial:///dev/ttyUSB0?baud=115200, COM3 or usb:; "
                                "default: ${}",
                                DefaultTcpPort, ReaderVariable))
        ->group(group);
    command.add_option("--tcp", options.tcp, "reader on TCP: HOST[:PORT] (as --reader tcp://...)")
        ->group(group);
    command
        .add_option("--serial", options.serial,
                    "reader on a serial line: port number N (COMn) or a device path")
        ->group(group);
    command
        .add_option("--baud", options.baud, "serial speed of --serial in bit/s or a BaudCode 0..7")
        ->capture_default_str()
        ->group(group);
    command.add_flag("--usb", options.usb, "reader on its USB driver (as --reader usb:)")
        ->group(group);
    command
        .add_option("--address", options.address,
                    "the reader's bus address (0xFF: whichever answers)")
        ->capture_default_str()
        ->group(group);
    command
        .add_option("--timeout", options.timeoutSeconds,
                    "give up when the command has taken this many seconds")
        ->check(CLI::NonNegativeNumber)
        ->group(group);
    command
        .add_flag("--trace", options.trace,
                  "show every frame sent and received, decoded, on standard error (passwords "
                  "masked)")
        ->group(group);
    command
        .add_option("--pcap", options.pcap,
                    "write every frame to this pcapng file for Wireshark (passwords masked)")
        ->group(group);
    command
        .add_option("--pcap-max", options.pcapMaxBytes,
                    "stop adding to the --pcap file before it passes this size (such as 100M or "
                    "2G; 0: no bound); what is left out is counted and reported at the end")
        ->transform(CLI::AsSizeValue(false))
        ->group(group);
}

tools::ReaderLocation chosenReader(const ConnectionOptions& options) {
    const int chosen =
        !options.reader.empty() + !options.tcp.empty() + !options.serial.empty() + options.usb;
    if (chosen > 1) usageError("choose one of --reader, --tcp, --serial and --usb");
    try {
        if (!options.reader.empty()) return tools::parseReaderUri(options.reader);
        if (!options.tcp.empty()) return tools::parseReaderUri("tcp://" + options.tcp);
        if (!options.serial.empty()) {
            tools::ReaderLocation location;
            const bool number = options.serial.find_first_not_of("0123456789") == std::string::npos;
            location = tools::parseReaderUri(number ? "COM" + options.serial
                                                    : "serial://" + options.serial);
            location.baudCode = tools::baudCodeFrom(options.baud);
            return location;
        }
        if (options.usb) return tools::parseReaderUri("usb:");
        const char* fromEnvironment = std::getenv(ReaderVariable);
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
            return tools::parseReaderUri(fromEnvironment);
        }
    } catch (const tools::ReaderUriError& error) {
        usageError(error.what());
    }
    usageError(fmt::format(
        "say which reader: --reader tcp://HOST[:PORT], serial:///dev/ttyUSB0, COM3 or usb: (or "
        "set {}; no reader at hand? try `varnel demo`)",
        ReaderVariable));
}

Reader::Reader(const ConnectionOptions& options) : location_(chosenReader(options)) {
    address_ = static_cast<unsigned char>(parseNumber(options.address, 0, 255, "--address"));
    if (options.trace) startTrace();
    if (!options.pcap.empty()) startCapture(options.pcap, options.pcapMaxBytes);
    const int result = tools::openReader(location_, address_, handle_);
    if (result != VARNEL_RESULT_OK) {
        handle_ = -1;
        const tools::OpenCause cause = tools::lastOpenFailure();
        if (result == VARNEL_COMM_ERROR && cause.unreachable()) {
            throw CliError(ExitNoReader, fmt::format("cannot reach the reader at {}: {} ({})",
                                                     where(), cause.text, resultName(result)));
        }
        if (result == VARNEL_COMM_ERROR) {
            throw CliError(ExitNoReader,
                           fmt::format("no answer from the reader at {} ({}: the link opened, but "
                                       "no reader answered at address {}; --trace shows the "
                                       "frames)",
                                       where(), resultName(result), hexByte(address_)));
        }
        throw failure(result, "the connection", where());
    }
}

Reader::~Reader() {
    if (handle_ >= 0) tools::closeReader(location_.kind, handle_);
    stopCapture();
}

void Reader::check(int result, std::string_view operation) const {
    if (result == VARNEL_RESULT_OK) return;
    CliError error = failure(result, operation, where());
    const std::string cause = linkCause(handle_);
    if (cause.empty()) throw error;
    // The cause first: what the system or the link said, then what the call could not do.
    throw CliError(error.exitCode(), cause + ": " + error.what());
}

void Reader::checkTag(int result, int errorCode, std::string_view operation) const {
    if (result == TagErrorStatus) {
        throw CliError(
            ExitRefused,
            fmt::format("the tag refused {}: {} (tag error 0x{:02X}, Status {})", operation,
                        tagErrorMeaning(errorCode), errorCode & 0xFF, resultName(result)));
    }
    if (result == VARNEL_STATUS_NO_TAG) {
        throw CliError(
            ExitRefused,
            fmt::format("no tag answered to {} ({}: no tag in the field matched the target)",
                        operation, resultName(result)));
    }
    check(result, operation);
}

namespace {

// A line from the terminal, with or without echo; nullopt when there is no terminal.
std::optional<std::string> readFromTerminal(const std::string& prompt, bool echo) {
    std::string line;
#ifdef _WIN32
    if (!_isatty(_fileno(stdin))) return std::nullopt;
    std::fputs(prompt.c_str(), stderr);
    for (int c = _getch(); c != '\r' && c != '\n' && c != EOF; c = _getch()) {
        line += static_cast<char>(c);
        if (echo) std::fputc(c, stderr);
    }
    std::fputs("\n", stderr);
#else
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (terminal < 0) return std::nullopt;
    termios saved{};
    const bool isTerminal = ::tcgetattr(terminal, &saved) == 0;
    if (isTerminal && !echo) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(terminal, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] auto written = ::write(terminal, prompt.data(), prompt.size());
    char c = 0;
    while (::read(terminal, &c, 1) == 1 && c != '\n' && c != '\r') line += c;
    if (isTerminal && !echo) ::tcsetattr(terminal, TCSAFLUSH, &saved);
    ::close(terminal);
#endif
    return line;
}

}  // namespace

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

std::string readSecret(const std::string& prompt) {
    std::optional<std::string> secret = readFromTerminal(prompt, false);
    if (!secret)
        usageError("no terminal to ask for the password on; give it with --password-stdin");
    return std::move(*secret);
}

std::string askOnTerminal(const std::string& question) {
    return readFromTerminal(question, true).value_or("");
}

}  // namespace varnel::cli

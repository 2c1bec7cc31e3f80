#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "cli.hpp"
#include "text.hpp"

#ifdef _WIN32
#include <conio.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace varnel::cli {

void usageError(const std::string& message) {
    throw CliError(ExitUsage, message);
}

namespace {

struct ResultText {
    int value;
    const char* name;
    const char* meaning;
};

// The library's own results; every other value is the reader's Status.
constexpr ResultText libraryResults[] = {
    {VARNEL_RESULT_OK, "ResultOk", "done"},
    {VARNEL_COMM_ERROR, "CommError",
     "no complete answer with a good CRC in time: the reader is not there, not at this address, or "
     "its "
     "answers arrive damaged"},
    {VARNEL_CRC_ERROR, "CrcError", "the answer failed its CRC-16 check"},
    {VARNEL_CONNECTION_BUSY, "ConnectionBusy", "an inventory is running on the connection"},
    {VARNEL_INVALID_HANDLE, "InvalidHandle", "no such connection, or no usable transport"},
    {VARNEL_RESPONSE_MISMATCH, "ResponseMismatch", "the answer echoed another command"},
    {VARNEL_NO_DATA, "NoData", "nothing was waiting, or no tag answered"},
    {VARNEL_PARAMETER_ERROR, "ParameterError", "a parameter is out of range"},
    {VARNEL_SEQUENCE_ERROR, "SequenceError", "chunks of a multi-frame read arrived out of order"},
    {TagErrorStatus, "TagError", "the tag answered with an error"},
    {0xFE, "UnknownCommand", "the reader does not know this command"},
    {VARNEL_USB_WAIT_TIMEOUT, "UsbWaitTimeout", "the USB write did not complete in time"},
    {VARNEL_USB_WAIT_FAILED, "UsbWaitFailed", "waiting for the USB write failed"},
    {VARNEL_USB_IO_ERROR, "UsbIoError", "the USB write request failed"},
};

const ResultText* findResult(int result) {
    for (const ResultText& text : libraryResults) {
        if (text.value == result) return &text;
    }
    return nullptr;
}

constexpr ResultText tagErrors[] = {
    {0x00, "", "other error (for example a zero kill password)"},
    {0x03, "", "memory overrun: address or length past the end of the bank"},
    {0x04, "", "memory locked"},
    {0x0A, "", "wrong password"},
    {0x0B, "", "no tag answered"},
    {0x0F, "", "non-specific error"},
};

// "127.0.0.1:6000" from "HOST[:PORT]"; only dotted IPv4 (and localhost) reach OpenNetPort.
std::pair<std::string, int> parseTcp(const std::string& text) {
    std::string host = text;
    int port = DefaultTcpPort;
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = static_cast<int>(parseNumber(text.substr(colon + 1), 1, 65535, "the TCP port"));
    }
    if (host == "localhost") host = "127.0.0.1";
    int parts = 0;
    bool dotted = !host.empty();
    for (std::size_t start = 0; dotted && start <= host.size(); ++parts) {
        const auto dot = std::min(host.find('.', start), host.size());
        const std::string part = host.substr(start, dot - start);
        dotted = !part.empty() && part.size() <= 3 &&
                 part.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(part) <= 255;
        start = dot + 1;
    }
    if (!dotted || parts != 4) {
        usageError(fmt::format("--tcp wants an IPv4 address such as 192.168.1.190[:{}], not \"{}\"",
                               DefaultTcpPort, text));
    }
    return {host, port};
}

unsigned char baudCode(const std::string& text) {
    const long value = parseNumber(text, 0, 921600, "--baud");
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
            usageError(fmt::format(
                "--baud must be 9600, 19200, 38400, 57600, 115200, 921600 or a BaudCode 0 to 7, "
                "not {}",
                text));
    }
}

}  // namespace

std::string resultName(int result) {
    const ResultText* text = findResult(result);
    if (result < 0) return fmt::format("{} {}", text ? text->name : "result", result);
    return fmt::format("{} 0x{:02X}", text ? text->name : "reader status", result);
}

std::string resultMeaning(int result) {
    const ResultText* text = findResult(result);
    return text ? text->meaning : "the reader's own status";
}

std::string tagErrorMeaning(int errorCode) {
    for (const ResultText& text : tagErrors) {
        if (text.value == errorCode) return text.meaning;
    }
    return "the tag's own error code";
}

CliError failure(int result, std::string_view operation, std::string_view where) {
    const std::string code = fmt::format("({}: {})", resultName(result), resultMeaning(result));
    switch (result) {
        case VARNEL_COMM_ERROR:
            return CliError(ExitNoReader, fmt::format("no answer from the reader at {} to {} {}",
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

void addConnectionOptions(CLI::App& command, ConnectionOptions& options) {
    const char* group = "Connection";
    command
        .add_option("--tcp", options.tcp,
                    fmt::format("reader on TCP: HOST[:PORT] (port {} if left out)", DefaultTcpPort))
        ->group(group);
    command
        .add_option("--serial", options.serial,
                    "reader on a serial line: port number N (COMn) or a device path")
        ->group(group);
    command.add_option("--baud", options.baud, "serial speed in bit/s or a BaudCode 0..7")
        ->capture_default_str()
        ->group(group);
    command.add_flag("--usb", options.usb, "reader on its USB driver")->group(group);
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
}

Reader::Reader(const ConnectionOptions& options) {
    const int chosen = !options.tcp.empty() + !options.serial.empty() + options.usb;
    if (chosen == 0) {
        usageError(
            "say which reader: --tcp HOST[:PORT], --serial N|PATH or --usb (no reader at hand? try "
            "`varnel demo`)");
    }
    if (chosen > 1) usageError("choose one of --tcp, --serial and --usb");
    address_ = static_cast<unsigned char>(parseNumber(options.address, 0, 255, "--address"));
    int result = VARNEL_COMM_ERROR;
    if (!options.tcp.empty()) {
        const auto [host, port] = parseTcp(options.tcp);
        kind_ = Kind::Tcp;
        where_ = fmt::format("{}:{}", host, port);
        result = OpenNetPort(port, host.c_str(), &address_, &handle_);
    } else if (!options.serial.empty()) {
        kind_ = Kind::Serial;
        const unsigned char code = baudCode(options.baud);
        if (options.serial.find_first_not_of("0123456789") == std::string::npos) {
            const int port = static_cast<int>(parseNumber(options.serial, 1, 255, "--serial"));
            where_ = fmt::format("COM{}", port);
            result = OpenComPort(port, &address_, code, &handle_);
        } else {
            where_ = options.serial;
            result = OpenComPortByPath(options.serial.c_str(), &address_, code, &handle_);
        }
    } else {
        kind_ = Kind::Usb;
        where_ = "USB";
        result = OpenUSBPort(&address_, &handle_);
    }
    if (result != VARNEL_RESULT_OK) {
        handle_ = -1;
        if (result == VARNEL_COMM_ERROR) {
            throw CliError(
                ExitNoReader,
                fmt::format("no answer from the reader at {} ({}: the port could not be opened, "
                            "or no reader answered at address {})",
                            where_, resultName(result), hexByte(address_)));
        }
        throw failure(result, "the connection", where_);
    }
}

Reader::~Reader() {
    if (handle_ < 0) return;
    switch (kind_) {
        case Kind::Tcp:
            CloseNetPort(handle_);
            break;
        case Kind::Serial:
            CloseSpecComPort(handle_);
            break;
        case Kind::Usb:
            CloseUSBPort(handle_);
            break;
    }
}

void Reader::check(int result, std::string_view operation) const {
    if (result != VARNEL_RESULT_OK) throw failure(result, operation, where_);
}

void Reader::checkTag(int result, int errorCode, std::string_view operation) const {
    if (result == TagErrorStatus) {
        throw CliError(ExitRefused, fmt::format("the tag refused {}: tag error 0x{:02X} ({}) ({})",
                                                operation, errorCode & 0xFF,
                                                tagErrorMeaning(errorCode), resultName(result)));
    }
    if (result == VARNEL_NO_DATA) {
        throw CliError(
            ExitRefused,
            fmt::format("no tag answered to {} ({}: no tag in the field matched the target)",
                        operation, resultName(result)));
    }
    check(result, operation);
}

std::string readSecret(const std::string& prompt) {
    std::string secret;
#ifdef _WIN32
    std::fputs(prompt.c_str(), stderr);
    for (int c = _getch(); c != '\r' && c != '\n' && c != EOF; c = _getch())
        secret += static_cast<char>(c);
    std::fputs("\n", stderr);
#else
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (terminal < 0)
        usageError("no terminal to ask for the password on; give it with --password-stdin");
    termios saved{};
    const bool isTerminal = ::tcgetattr(terminal, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(terminal, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] auto written = ::write(terminal, prompt.data(), prompt.size());
    char c = 0;
    while (::read(terminal, &c, 1) == 1 && c != '\n' && c != '\r') secret += c;
    if (isTerminal) ::tcsetattr(terminal, TCSAFLUSH, &saved);
    ::close(terminal);
#endif
    return secret;
}

}  // namespace varnel::cli

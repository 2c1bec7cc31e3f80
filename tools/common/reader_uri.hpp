// Where a reader is, as the tools name it: one text for the CLI, the gateway's configuration and
// the environment.
//   tcp://HOST[:PORT]          a host name, dotted IPv4 or [IPv6]; port 6000 when left out
//   serial:///dev/ttyUSB0[?baud=115200]   a device path; COM3 (Windows) or serial://COM3 too
//   COM3                       serial port 3
//   usb:                       the reader's USB driver
// The tools' shared opener turns it into the library's open and close exports. The grammar and
// its cases are one table, tests/data/reader_uris.json, that every parser of these texts is
// tested against (this one, Python's varnel.location, the gateway's configuration).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "varnel.h"

namespace varnel::tools {

inline constexpr int defaultTcpPort = 6000;
inline constexpr unsigned char defaultBaudCode = 5;  // 57,600 bit/s

enum class LinkKind { Tcp, Serial, Usb };

struct ReaderLocation {
    LinkKind kind = LinkKind::Tcp;
    std::string host;           // Tcp: as given, without IPv6 brackets
    int port = defaultTcpPort;  // Tcp
    std::string device;         // Serial: a device path, or empty when comPort names it
    int comPort = 0;            // Serial: COMn, 0 when device names it
    unsigned char baudCode = defaultBaudCode;  // Serial
    std::string text;                          // the location in its canonical form, for messages

    bool operator==(const ReaderLocation&) const = default;
};

// A location that cannot be read; the message says what is wrong and what is expected.
class ReaderUriError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

ReaderLocation parseReaderUri(std::string_view text);

// HOST[:PORT] as tcp:// takes it: a host name, dotted IPv4 or [IPv6]; the default port when
// left out. Messages quote `text` (the whole location) and show the form with `scheme`.
struct HostPort {
    std::string host;  // without IPv6 brackets
    int port = defaultTcpPort;
    std::string text;  // HOST:PORT, IPv6 in brackets
};
HostPort parseHostPort(std::string_view rest, std::string_view text, std::string_view scheme,
                       int lowestPort);

// A BaudCode from a bit rate (9600 ... 921600) or a BaudCode 0 to 7; ReaderUriError otherwise.
unsigned char baudCodeFrom(std::string_view text);

// Opens the connection: the library's result; on success `handle` and the answering `address`.
// The host goes to the library as given (it resolves names and IPv6 literals itself).
int openReader(const ReaderLocation& location, unsigned char& address, int& handle);
// Why an open failed, in the terms an operator acts on, from what the library noted.
enum class OpenFailure {
    NameNotFound,   // the host name does not resolve
    Refused,        // nothing listens at the address and port
    NoAnswer,       // the connection was not accepted in time, or no reader answered on it
    DeviceMissing,  // no such serial device
    DeviceRefused,  // the device is there but may not be opened (permissions, in use)
    Other,
};
struct OpenProblem {
    OpenFailure kind = OpenFailure::Other;
    std::string text;  // "connection refused", ...; the caller names the location
};
// After `result` from openReader, on the thread that called it (the library notes the cause per
// thread).
OpenProblem openProblem(const ReaderLocation& location, int result);
// Why the last open on this thread failed, as the library tells it: a VarnelOpenCause and its
// sentence ("the host name was not resolved (Name or service not known)").
struct OpenCause {
    int cause = VARNEL_OPEN_NO_FAILURE;
    std::string text;
    // The link itself did not open (as opposed to a reader that did not answer on it).
    bool unreachable() const {
        return cause != VARNEL_OPEN_NO_FAILURE && cause != VARNEL_OPEN_NO_ANSWER &&
               cause != VARNEL_OPEN_NOT_STARTED;
    }
};
OpenCause lastOpenFailure();
// Closes it with the close export of its kind; the library's result.
int closeReader(LinkKind kind, int handle);

}  // namespace varnel::tools

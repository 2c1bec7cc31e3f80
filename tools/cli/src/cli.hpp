// Shared pieces of the varnel command-line tool: errors and exit codes, the connection options
// every command takes, and the open connection to one reader.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "reader_uri.hpp"
#include "varnel.h"

namespace varnel::cli {

enum ExitCode {
    ExitOk = 0,
    ExitRefused = 1,      // the reader or the tag answered with an error
    ExitUsage = 2,        // bad arguments
    ExitNoReader = 3,     // no (usable) answer: no reader, time-out, CRC error, wrong echo
    ExitInterrupted = 4,  // stopped by a signal part-way through a multi-step job
};

class CliError : public std::runtime_error {
  public:
    CliError(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }
    // Already part of the command's JSON output (the inventory's summary carries its error), so
    // that no second error object follows.
    bool inJsonOutput() const { return inJsonOutput_; }
    CliError asInJsonOutput() const {
        CliError copy(*this);
        copy.inJsonOutput_ = true;
        return copy;
    }

  private:
    int exitCode_;
    bool inJsonOutput_ = false;
};

[[noreturn]] void usageError(const std::string& message);

// A result as a number ("0x30", "-1") and its meaning, from the library's own texts.
std::string resultName(int result);
std::string resultMeaning(int result);
// Meaning of the tag's error code after Status 0xFC.
std::string tagErrorMeaning(int errorCode);

inline constexpr unsigned char TagErrorStatus = 0xFC;

struct ConnectionOptions {
    std::string reader;  // a location: tcp://HOST[:PORT], serial:///dev/x?baud=N, COMn, usb:
    std::string tcp;     // HOST[:PORT] (the older flags, kept)
    std::string serial;  // a port number (COMn) or a device path
    std::string baud = "57600";
    bool usb = false;
    std::string address = "0xFF";
    double timeoutSeconds = 0;       // 0: no limit of our own
    bool trace = false;              // the frames, decoded, on standard error
    std::string pcap;                // a pcapng file of the frames, for Wireshark
    std::uint64_t pcapMaxBytes = 0;  // its size bound, 0 for none
};

inline constexpr int DefaultTcpPort = varnel::tools::defaultTcpPort;
// The reader of commands that name none.
inline constexpr const char* ReaderVariable = "VARNEL_READER";

// The check of an option that takes a setting: the library's range, and the same refusal the
// other tools give.
CLI::Validator settingCheck(VarnelSetting setting);

// Adds --reader, --tcp, --serial, --baud, --usb, --address, --timeout, --trace, --pcap to a
// command.
void addConnectionOptions(CLI::App& command, ConnectionOptions& options);

// The reader the options name (or VARNEL_READER); a usage error when none or several.
varnel::tools::ReaderLocation chosenReader(const ConnectionOptions& options);

// One open connection; closed by the destructor with the close export of its transport.
class Reader {
  public:
    explicit Reader(const ConnectionOptions& options);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    int handle() const { return handle_; }
    // The address byte the commands go to; commands that write it back keep it current.
    unsigned char* address() { return &address_; }
    // Where the reader is, for messages: "tcp://127.0.0.1:6000", "serial:///dev/ttyUSB0".
    const std::string& where() const { return location_.text; }

    // Throws the CliError that explains `result` for `operation` unless it is ResultOk.
    void check(int result, std::string_view operation) const;
    // As check, for tag commands: Status 0xFC reads the tag's error code.
    void checkTag(int result, int errorCode, std::string_view operation) const;

  private:
    varnel::tools::ReaderLocation location_;
    int handle_ = -1;
    unsigned char address_ = 0xFF;
};

// The message and exit code for a failed result (shared by Reader::check and the open).
CliError failure(int result, std::string_view operation, std::string_view where);

// Installs the frame trace on standard error (for --trace).
void startTrace();
// Starts and stops the capture of every frame to a pcapng file (for --pcap); the stop warns
// on standard error when packets were lost.
void startCapture(const std::string& path, std::uint64_t maxBytes);
void stopCapture();
// What the link statistics of the connection tell about a failure ("2 frames failed their CRC",
// "the link is gone: Connection reset by peer"); empty when they tell nothing.
std::string linkCause(int handle);

// Whether the stream (stdout, stderr) goes to a terminal.
bool isTerminal(std::FILE* stream);

// Reads a line from the terminal with echo off (the prompt goes to the terminal, not stdout).
std::string readSecret(const std::string& prompt);
// Asks a question on the terminal (with echo); "" when there is no terminal to ask on.
std::string askOnTerminal(const std::string& question);

}  // namespace varnel::cli

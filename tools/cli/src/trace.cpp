// --trace: every frame of the connection on standard error, as it goes and comes, with the
// command's name from the protocol's command table; passwords arrive masked from the library.
// --pcap: the same frames in a pcapng file, written by the library's capture.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "cli.hpp"
#include "text.hpp"

#if __has_include("core/command_table.hpp")
#include "core/command_table.hpp"
#define VARNEL_CLI_COMMAND_TABLE 1
#endif

namespace varnel::cli {
namespace {

constexpr std::uint8_t subcommandCode = 0xE6;

// The name of the command a frame sends or answers: the 0xE6 family by its sub-command.
std::string commandOf(std::span<const std::uint8_t> frame, bool request) {
    if (frame.size() < 3) return "";
    const std::uint8_t code = frame[2];
#ifdef VARNEL_CLI_COMMAND_TABLE
    const std::size_t subcommandAt = request ? 3 : 4;
    if (code == subcommandCode && frame.size() > subcommandAt + 2) {
        if (const CommandInfo* info = findSubcommand(frame[subcommandAt])) {
            return fmt::format("{} {}", hexByte(code), info->name);
        }
    }
    if (const char* name = commandName(code)) return fmt::format("{} {}", hexByte(code), name);
#endif
    (void)request;
    return hexByte(code);
}

std::string statusOf(std::uint8_t status) {
#ifdef VARNEL_CLI_COMMAND_TABLE
    if (const char* name = readerStatusName(status))
        return fmt::format("{} {}", hexByte(status), name);
#endif
    return hexByte(status);
}

const char* dropReasonText(int reason) {
    switch (reason) {
        case VARNEL_DROP_CRC:
            return "failed its CRC";
        case VARNEL_DROP_NOISE:
            return "noise";
        case VARNEL_DROP_WRONG_ECHO:
            return "answers another command or reader";
        case VARNEL_DROP_OVERFLOW:
            return "overflow";
        case VARNEL_DROP_MALFORMED:
            return "malformed for its command";
        case VARNEL_DROP_PENDING:
            return "still held when the receive ended";
        default:
            return "dropped";
    }
}

std::string describe(const VarnelTraceRecord& record) {
    const std::span<const std::uint8_t> bytes(record.bytes, record.bytes ? record.length : 0);
    const std::string masked = record.masked ? "  (secrets shown as 2A)" : "";
    switch (record.kind) {
        case VARNEL_TRACE_FRAME_SENT:
            return fmt::format("sent     {:<32} {}{}", commandOf(bytes, true), hex(bytes, " "),
                               masked);
        case VARNEL_TRACE_FRAME_RECEIVED:
            return fmt::format("received {:<32} status {:<16} {}{}", commandOf(bytes, false),
                               bytes.size() > 3 ? statusOf(bytes[3]) : "-", hex(bytes, " "),
                               masked);
        case VARNEL_TRACE_BYTES_DROPPED:
            return fmt::format("dropped  {} byte(s), {}: {}{}", bytes.size(),
                               dropReasonText(record.dropReason), hex(bytes, " "), masked);
        case VARNEL_TRACE_CONNECTION_OPENED:
            return "opened";
        case VARNEL_TRACE_CONNECTION_CLOSED:
            return "closed";
        case VARNEL_TRACE_CONNECTION_LOST:
            return "lost     the peer or device is gone";
        default:
            return fmt::format("event {}", record.kind);
    }
}

std::mutex printing;

extern "C" void printTrace(const VarnelTraceRecord* record, void* /*userData*/) {
    static const unsigned long long start = record->timeMicroseconds;
    const double ms = static_cast<double>(record->timeMicroseconds - start) / 1000.0;
    const std::lock_guard<std::mutex> hold(printing);
    fmt::print(stderr, "trace {:10.3f} ms  #{}  {}\n", ms, record->handle, describe(*record));
    std::fflush(stderr);
}

int runningCapture = 0;

void stopCaptureAtExit() {
    stopCapture();
}

}  // namespace

void startTrace() {
    VarnelSetTrace(printTrace, nullptr);
}

void startCapture(const std::string& path, std::uint64_t maxBytes) {
    if (runningCapture != 0) return;
    errno = 0;
    const int result = VarnelStartCapture(path.c_str(), 0, maxBytes, &runningCapture);
    if (result != VARNEL_RESULT_OK) {
        const int error = errno;
        throw CliError(ExitUsage, fmt::format("cannot write the capture {}: {}", path,
                                              result != VARNEL_COMM_ERROR ? VarnelResultText(result)
                                              : error != 0                ? std::strerror(error)
                                                           : "the file could not be created"));
    }
    std::atexit(stopCaptureAtExit);
}

void stopCapture() {
    if (runningCapture == 0) return;
    VarnelCaptureStatistics stats{};
    stats.size = sizeof stats;
    VarnelStopCapture(runningCapture, &stats);
    runningCapture = 0;
    if (stats.packetsLost > 0) {
        fmt::print(stderr, "varnel: warning: the capture lost {} packet(s){}\n", stats.packetsLost,
                   stats.boundReached       ? " at its size bound"
                   : stats.lastOsError != 0 ? fmt::format(": {}", std::strerror(stats.lastOsError))
                                            : std::string());
    }
}

std::string linkCause(int handle) {
    VarnelLinkStatistics stats{};
    stats.size = sizeof stats;
    if (GetLinkStatistics(handle, &stats) != VARNEL_RESULT_OK) return "";
    std::string cause;
    const auto add = [&](const std::string& part) { cause += (cause.empty() ? "" : ", ") + part; };
    if (stats.linkDead) {
        // With no system error the link ended as a stream ends: the peer closed it.
        add(stats.lastErrorText[0] ? fmt::format("the link is gone: {}", stats.lastErrorText)
                                   : "the link was closed at the reader's end");
    } else if (stats.lastOsError != 0) {
        add(fmt::format("the link reported: {}", stats.lastErrorText));
    }
    if (stats.framesDroppedCrc > 0)
        add(fmt::format("{} frame(s) failed their CRC", stats.framesDroppedCrc));
    if (stats.noiseBytesSkipped > 0)
        add(fmt::format("{} byte(s) of noise skipped", stats.noiseBytesSkipped));
    if (stats.framesRefused > 0)
        add(fmt::format("{} frame(s) refused as no answer to the request", stats.framesRefused));
    if (stats.bytesOverflowed > 0)
        add(fmt::format("{} byte(s) overflowed a receive", stats.bytesOverflowed));
    if (stats.bytesPending > 0)
        add(fmt::format("{} byte(s) still held when a receive ended", stats.bytesPending));
    return cause;
}

}  // namespace varnel::cli

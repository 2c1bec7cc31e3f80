// varnel stats: a few exchanges with the reader, then what the library counted on the link.
#include <fmt/format.h>

#include "commands.hpp"

namespace varnel::cli {

void addStatsCommand(CLI::App& app, Context& context) {
    static int exchanges = 5;
    auto* stats = app.add_subcommand(
        "stats", "Exchange a few requests with the reader and show the link statistics");
    stats->add_option("--exchanges", exchanges, "reader-information requests to send first")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    addJsonOption(*stats, context);
    addConnectionOptions(*stats, context.connection);
    stats->footer(
        "Counts frames and bytes each way, frames dropped for a bad CRC, noise bytes skipped,\n"
        "frames refused (whole and CRC-valid, but not an answer to what was asked), bytes a\n"
        "receive could not hold, receives that timed out, the last transport error and whether\n"
        "the link is gone. A failed exchange is counted, not fatal: the statistics are what this\n"
        "command is for.");
    setExample(*stats, "varnel stats --reader tcp://192.168.1.190 --exchanges 100");
    onRun(stats, [&context] {
        Reader reader(context.connection);
        int failed = 0;
        int lastFailure = VARNEL_RESULT_OK;
        for (int i = 0; i < exchanges && !interrupted(); ++i) {
            std::array<unsigned char, 12> info{};
            const int result = GetReaderInformation(
                reader.address(), &info[0], &info[2], &info[3], &info[4], &info[5], &info[6],
                &info[7], &info[8], &info[9], &info[10], &info[11], reader.handle());
            if (result != VARNEL_RESULT_OK) {
                ++failed;
                lastFailure = result;
            }
        }
        VarnelLinkStatistics s{};
        s.size = sizeof s;
        reader.check(GetLinkStatistics(reader.handle(), &s), "reading the link statistics");
        if (context.json) {
            printJson({{"command", "stats"},
                       {"reader", reader.where()},
                       {"exchanges", exchanges},
                       {"failedExchanges", failed},
                       {"framesSent", s.framesSent},
                       {"bytesSent", s.bytesSent},
                       {"framesReceived", s.framesReceived},
                       {"bytesReceived", s.bytesReceived},
                       {"framesDroppedCrc", s.framesDroppedCrc},
                       {"noiseBytesSkipped", s.noiseBytesSkipped},
                       {"framesRefused", s.framesRefused},
                       {"bytesOverflowed", s.bytesOverflowed},
                       {"bytesTaken", s.bytesTaken},
                       {"bytesRefused", s.bytesRefused},
                       {"bytesPending", s.bytesPending},
                       {"receivesTimedOut", s.receivesTimedOut},
                       {"lastOsError", s.lastOsError},
                       {"lastErrorText", s.lastErrorText},
                       {"linkDead", s.linkDead != 0}});
            return;
        }
        fmt::print("Link statistics of {} after {} exchange(s), {} failed{}\n", reader.where(),
                   exchanges, failed,
                   failed ? fmt::format(" (last: {}: {})", resultName(lastFailure),
                                        resultMeaning(lastFailure))
                          : "");
        const auto row = [](const char* name, const std::string& value) {
            fmt::print("  {:<24} {}\n", name, value);
        };
        row("frames sent", fmt::format("{} ({} bytes)", s.framesSent, s.bytesSent));
        row("bytes received", std::to_string(s.bytesReceived));
        row("frames taken", fmt::format("{} ({} bytes)", s.framesReceived, s.bytesTaken));
        row("frames dropped (CRC)", std::to_string(s.framesDroppedCrc));
        row("noise bytes skipped", std::to_string(s.noiseBytesSkipped));
        row("frames refused", fmt::format("{} ({} bytes)", s.framesRefused, s.bytesRefused));
        row("bytes overflowed", std::to_string(s.bytesOverflowed));
        row("bytes still held", std::to_string(s.bytesPending));
        row("receives timed out", std::to_string(s.receivesTimedOut));
        row("last transport error",
            s.lastOsError ? fmt::format("{} ({})", s.lastOsError, s.lastErrorText) : "none");
        row("link", s.linkDead ? "gone" : "alive");
    });
}

}  // namespace varnel::cli

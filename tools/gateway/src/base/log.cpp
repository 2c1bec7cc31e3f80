#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/time_text.hpp"

namespace varneld {
namespace {

std::atomic<bool> verboseLog{false};
std::mutex logMutex;

bool toJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error: ";
        case LogLevel::Warning:
            return "warning: ";
        case LogLevel::Info:
            return "";
        case LogLevel::Debug:
            return "debug: ";
    }
    return "";
}

}  // namespace

void setVerbose(bool verbose) {
    verboseLog = verbose;
}

void logLine(LogLevel level, std::string_view text) {
    if (level == LogLevel::Debug && !verboseLog) return;
    // The journal stamps its lines itself; anywhere else a line carries its own time.
    const std::string line =
        toJournal()
            ? fmt::format("<{}>{}{}\n", static_cast<int>(level), levelName(level), text)
            : fmt::format("{} varneld: {}{}\n", rfc3339(wallMicros()), levelName(level), text);
    std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace varneld

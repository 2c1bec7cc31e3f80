#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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
    const std::string line =
        toJournal() ? fmt::format("<{}>{}{}\n", static_cast<int>(level), levelName(level), text)
                    : fmt::format("varneld: {}{}\n", levelName(level), text);
    std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace varneld

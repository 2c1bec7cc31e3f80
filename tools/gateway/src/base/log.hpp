// The gateway's log: one line per event on standard error (the journal under systemd, with
// its priority). Secrets never reach it: callers pass names and result texts, not payloads.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace varneld {

enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

void logLine(LogLevel level, std::string_view text);
void setVerbose(bool verbose);

template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
    logLine(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void logWarning(fmt::format_string<Args...> format, Args&&... args) {
    logLine(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
    logLine(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args) {
    logLine(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace varneld

// The operating system's own words for an error number, for the texts the extensions hand out.
#include "core/os_error.hpp"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnel {
namespace {

// strerror_r comes in two forms: the XSI one fills the buffer, the GNU one may return a
// static text instead.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* errorText(const char* text, const char*) {
    return text ? text : "";
}

}  // namespace

void describeOsError(int error, std::span<char> text) {
    text[0] = '\0';
    if (error == 0) return;
#ifdef _WIN32
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(error), 0, text.data(),
                                   static_cast<DWORD>(text.size()), nullptr);
    // The system's text ends in ".\r\n".
    std::size_t length = std::min<std::size_t>(n, text.size() - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    text[length] = '\0';
#else
    char buffer[128] = {};
    const char* message = errorText(strerror_r(error, buffer, sizeof buffer), buffer);
    std::strncpy(text.data(), message, text.size() - 1);
    text[text.size() - 1] = '\0';
#endif
}

}  // namespace varnel

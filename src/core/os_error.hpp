// The operating system's text for an error number (errno; on Windows a system error code).
#pragma once

#include <span>

namespace varnel {

// Writes the text, NUL-terminated and cut to fit, into `text` (at least one byte); "" for 0.
void describeOsError(int error, std::span<char> text);

}  // namespace varnel

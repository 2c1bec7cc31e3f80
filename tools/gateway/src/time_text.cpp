#include "time_text.hpp"

#include <ctime>

namespace varneld {

std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               WallClock::now().time_since_epoch())
        .count();
}

void appendRfc3339(std::string& out, std::int64_t micros) {
    const std::int64_t millis = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
    std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const int fraction = static_cast<int>(millis - seconds * 1000);
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    out.append(text, length);
    const char digits[5] = {'.', static_cast<char>('0' + fraction / 100),
                            static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10), 'Z'};
    out.append(digits, 5);
}

std::string rfc3339(std::int64_t micros) {
    std::string text;
    appendRfc3339(text, micros);
    return text;
}

}  // namespace varneld

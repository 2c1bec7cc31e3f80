#include "base/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace varneld {
namespace {

void twoDigits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// "YYYY-MM-DDTHH:MM:SS" of a second since the epoch, by the standard library's civil calendar.
void secondText(char* out, std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    // RFC 3339 has four digits of year: nothing before 0000 or after 9999.
    const int year = std::clamp(static_cast<int>(date.year()), 0, 9999);
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                   time.hours().count(), time.minutes().count(), time.seconds().count());
}

struct SecondCache {
    std::int64_t second = INT64_MIN;
    char text[19];
};
thread_local SecondCache lastSecond;

}  // namespace

std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               WallClock::now().time_since_epoch())
        .count();
}

void writeRfc3339(std::span<char, rfc3339Length> out, std::int64_t micros) {
    const std::int64_t millis = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const auto fraction = static_cast<unsigned>(millis - seconds * 1000);
    SecondCache& cache = lastSecond;
    if (cache.second != seconds) {
        secondText(cache.text, seconds);
        cache.second = seconds;
    }
    std::memcpy(out.data(), cache.text, sizeof cache.text);
    out[19] = '.';
    out[20] = static_cast<char>('0' + fraction / 100);
    twoDigits(&out[21], fraction % 100);
    out[23] = 'Z';
}

void appendRfc3339(std::string& out, std::int64_t micros) {
    char text[rfc3339Length];
    writeRfc3339(text, micros);
    out.append(text, sizeof text);
}

std::string rfc3339(std::int64_t micros) {
    std::string text;
    appendRfc3339(text, micros);
    return text;
}

}  // namespace varneld

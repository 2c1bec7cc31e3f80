#include "base/time_text.hpp"

#include <cstring>

namespace varneld {
namespace {

void twoDigits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// "YYYY-MM-DDTHH:MM:SS" of a second since the epoch, from the days-to-civil conversion of the
// proleptic Gregorian calendar (eras of 400 years).
void secondText(char* out, std::int64_t seconds) {
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto inDay = static_cast<unsigned>(seconds - days * 86400);
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0) year = 0;  // RFC 3339 has four digits of year; nothing before 0000
    if (year > 9999) year = 9999;
    const auto y = static_cast<unsigned>(year);
    twoDigits(out, y / 100);
    twoDigits(out + 2, y % 100);
    out[4] = '-';
    twoDigits(out + 5, month);
    out[7] = '-';
    twoDigits(out + 8, day);
    out[10] = 'T';
    twoDigits(out + 11, inDay / 3600);
    out[13] = ':';
    twoDigits(out + 14, inDay / 60 % 60);
    out[16] = ':';
    twoDigits(out + 17, inDay % 60);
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

// One GetReaderInformation over a serial line at 921,600 bit/s (a pseudo-terminal whose bytes
// the virtual reader paces at the line's rate), beside a raw round trip of the same bytes over
// the same line: the request written, the 18 answer bytes read as they come. vs_raw is the
// library's time over the raw one, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

constexpr unsigned char baudCode921600 = 7;

varnel::sim::Simulator& reader() {
    static varnel::sim::Simulator instance([] {
        varnel::sim::ReaderOptions options;
        options.log = [](const std::string&) {};
        return options;
    }());
    return instance;
}

const std::string& line() {
    static const std::string path = reader().openPty();
    return path;
}

double rawSecondsPerExchange = 0;

void RawSerialRoundTrip(benchmark::State& state) {
    const int fd = ::open(line().c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        state.SkipWithError("cannot open the line");
        return;
    }
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B921600);
    ::tcsetattr(fd, TCSANOW, &settings);
    ::tcflush(fd, TCIOFLUSH);
    const unsigned char request[] = {0x04, 0xFF, 0x21, 0x19, 0x95};
    unsigned char answer[64];
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (::write(fd, request, sizeof request) != sizeof request)
            state.SkipWithError("write failed");
        ssize_t total = 0;
        while (total < 18) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n =
                ::read(fd, answer + total, sizeof answer - static_cast<std::size_t>(total));
            if (n <= 0) break;
            total += n;
        }
        if (total != 18) state.SkipWithError("short answer");
    }
    rawSecondsPerExchange =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
        static_cast<double>(state.iterations());
    ::close(fd);
}
BENCHMARK(RawSerialRoundTrip)->UseRealTime();

void LibrarySerialGetReaderInformation(benchmark::State& state) {
    unsigned char address = 0xFF;
    int handle = -1;
    if (OpenComPortByPath(line().c_str(), &address, baudCode921600, &handle) != VARNEL_RESULT_OK) {
        state.SkipWithError("open failed");
        return;
    }
    unsigned char word[2], b[11];
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int result = GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4],
                                                &b[5], &b[6], &b[7], &b[8], &b[9], handle);
        if (result != VARNEL_RESULT_OK) state.SkipWithError("exchange failed");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
        static_cast<double>(state.iterations());
    if (rawSecondsPerExchange > 0) state.counters["vs_raw"] = seconds / rawSecondsPerExchange;
    CloseSpecComPort(handle);
}
BENCHMARK(LibrarySerialGetReaderInformation)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

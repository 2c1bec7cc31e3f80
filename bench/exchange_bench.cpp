// The library's exchange against the floor set by the link itself: the same request bytes sent
// over a plain socket to the same virtual reader, reading until the whole answer is in.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "raw_socket.hpp"
#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

varnel::sim::Simulator& reader() {
    static varnel::sim::Simulator instance;
    return instance;
}

std::uint16_t readerPort() {
    static const std::uint16_t port = reader().listenTcp();
    return port;
}

void LibraryGetReaderInformation(benchmark::State& state) {
    unsigned char address = 0xFF;
    int handle = -1;
    if (OpenNetPort(readerPort(), "127.0.0.1", &address, &handle) != VARNEL_RESULT_OK) {
        state.SkipWithError("open failed");
        return;
    }
    unsigned char word[2], b[11];
    for (auto _ : state) {
        const int result = GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                                                &b[6], &b[7], &b[8], &b[9], handle);
        if (result != VARNEL_RESULT_OK) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(b[5]);
    }
    CloseNetPort(handle);
}
BENCHMARK(LibraryGetReaderInformation)->UseRealTime();

// The request of GetReaderInformation to the broadcast address, and its 18-byte answer.
constexpr unsigned char request[] = {0x04, 0xFF, 0x21, 0x19, 0x95};
constexpr ssize_t answerSize = 18;

bool rawRoundTrip(int fd) {
    unsigned char answer[64];
    ::send(fd, request, sizeof request, 0);
    ssize_t total = 0;
    while (total < answerSize) {
        const ssize_t n =
            ::recv(fd, answer + total, sizeof answer - static_cast<std::size_t>(total), 0);
        if (n <= 0) return false;
        total += n;
    }
    benchmark::DoNotOptimize(answer[11]);
    return true;
}

void RawSocketRoundTrip(benchmark::State& state) {
    const int fd = varnel::bench::connectLoopback(readerPort());
    if (fd < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        if (!rawRoundTrip(fd)) state.SkipWithError("short answer");
    }
    ::close(fd);
}
BENCHMARK(RawSocketRoundTrip)->UseRealTime();

// The two alternately, one exchange each per iteration, so both see the same load of a shared
// machine: vs_raw is the median of the library's time over the raw time of the same iteration.
void LibraryVsRawInterleaved(benchmark::State& state) {
    unsigned char address = 0xFF;
    int handle = -1;
    const int fd = varnel::bench::connectLoopback(readerPort());
    if (fd < 0 || OpenNetPort(readerPort(), "127.0.0.1", &address, &handle) != VARNEL_RESULT_OK) {
        state.SkipWithError("open failed");
        return;
    }
    unsigned char word[2], b[11];
    std::vector<double> ratios;
    double library = 0, raw = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                 &b[7], &b[8], &b[9], handle) != VARNEL_RESULT_OK) {
            state.SkipWithError("exchange failed");
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (!rawRoundTrip(fd)) state.SkipWithError("short answer");
        const auto t2 = std::chrono::steady_clock::now();
        const double l = std::chrono::duration<double>(t1 - t0).count();
        const double r = std::chrono::duration<double>(t2 - t1).count();
        library += l;
        raw += r;
        ratios.push_back(l / r);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["vs_raw_median"] = ratios[ratios.size() / 2];
    state.counters["vs_raw_total"] = raw > 0 ? library / raw : 0;
    CloseNetPort(handle);
    ::close(fd);
}
BENCHMARK(LibraryVsRawInterleaved)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

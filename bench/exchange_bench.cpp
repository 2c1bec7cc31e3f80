// The library's exchange against the floor set by the link itself: the same request bytes sent
// over a plain socket to the same virtual reader, reading until the whole answer is in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>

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

void RawSocketRoundTrip(benchmark::State& state) {
    const int fd = varnel::bench::connectLoopback(readerPort());
    if (fd < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const unsigned char request[] = {0x04, 0xFF, 0x21, 0x19, 0x95};
    unsigned char answer[64];
    for (auto _ : state) {
        ::send(fd, request, sizeof request, 0);
        ssize_t total = 0;
        while (total < 18) {
            const ssize_t n = ::recv(fd, answer + total, sizeof answer - static_cast<std::size_t>(total), 0);
            if (n <= 0) break;
            total += n;
        }
        benchmark::DoNotOptimize(answer[11]);
    }
    ::close(fd);
}
BENCHMARK(RawSocketRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Opening 255 connections to 255 virtual readers over loopback TCP: OpenNetPort against its
// floor, a plain socket client that connects and makes the same handshake (one request, one
// 18-byte answer) and keeps the socket open as the library does. One run of each, in this
// order, and their ratio; also the resident memory the library's connections add.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "raw_socket.hpp"
#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

constexpr int connections = 255;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool rawHandshake(int fd) {
    const unsigned char request[] = {0x04, 0xFF, 0x21, 0x19, 0x95};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
    unsigned char answer[64];
    ssize_t total = 0;
    while (total < 18) {
        const ssize_t n =
            ::recv(fd, answer + total, sizeof answer - static_cast<std::size_t>(total), 0);
        if (n <= 0) return false;
        total += n;
    }
    return true;
}

}  // namespace

int main() {
    varnel::sim::ReaderOptions options;
    options.log = [](const std::string&) {};
    varnel::sim::Simulator reader(std::move(options));
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < connections; ++i) ports.push_back(reader.listenTcp());

    // The floor: connect and handshake, sockets kept open until all are made.
    std::vector<int> sockets;
    auto start = Clock::now();
    for (const std::uint16_t port : ports) {
        const int fd = varnel::bench::connectLoopback(port);
        if (fd < 0 || !rawHandshake(fd)) {
            std::fprintf(stderr, "raw connect or handshake failed\n");
            return 1;
        }
        sockets.push_back(fd);
    }
    const double raw = millisecondsSince(start);
    for (const int fd : sockets) ::close(fd);

    const long residentBefore = residentKiB();
    std::vector<int> handles;
    start = Clock::now();
    for (const std::uint16_t port : ports) {
        unsigned char address = 0xFF;
        int handle = -1;
        if (OpenNetPort(port, "127.0.0.1", &address, &handle) != VARNEL_RESULT_OK) {
            std::fprintf(stderr, "OpenNetPort failed\n");
            return 1;
        }
        handles.push_back(handle);
    }
    const double library = millisecondsSince(start);
    const long residentPerConnection = (residentKiB() - residentBefore) / connections;

    // Each close pauses as the protocol asks; the connections are independent, so in parallel.
    std::vector<std::thread> closers;
    for (const int handle : handles) closers.emplace_back([handle] { CloseNetPort(handle); });
    for (std::thread& closer : closers) closer.join();

    std::printf(
        "open %d connections: raw connect + handshake %.1f ms, OpenNetPort %.1f ms, "
        "ratio %.2f (goal 1.2)\n",
        connections, raw, library, library / raw);
    std::printf("resident memory per open connection: %ld KiB (goal 32)\n", residentPerConnection);
    return 0;
}

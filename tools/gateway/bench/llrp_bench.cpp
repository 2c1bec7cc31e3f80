// varneld_llrp_bench: tags per second from one virtual reader through the library alone, then
// through varneld's LLRP face to an LLRP client, in one run, and the ratio of the two; and the
// latency of LLRP reports (a tag's last sighting to the report's arrival), p50 and p99.
//   build/tools/gateway/bench/varneld_llrp_bench [tags] [seconds]
#include <poll.h>

#include <cstdio>

#include "fronts/llrp_wire.hpp"
#include "harness.hpp"
#include "varnel.h"

using namespace varneld::test;
using namespace varneld::test::wire;

namespace {

std::atomic<std::uint64_t> libraryReads{0};
void countRead(TagReport*, int, void*) {
    ++libraryReads;
}

std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Inventory rounds on the reader as the gateway runs them, counting every read.
double libraryRate(int port, int seconds) {
    unsigned char address = 0xFF;
    int handle = -1;
    if (OpenNetPort(port, "127.0.0.2", &address, &handle) != 0) return 0;
    InitRFIDCallBackEx(countRead, 1, nullptr, handle);
    static unsigned char epcs[65536];
    unsigned char noMask[2]{};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        unsigned char antenna = 0;
        int length = 0, count = 0;
        Inventory_G2(&address, 4, 0, 0, noMask, 0, noMask, 0, 0, 0, 0, 0, 0, 10, 0, epcs, &antenna,
                     &length, &count, handle);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloseNetPort(handle);
    return static_cast<double>(libraryReads.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int tags = argc > 1 ? std::atoi(argv[1]) : 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const auto directory = std::filesystem::temp_directory_path() /
                           ("varneld-llrp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const int simPort = freePort("127.0.0.2");
    Process sim({VARNEL_SIM_PATH, "--tcp", "127.0.0.2:" + std::to_string(simPort), "--tags",
                 std::to_string(tags), "--scan-time", "1"},
                directory / "sim.log");
    waitUntil([&] { return accepting("127.0.0.2", simPort); }, 10s);

    const double library = libraryRate(simPort, seconds);

    const int llrpPort = freePort();
    {
        std::ofstream config(directory / "varneld.toml");
        config << "[gateway]\nname = \"bench\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:1\"\n"
               << "[http]\nlisten = \"\"\n[queue]\npath = \"" << (directory / "q.db").string()
               << "\"\n[llrp]\nlisten = \"127.0.0.1\"\npublish_to_broker = false\n"
               << "[[reader]]\nname = \"r\"\nuri = \"tcp://127.0.0.2:" << simPort
               << "\"\nllrp_port = " << llrpPort << "\n";
    }
    Process gateway({VARNELD_PATH, "--config", (directory / "varneld.toml").string()},
                    directory / "varneld.log");
    waitUntil([&] { return gateway.output().find("LLRP: reader r on") != std::string::npos; }, 10s);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = ipv4("127.0.0.1", llrpPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    auto send = [&](const Bytes& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); };
    // Every tag reported as it is seen (N = 1): the latency a client sees.
    send(message(20, 1,
                 roSpec(1, startTrigger(1), stopTrigger(1, seconds * 1000), aiSpec({0}, 0, 0),
                        reportSpec(1, 1))));
    send(message(24, 2, u32(1)));
    Bytes stream;
    std::vector<Message> messages;
    std::uint64_t reads = 0;
    std::vector<double> latencies;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds + 5);
    std::optional<std::chrono::steady_clock::time_point> last;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            if (last && std::chrono::steady_clock::now() - *last > 2s) break;
            continue;
        }
        std::uint8_t buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        const std::int64_t now = wallMicros();
        stream.insert(stream.end(), buffer, buffer + got);
        messages.clear();
        cut(stream, messages);
        for (const Message& m : messages) {
            if (m.type != 61) continue;
            for (const Tag& tag : tagsOf(m).value_or(std::vector<Tag>{})) {
                reads += static_cast<std::uint64_t>(std::max(tag.seenCount, 0));
                latencies.push_back(
                    static_cast<double>(now - static_cast<std::int64_t>(tag.lastSeen)) / 1000);
                last = std::chrono::steady_clock::now();
            }
        }
    }
    ::close(fd);
    gateway.stop();
    sim.stop();
    std::sort(latencies.begin(), latencies.end());
    auto quantile = [&](double q) {
        return latencies.empty() ? 0.0
                                 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    const double llrp = static_cast<double>(reads) / seconds;
    std::printf(
        "tags %d, %d s: library alone %.0f reads/s, through LLRP %.0f reads/s (%.1f %%); "
        "report latency p50 %.2f ms, p99 %.2f ms over %zu reports' tags\n",
        tags, seconds, library, llrp, library > 0 ? 100 * llrp / library : 0, quantile(0.5),
        quantile(0.99), latencies.size());
    std::filesystem::remove_all(directory);
    return 0;
}

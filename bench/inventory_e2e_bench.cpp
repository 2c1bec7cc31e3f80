// One long Inventory_G2 over loopback TCP against the in-process virtual reader: tags per second
// reaching the TagCallback, beside what the same socket path carries for the same request when
// a plain client reads it (as fast as it can, and paced as the library's collection loop is).
//
// Counters (rates over the wall time of whole inventories, send to final frame):
//   tags_per_s          TagReports delivered per second by the library
//   bytes_per_s         answer bytes per second through the library
//   raw_bytes_per_s     answer bytes per second read by a plain socket client, unpaced
//   paced_bytes_per_s   the same client reading at most one library chunk per pass with the
//                       library's 1 ms pause per pass: the ceiling the pacing allows
//   vs_raw, vs_paced    bytes_per_s over each of those
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "raw_socket.hpp"
#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int fieldTags = 50000;            // 12-byte EPCs: about 700 KB of frames a run
constexpr std::size_t libraryChunk = 2048;  // the TCP transport's largest read
constexpr unsigned char qValue = 0x04;      // standard variant, no statistics frame

varnel::sim::Simulator& reader() {
    static varnel::sim::Simulator instance([] {
        varnel::sim::ReaderOptions options;
        options.field.tagCount = fieldTags;
        options.field.tags6b = 0;
        options.field.tagsGb = 0;
        options.log = [](const std::string&) {};
        return options;
    }());
    return instance;
}

std::uint16_t readerPort() {
    static const std::uint16_t port = reader().listenTcp();
    return port;
}

// An application's callback: keeps a copy of the EPC text, as a real one would.
struct Delivered {
    std::size_t tags = 0;
    std::array<char, 2 * 255 + 1> lastEpc{};
};
Delivered delivered;

void keepReport(TagReport* report, int) {
    const std::size_t n = std::strlen(report->epcText);
    std::memcpy(delivered.lastEpc.data(), report->epcText, n + 1);
    ++delivered.tags;
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
    }
    return reg;
}

// The frame Inventory_G2 sends with every flag 0: Len 6, Adr, 0x01, qValue, session, CRC.
std::array<std::uint8_t, 7> inventoryRequest(std::uint8_t address) {
    std::array<std::uint8_t, 7> frame{0x06, address, 0x01, qValue, 0x00, 0, 0};
    const std::uint16_t crc = crc16(frame.data(), 5);
    frame[5] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[6] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

struct RawRun {
    std::size_t bytes = 0;
    std::size_t tags = 0;
    double seconds = 0;
    bool ok = false;
};

// Sends the request on a plain socket and reads until the frame with the final Status is in.
// paced: at most one library chunk a read and a 1 ms pause after each, as the library reads.
RawRun rawInventory(int fd, std::uint8_t address, bool paced) {
    static std::vector<std::uint8_t> buffer(1 << 16);
    const auto request = inventoryRequest(address);
    RawRun run;
    std::size_t pending = 0;
    const auto begin = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return run;
    for (;;) {
        const std::size_t room = buffer.size() - pending;
        const ssize_t n =
            ::recv(fd, buffer.data() + pending, paced ? std::min(room, libraryChunk) : room, 0);
        if (n <= 0) return run;
        pending += static_cast<std::size_t>(n);
        run.bytes += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (pending - at > 0 && pending - at >= buffer[at] + 1u) {
            const std::uint8_t* frame = buffer.data() + at;
            const std::uint8_t status = frame[3];
            if (status == 0x01 || status == 0x02 || status == 0x03) run.tags += frame[5];
            if (status != 0x03) {
                run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
                run.ok = status == 0x01 && pending - at == frame[0] + 1u;
                return run;
            }
            at += frame[0] + 1u;
        }
        std::memmove(buffer.data(), buffer.data() + at, pending - at);
        pending -= at;
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Argument: the callbackMode. 1 is what an application with a TagCallback uses (its tags come
// through the callback only); 0 also copies the collected run into epcList.
void InventoryEndToEnd(benchmark::State& state) {
    const int callbackMode = static_cast<int>(state.range(0));
    unsigned char address = 0xFF;
    int handle = -1;
    if (OpenNetPort(readerPort(), "127.0.0.1", &address, &handle) != VARNEL_RESULT_OK) {
        state.SkipWithError("open failed");
        return;
    }
    InitRFIDCallBack(keepReport, callbackMode, handle);
    const int fd = varnel::bench::connectLoopback(readerPort());
    if (fd < 0) {
        CloseNetPort(handle);
        state.SkipWithError("raw connect failed");
        return;
    }

    static std::vector<unsigned char> epcList(1 << 16);
    unsigned char maskAdr[2] = {0, 0};
    unsigned char maskData[32] = {};
    unsigned char antennaOut = 0;
    double librarySeconds = 0, rawSeconds = 0, pacedSeconds = 0;
    std::size_t libraryTags = 0, libraryBytes = 0, rawBytes = 0, pacedBytes = 0;

    for (auto _ : state) {
        int totalLength = 0, tagCount = 0;
        const std::size_t before = delivered.tags;
        const auto begin = Clock::now();
        const int result =
            Inventory_G2(&address, qValue, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                         epcList.data(), &antennaOut, &totalLength, &tagCount, handle);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        const std::size_t tags = delivered.tags - before;

        const RawRun raw = rawInventory(fd, address, false);
        const RawRun paced = rawInventory(fd, address, true);
        if (result != 0x01 || !raw.ok || !paced.ok || tags != raw.tags || tags != paced.tags) {
            state.SkipWithError("inventory failed or the runs differ");
            break;
        }
        librarySeconds += seconds;
        libraryTags += tags;
        libraryBytes += raw.bytes;  // the library read the same answer
        rawSeconds += raw.seconds;
        rawBytes += raw.bytes;
        pacedSeconds += paced.seconds;
        pacedBytes += paced.bytes;
    }
    ::close(fd);
    CloseNetPort(handle);
    if (librarySeconds <= 0 || rawSeconds <= 0 || pacedSeconds <= 0) return;

    const double bytesPerSecond = static_cast<double>(libraryBytes) / librarySeconds;
    const double rawPerSecond = static_cast<double>(rawBytes) / rawSeconds;
    const double pacedPerSecond = static_cast<double>(pacedBytes) / pacedSeconds;
    state.counters["tags_per_s"] = static_cast<double>(libraryTags) / librarySeconds;
    state.counters["bytes_per_s"] = bytesPerSecond;
    state.counters["raw_bytes_per_s"] = rawPerSecond;
    state.counters["paced_bytes_per_s"] = pacedPerSecond;
    state.counters["vs_raw"] = bytesPerSecond / rawPerSecond;
    state.counters["vs_paced"] = bytesPerSecond / pacedPerSecond;
    state.counters["tags_per_run"] =
        static_cast<double>(libraryTags) / static_cast<double>(state.iterations());
}
BENCHMARK(InventoryEndToEnd)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

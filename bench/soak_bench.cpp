// Soak: many connections to virtual readers over loopback TCP for minutes, some readers
// sending random noise between their frames, some corrupting frames, every tag offered checked
// against every tag delivered. Run on demand, not in CI:
//
//   varnel_soak_bench [--seconds 300] [--connections 255] [--noisy 15] [--corrupting 15]
//                     [--tags 20] [--noise 16 | --garbage 16] [--corrupt-fraction 0.05]
//
// Each connection runs Inventory_G2 rounds (TagCallback, callback mode 1) against its own
// reader, whose field answers every round in full. Per round it compares the EPCs delivered
// with the field: a delivered EPC the field does not hold is foreign; a field tag not delivered
// is lost, and silently lost when the call returned 0x01 and callFramesLost did not say so.
// Whole rounds that a per-call count flagged anyway are counted for both counts. Losses that only the noise count shows are
// listed apart. It prints the totals and the throughput (tags delivered per second, clean
// readers and all) and exits 1 when any tag was foreign or silently lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varnel.h"
#include "varnel_sim/simulator.hpp"

namespace {

struct Options {
    int seconds = 300;
    int connections = 255;
    int noisy = 15;
    int corrupting = 15;
    int tags = 20;
    int noise = 16;
    int garbage = 0;  // instead of the noise: N bytes 0xE0 to 0xEF before every frame
    double corruptFraction = 0.05;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--seconds")
            o.seconds = std::atoi(value);
        else if (name == "--connections")
            o.connections = std::clamp(std::atoi(value), 1, 255);
        else if (name == "--noisy")
            o.noisy = std::atoi(value);
        else if (name == "--corrupting")
            o.corrupting = std::atoi(value);
        else if (name == "--tags")
            o.tags = std::atoi(value);
        else if (name == "--noise")
            o.noise = std::atoi(value);
        else if (name == "--garbage")
            o.garbage = std::atoi(value);
        else if (name == "--corrupt-fraction")
            o.corruptFraction = std::atof(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return o;
}

// What the call dropped, as the link statistics show it; a library without the per-call
// counts falls back to the CRC count.
template <typename Stats>
auto callFramesDropped(const Stats& s, int) -> decltype(s.callFramesDropped) {
    return s.callFramesDropped;
}
template <typename Stats>
unsigned long long callFramesDropped(const Stats&, long) {
    return 0;
}
// What the call may have lost of its answer; a library without it falls back to its drops.
template <typename Stats>
auto callFramesLost(const Stats& s, int) -> decltype(s.callFramesLost) {
    return s.callFramesLost;
}
template <typename Stats>
unsigned long long callFramesLost(const Stats& s, long) {
    return callFramesDropped(s, 0);
}
template <typename Stats>
auto framesRefused(const Stats& s, int) -> decltype(s.framesRefused) {
    return s.framesRefused;
}
template <typename Stats>
unsigned long long framesRefused(const Stats&, long) {
    return 0;
}

VarnelLinkStatistics statistics(int handle) {
    VarnelLinkStatistics s{};
    s.size = sizeof s;
    GetLinkStatistics(handle, &s);
    return s;
}

enum class Kind { Clean, Noisy, Corrupting };
const char* kindName(Kind k) {
    return k == Kind::Clean ? "clean" : k == Kind::Noisy ? "noisy" : "corrupting";
}

struct Totals {
    unsigned long long rounds = 0, ok = 0, failedCalls = 0;
    unsigned long long delivered = 0, foreign = 0, duplicates = 0;
    unsigned long long lost = 0, lostWithCode = 0, lostWithCounter = 0, lostNoiseOnly = 0,
                       lostSilently = 0;
    // Whole rounds (0x01, every tag) that a per-call count still flagged: a caller retrying on
    // that count would have retried for nothing.
    unsigned long long wholeFlaggedDropped = 0, wholeFlaggedLost = 0;
    void add(const Totals& t) {
        wholeFlaggedDropped += t.wholeFlaggedDropped, wholeFlaggedLost += t.wholeFlaggedLost;
        rounds += t.rounds, ok += t.ok, failedCalls += t.failedCalls;
        delivered += t.delivered, foreign += t.foreign, duplicates += t.duplicates;
        lost += t.lost, lostWithCode += t.lostWithCode, lostWithCounter += t.lostWithCounter;
        lostNoiseOnly += t.lostNoiseOnly, lostSilently += t.lostSilently;
    }
};

struct Round {
    std::vector<std::string> epcs;
};

void collect(TagReport* report, int, void* userData) {
    static_cast<Round*>(userData)->epcs.emplace_back(report->epcText);
}

struct Reader {
    Kind kind = Kind::Clean;
    std::unique_ptr<varnel::sim::Simulator> simulator;
    std::uint16_t port = 0;
    std::set<std::string> field;
    Totals totals;
};

// Opens one connection (the library takes one TCP open at a time).
int open(Reader& reader) {
    unsigned char address = 0xFF;
    int handle = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int result = OpenNetPort(reader.port, "127.0.0.1", &address, &handle);
        if (result == 0) return handle;
        if (result != VARNEL_CONNECTION_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "open of port %u failed\n", reader.port);
    return -1;
}

void soak(Reader& reader, int handle, std::chrono::steady_clock::time_point until) {
    unsigned char address = reader.simulator->address();
    Round round;
    InitRFIDCallBackEx(collect, 1, &round, handle);
    std::vector<unsigned char> list(65536);
    unsigned char maskAdr[2] = {}, maskData[1] = {}, antenna = 0;
    int total = 0, count = 0;
    while (std::chrono::steady_clock::now() < until) {
        round.epcs.clear();
        const VarnelLinkStatistics before = statistics(handle);
        const int result = Inventory_G2(&address, 0x04, 0x00, 0, maskAdr, 0, maskData, 0, 0, 0, 0,
                                        0, 0, 0, 0, list.data(), &antenna, &total, &count, handle);
        const VarnelLinkStatistics after = statistics(handle);
        Totals& t = reader.totals;
        ++t.rounds;
        if (result == 0x01)
            ++t.ok;
        else
            ++t.failedCalls;
        std::set<std::string> seen;
        for (const std::string& epc : round.epcs) {
            ++t.delivered;
            if (!reader.field.count(epc)) ++t.foreign;
            if (!seen.insert(epc).second) ++t.duplicates;
        }
        unsigned long long lost = 0;
        for (const std::string& epc : reader.field) lost += seen.count(epc) == 0;
        if (lost == 0) {
            if (result == 0x01) {
                t.wholeFlaggedDropped += callFramesDropped(after, 0) != 0;
                t.wholeFlaggedLost += callFramesLost(after, 0) != 0;
            }
            continue;
        }
        t.lost += lost;
        const bool counted = callFramesLost(after, 0) != 0;
        if (result != 0x01)
            t.lostWithCode += lost;
        else if (counted)
            t.lostWithCounter += lost;
        else if (after.noiseBytesSkipped != before.noiseBytesSkipped)
            t.lostNoiseOnly += lost;
        else
            t.lostSilently += lost;
    }
    CloseNetPort(handle);
}

void print(const char* name, const Totals& t, double seconds) {
    std::printf(
        "%-10s rounds %llu (0x01: %llu, other: %llu), tags delivered %llu (%.0f/s), foreign %llu, "
        "duplicates %llu, lost %llu: with a result code %llu, with a counter %llu, shown only by "
        "the noise count %llu, silently %llu; whole rounds flagged by callFramesDropped %llu, by "
        "callFramesLost %llu\n",
        name, t.rounds, t.ok, t.failedCalls, t.delivered, t.delivered / seconds, t.foreign,
        t.duplicates, t.lost, t.lostWithCode, t.lostWithCounter, t.lostNoiseOnly, t.lostSilently,
        t.wholeFlaggedDropped, t.wholeFlaggedLost);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::vector<Reader> readers(static_cast<std::size_t>(o.connections));
    for (int i = 0; i < o.connections; ++i) {
        Reader& r = readers[static_cast<std::size_t>(i)];
        r.kind = i < o.noisy                  ? Kind::Noisy
                 : i < o.noisy + o.corrupting ? Kind::Corrupting
                                              : Kind::Clean;
        varnel::sim::ReaderOptions options;
        options.field.tagCount = o.tags;
        options.field.seed = static_cast<std::uint32_t>(1 + i);
        options.log = [](const std::string&) {};
        r.simulator = std::make_unique<varnel::sim::Simulator>(options);
        r.port = r.simulator->listenTcp();
        for (const std::string& epc : r.simulator->epcs()) r.field.insert(epc);
    }
    // Connections first, faults after: the handshake is not what is soaked.
    std::vector<int> handles;
    for (Reader& r : readers) {
        handles.push_back(open(r));
        if (handles.back() < 0) return 2;
        auto faults = r.simulator->faults();
        if (r.kind == Kind::Noisy && o.garbage > 0) faults->garbageBytes = o.garbage;
        if (r.kind == Kind::Noisy && o.garbage == 0) faults->noiseBytes = o.noise;
        if (r.kind == Kind::Corrupting) faults->corruptFraction = o.corruptFraction;
    }
    char noise[80];
    if (o.garbage > 0)
        std::snprintf(noise, sizeof noise, "%d bytes 0xE0 to 0xEF before each frame", o.garbage);
    else
        std::snprintf(noise, sizeof noise, "random noise, 0 to %d bytes before each frame",
                      o.noise);
    std::printf(
        "%d connections for %d s: %d readers with %s, %d corrupting (fraction %.3f), %d "
        "tags each\n",
        o.connections, o.seconds, o.noisy, noise, o.corrupting, o.corruptFraction, o.tags);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        threads.emplace_back(
            [&readers, &handles, i, until] { soak(readers[i], handles[i], until); });
    }
    for (std::thread& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Totals all, byKind[3];
    for (const Reader& r : readers) {
        all.add(r.totals);
        byKind[static_cast<int>(r.kind)].add(r.totals);
    }
    for (Kind k : {Kind::Clean, Kind::Noisy, Kind::Corrupting}) {
        print(kindName(k), byKind[static_cast<int>(k)], seconds);
    }
    print("all", all, seconds);
    const int clean = o.connections - o.noisy - o.corrupting;
    if (clean > 0) {
        std::printf("throughput: %.0f tags/s per clean connection, %.0f tags/s in all\n",
                    byKind[0].delivered / seconds / clean, all.delivered / seconds);
    }
    for (Reader& r : readers) r.simulator->stop();
    return all.foreign == 0 && all.lostSilently == 0 ? 0 : 1;
}

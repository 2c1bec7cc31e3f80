// What zones cost the gateway, in one run: the cost per read of a round's encoding into the
// reader's tag messages (the gateway's work per read) and of the same with the zone engine on
// the reads, at 255 readers x 100 tags; the ratio between them; and the heap the engine holds
// per tag with 100,000 tags present (live bytes before and after, as malloc counts them).
//   varneld_zone_bench [readers] [tags per reader] [rounds] [tags present]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "events/zone_engine.hpp"
#include "readers/tag_events.hpp"

namespace {

std::atomic<long long> liveBytes{0};

void* allocate(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (block) liveBytes += static_cast<long long>(malloc_usable_size(block));
    return block;
}
void release(void* block) {
    if (!block) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    release(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept {
    release(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace varneld;

std::string epcOf(int reader, int tag) {
    char text[32];
    std::snprintf(text, sizeof text, "E2%06X%016X", static_cast<unsigned>(reader) & 0xFFFFFF,
                  static_cast<unsigned>(tag));
    return text;
}

// Zones of 4 readers' antennas 1 and 2 each, as a site has them.
std::vector<ZoneConfig> zonesOf(int readers) {
    std::vector<ZoneConfig> zones;
    for (int r = 0; r < readers; ++r) {
        if (r % 4 == 0) {
            zones.emplace_back();
            zones.back().name = "zone" + std::to_string(r / 4);
        }
        for (int antenna : {1, 2})
            zones.back().antennas.push_back({"r" + std::to_string(r), antenna});
    }
    return zones;
}

}  // namespace

int main(int argc, char** argv) {
    const int readers = argc > 1 ? std::atoi(argv[1]) : 255;
    const int tags = argc > 2 ? std::atoi(argv[2]) : 100;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 50;
    const int present = argc > 4 ? std::atoi(argv[4]) : 100000;

    std::vector<std::string> names;
    std::vector<std::vector<TagRead>> fields(static_cast<std::size_t>(readers));
    std::vector<std::vector<TagEvent>> events(static_cast<std::size_t>(readers));
    std::vector<std::unique_ptr<TagStream>> streams;
    for (int r = 0; r < readers; ++r) {
        names.push_back("r" + std::to_string(r));
        streams.push_back(std::make_unique<TagStream>("varnel", "site", names.back(), 1));
        for (int t = 0; t < tags; ++t) {
            fields[r].push_back({.epc = epcOf(r, t), .antenna = 1 + t % 2, .rssi = 60 + t % 20});
            events[r].push_back({.kind = EventKind::Read,
                                 .epc = epcOf(r, t),
                                 .antenna = 1 + t % 2,
                                 .rssi = 60 + t % 20});
        }
    }
    const ReportOptions report;
    ZoneEngine engine(zonesOf(readers), 0);
    std::vector<ZoneEvent> zoneEvents;
    std::vector<Message> messages;
    // Alternately without and with zones, so that both see the same machine.
    double plain = 0, zoned = 0;
    std::int64_t now = 0;
    for (int pass = 0; pass < 2 * rounds; ++pass) {
        const bool withZones = pass % 2 == 1;
        now += 100'000;
        const auto start = Clock::now();
        for (int r = 0; r < readers; ++r) {
            for (TagRead& read : fields[r]) read.micros = now;
            if (withZones) engine.round(names[r], fields[r], now, zoneEvents);
            messages.clear();
            streams[r]->encode({.round = static_cast<std::uint64_t>(pass), .micros = now},
                               events[r], report, messages);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        (withZones ? zoned : plain) += seconds;
    }
    const double reads = static_cast<double>(readers) * tags * rounds;
    std::printf("%d readers x %d tags, %d rounds each way: %zu zone event(s)\n", readers, tags,
                rounds, zoneEvents.size());
    std::printf("per read: encoding %.1f ns, encoding and zones %.1f ns: ratio %.3f\n",
                plain / reads * 1e9, zoned / reads * 1e9, zoned / plain);

    // Memory: tags present in one zone each, read in two rounds and located. The reads and the
    // events' room are made first, so that only what the engine keeps is counted.
    std::vector<std::vector<TagRead>> perReader(8);
    for (int t = 0; t < present; ++t)
        perReader[static_cast<std::size_t>(t % 8)].push_back(
            {.epc = epcOf(t % 8, t), .antenna = 1, .rssi = 60, .micros = 0});
    std::vector<ZoneEvent> arrived;
    arrived.reserve(static_cast<std::size_t>(present));
    std::vector<std::string> readerNames;
    for (int r = 0; r < 8; ++r) readerNames.push_back("r" + std::to_string(r));
    const long long before = liveBytes.load();
    ZoneEngine big(zonesOf(8), 0);
    for (int r = 0; r < 8; ++r) big.round(readerNames[r], perReader[r], 0, arrived);
    for (int r = 0; r < 8; ++r) big.round(readerNames[r], perReader[r], 600'000, arrived);
    const long long held = liveBytes.load() - before;
    std::printf("%zu tag(s) present (%zu arrived): %.0f bytes of heap per tag\n", big.tagsPresent(),
                arrived.size(), static_cast<double>(held) / static_cast<double>(big.tagsPresent()));
    return 0;
}

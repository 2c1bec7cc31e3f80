// Inventory_G2 over a run of 64 KiB of frames of 12-byte EPC records, in process on the scripted
// transport and the virtual clock: collecting, delivering each record to a TagCallback and
// extracting the records into the caller's list. Counts heap allocations made during the run.
// Beside it the same run with a callback that turns every record into its pure-identity URI, and
// the identity decoder alone (decodes per second on one core).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

#include "scripted_transport.hpp"
#include "varnel.h"

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using varnel::testing::Bytes;

std::atomic<std::size_t> delivered{0};
void countReport(TagReport* report, int) {
    benchmark::DoNotOptimize(report->epcText[0]);
    delivered.fetch_add(1, std::memory_order_relaxed);
}

int hexDigit(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// What an application showing identities does with each report: the EPC's bytes from its text,
// then the URI.
void uriReport(TagReport* report, int) {
    unsigned char epc[255];
    int bytes = 0;
    for (const char* p = report->epcText; p[0] && p[1]; p += 2)
        epc[bytes++] = static_cast<unsigned char>(hexDigit(p[0]) * 16 + hexDigit(p[1]));
    char uri[128];
    if (VarnelEpcToUri(epc, bytes, uri, sizeof uri) != VARNEL_RESULT_OK) std::abort();
    benchmark::DoNotOptimize(uri[0]);
    delivered.fetch_add(1, std::memory_order_relaxed);
}

// SGTIN-96 EPCs of one GTIN, serials 6789 upwards (the records' bytes).
void putSgtin(Bytes& data, std::size_t serial) {
    const std::uint8_t head[] = {0x30, 0x74, 0x25, 0x7B, 0xF7, 0x19, 0x4E, 0x40};
    data.insert(data.end(), std::begin(head), std::end(head));
    const std::size_t value = 6789 + serial;
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<std::uint8_t>(value >> shift));
}

constexpr std::size_t recordsPerFrame = 17;  // 17 x 14 bytes: a 246-byte frame
constexpr std::size_t frames = 265;          // 65,190 bytes in all
constexpr std::size_t chunkSize = 2048;      // one TCP read

Bytes frameOf(std::uint8_t status) {
    Bytes data{0x01, static_cast<std::uint8_t>(recordsPerFrame)};
    for (std::size_t r = 0; r < recordsPerFrame; ++r) {
        data.push_back(12);
        putSgtin(data, r);
        data.push_back(0x5A);
    }
    return varnel::testing::responseFrame(0x00, 0x01, status, data);
}

std::vector<Bytes> runChunks() {
    Bytes run;
    const Bytes more = frameOf(0x03);
    for (std::size_t f = 0; f + 1 < frames; ++f) run.insert(run.end(), more.begin(), more.end());
    const Bytes last = frameOf(0x01);
    run.insert(run.end(), last.begin(), last.end());
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < run.size(); at += chunkSize) {
        chunks.emplace_back(run.begin() + at, run.begin() + std::min(at + chunkSize, run.size()));
    }
    return chunks;
}

void inventoryRuns(benchmark::State& state, TagCallback callback) {
    varnel::testing::ScopedVirtualClock clock;
    auto test = varnel::testing::installTestConnection(*clock, varnel::TcpTransport);
    InitRFIDCallBack(callback, 0, test->handle);
    const std::vector<Bytes> chunks = runChunks();
    std::vector<unsigned char> epcList(70000);
    unsigned char address = 0, antenna = 0, maskAdr[2] = {}, maskData[1] = {};
    int totalLength = 0, tagCount = 0;
    std::size_t records = 0, allocationsInRuns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const Bytes& chunk : chunks) test->script->afterNextSend(1, chunk);
        allocations = 0;
        countingAllocations = true;
        state.ResumeTiming();
        const int result =
            Inventory_G2(&address, 0x04, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                         epcList.data(), &antenna, &totalLength, &tagCount, test->handle);
        state.PauseTiming();
        countingAllocations = false;
        allocationsInRuns += allocations.load();
        if (result != 0x01 || tagCount != static_cast<int>(frames * recordsPerFrame)) {
            state.SkipWithError("inventory failed");
            break;
        }
        records += static_cast<std::size_t>(tagCount);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(records));
    state.counters["records_per_run"] = static_cast<double>(frames * recordsPerFrame);
    state.counters["allocations_per_run"] = benchmark::Counter(
        static_cast<double>(allocationsInRuns), benchmark::Counter::kAvgIterations);
}
void InventoryG2CollectDeliverExtract(benchmark::State& state) {
    inventoryRuns(state, countReport);
}
BENCHMARK(InventoryG2CollectDeliverExtract)->Unit(benchmark::kMicrosecond);

// The same run, every record turned into its pure-identity URI in the callback: the difference
// per record to the run above is what showing identities costs (target: at most 0.25 of it).
void InventoryG2WithUris(benchmark::State& state) {
    inventoryRuns(state, uriReport);
}
BENCHMARK(InventoryG2WithUris)->Unit(benchmark::kMicrosecond);

// The decoder alone, on one core.
void EpcToUriSgtin96(benchmark::State& state) {
    Bytes epcs;
    for (std::size_t i = 0; i < 256; ++i) putSgtin(epcs, i * 7919);
    char uri[128];
    std::size_t at = 0;
    for (auto _ : state) {
        if (VarnelEpcToUri(epcs.data() + at, 12, uri, sizeof uri) != VARNEL_RESULT_OK) std::abort();
        benchmark::DoNotOptimize(uri[0]);
        at = (at + 12) % epcs.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EpcToUriSgtin96);

}  // namespace

BENCHMARK_MAIN();

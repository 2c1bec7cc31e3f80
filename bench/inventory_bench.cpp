// Inventory_G2 over a run of 64 KiB of frames of 12-byte EPC records, in process on the scripted
// transport and the virtual clock: collecting, delivering each record to a TagCallback and
// extracting the records into the caller's list. Counts heap allocations made during the run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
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

constexpr std::size_t recordsPerFrame = 17;  // 17 x 14 bytes: a 246-byte frame
constexpr std::size_t frames = 265;          // 65,190 bytes in all
constexpr std::size_t chunkSize = 2048;      // one TCP read

Bytes frameOf(std::uint8_t status) {
    Bytes data{0x01, static_cast<std::uint8_t>(recordsPerFrame)};
    for (std::size_t r = 0; r < recordsPerFrame; ++r) {
        data.push_back(12);
        for (std::uint8_t i = 0; i < 12; ++i)
            data.push_back(static_cast<std::uint8_t>(0xE2 + r + i));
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

void InventoryG2CollectDeliverExtract(benchmark::State& state) {
    varnel::testing::ScopedVirtualClock clock;
    auto test = varnel::testing::installTestConnection(*clock, varnel::TcpTransport);
    InitRFIDCallBack(countReport, 0, test->handle);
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
BENCHMARK(InventoryG2CollectDeliverExtract)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

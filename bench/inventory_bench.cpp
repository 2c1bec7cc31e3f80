// Inventory_G2 over a run of 64 KiB of frames of 12-byte EPC records, in process on the scripted
// transport and the virtual clock: collecting, delivering each record to a TagCallback and
// extracting the records into the caller's list. Counts heap allocations made during the run.
// Beside it the same run with a callback that turns every record into its pure-identity URI
// (decoding every record, and through the tools' cache of identities), the three alternately
// in one benchmark so that they see the same load, and the identity decoder alone (decodes per
// second on one core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "epc_cache.hpp"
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

constexpr std::array<std::uint8_t, 256> hexValues = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 10; ++c)
        table[static_cast<std::size_t>('0' + c)] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c)
        table[static_cast<std::size_t>('A' + c)] = static_cast<std::uint8_t>(10 + c);
    return table;
}();

// The EPC's bytes from the report's text (uppercase hex, as the library writes it).
int epcBytes(const char* text, unsigned char (&epc)[255]) {
    int bytes = 0;
    for (const char* p = text; p[0] && p[1]; p += 2)
        epc[bytes++] = static_cast<unsigned char>(hexValues[static_cast<unsigned char>(p[0])] << 4 |
                                                  hexValues[static_cast<unsigned char>(p[1])]);
    return bytes;
}

// What an application showing identities does with each report: the EPC's bytes from its text,
// then the URI.
void uriReport(TagReport* report, int) {
    unsigned char epc[255];
    const int bytes = epcBytes(report->epcText, epc);
    char uri[128];
    if (VarnelEpcToUri(epc, bytes, uri, sizeof uri) != VARNEL_RESULT_OK) std::abort();
    benchmark::DoNotOptimize(uri[0]);
    delivered.fetch_add(1, std::memory_order_relaxed);
}

// The text's length, two digits at a time. Byte loads: the library has just written the text,
// and a wider load (strlen's) across several of its stores waits for them to reach the cache.
std::size_t hexLength(const char* text) {
    std::size_t n = 0;
    while (text[n]) n += 2;
    return n;
}

// The same through the cache the CLI and varneld keep, keyed by the report's text: a tag read
// again costs a lookup.
struct CachedUri {
    int result = 0;
    char uri[128] = {};
};
varnel::tools::EpcCache<CachedUri, 256> uriCache;

void cachedUriReport(TagReport* report, int) {
    const CachedUri& cached = uriCache.find(
        {report->epcText, hexLength(report->epcText)}, [](std::string_view text, CachedUri& value) {
            unsigned char epc[255];
            const int bytes = epcBytes(text.data(), epc);
            value.result = VarnelEpcToUri(epc, bytes, value.uri, sizeof value.uri);
        });
    if (cached.result != VARNEL_RESULT_OK) std::abort();
    benchmark::DoNotOptimize(cached.uri[0]);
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

// One connection on the scripted transport and the virtual clock, and the run it is offered.
class Pipeline {
  public:
    Pipeline()
        : test_(varnel::testing::installTestConnection(*clock_, varnel::TcpTransport)),
          chunks_(runChunks()),
          epcList_(70000) {}

    struct Run {
        bool ok;
        double seconds;
        std::size_t allocations;
    };
    // One Inventory_G2 over the whole run, each record delivered to callback.
    Run run(TagCallback callback) {
        InitRFIDCallBack(callback, 0, test_->handle);
        for (const Bytes& chunk : chunks_) test_->script->afterNextSend(1, chunk);
        unsigned char address = 0, antenna = 0, maskAdr[2] = {}, maskData[1] = {};
        int totalLength = 0, tagCount = 0;
        allocations = 0;
        countingAllocations = true;
        const auto start = std::chrono::steady_clock::now();
        const int result =
            Inventory_G2(&address, 0x04, 0, 0, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0,
                         epcList_.data(), &antenna, &totalLength, &tagCount, test_->handle);
        const auto end = std::chrono::steady_clock::now();
        countingAllocations = false;
        return {result == 0x01 && tagCount == static_cast<int>(records),
                std::chrono::duration<double>(end - start).count(), allocations.load()};
    }
    static constexpr std::size_t records = frames * recordsPerFrame;

  private:
    varnel::testing::ScopedVirtualClock clock_;
    std::unique_ptr<varnel::testing::TestConnection> test_;
    std::vector<Bytes> chunks_;
    std::vector<unsigned char> epcList_;
};

void inventoryRuns(benchmark::State& state, TagCallback callback) {
    Pipeline pipeline;
    std::size_t runs = 0, allocationsInRuns = 0;
    for (auto _ : state) {
        const Pipeline::Run run = pipeline.run(callback);
        if (!run.ok) {
            state.SkipWithError("inventory failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        allocationsInRuns += run.allocations;
        ++runs;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(runs * Pipeline::records));
    state.counters["records_per_run"] = static_cast<double>(Pipeline::records);
    state.counters["allocations_per_run"] = benchmark::Counter(
        static_cast<double>(allocationsInRuns), benchmark::Counter::kAvgIterations);
}
void InventoryG2CollectDeliverExtract(benchmark::State& state) {
    inventoryRuns(state, countReport);
}
BENCHMARK(InventoryG2CollectDeliverExtract)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same run, every record turned into its pure-identity URI in the callback.
void InventoryG2WithUris(benchmark::State& state) {
    inventoryRuns(state, uriReport);
}
BENCHMARK(InventoryG2WithUris)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same through the cache.
void InventoryG2WithCachedUris(benchmark::State& state) {
    inventoryRuns(state, cachedUriReport);
}
BENCHMARK(InventoryG2WithCachedUris)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What showing identities costs against the pipeline's own time per record (goal: at most
// 0.25): the plain run, the run decoding every record and the run through the cache,
// alternately, so that the three see the same load of a shared machine. uri_vs_pipeline and
// cached_vs_pipeline are medians of the added time over the plain run's time of one iteration;
// also the pipeline's and the added nanoseconds per record (medians), and each run's
// allocations.
void IdentityCostAgainstPipeline(benchmark::State& state) {
    Pipeline pipeline;
    std::vector<double> plain, decoded, cached;
    std::size_t allocationsInRuns[3] = {};
    for (auto _ : state) {
        const Pipeline::Run runs[] = {pipeline.run(countReport), pipeline.run(uriReport),
                                      pipeline.run(cachedUriReport)};
        if (!runs[0].ok || !runs[1].ok || !runs[2].ok) {
            state.SkipWithError("inventory failed");
            return;
        }
        state.SetIterationTime(runs[0].seconds + runs[1].seconds + runs[2].seconds);
        for (int i = 0; i < 3; ++i) allocationsInRuns[i] += runs[i].allocations;
        plain.push_back(runs[0].seconds);
        decoded.push_back(runs[1].seconds);
        cached.push_back(runs[2].seconds);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::vector<double> decodedRatio, cachedRatio;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        decodedRatio.push_back((decoded[i] - plain[i]) / plain[i]);
        cachedRatio.push_back((cached[i] - plain[i]) / plain[i]);
    }
    const double perRecord = 1e9 / static_cast<double>(Pipeline::records);
    const double plainNs = median(plain) * perRecord;
    state.counters["pipeline_ns_per_record"] = plainNs;
    state.counters["uri_vs_pipeline"] = median(decodedRatio);
    state.counters["uri_added_ns_per_record"] = median(decodedRatio) * plainNs;
    state.counters["cached_vs_pipeline"] = median(cachedRatio);
    state.counters["cached_added_ns_per_record"] = median(cachedRatio) * plainNs;
    const char* const allocationNames[] = {"allocations_per_run", "uri_allocations_per_run",
                                           "cached_allocations_per_run"};
    for (int i = 0; i < 3; ++i)
        state.counters[allocationNames[i]] = benchmark::Counter(
            static_cast<double>(allocationsInRuns[i]), benchmark::Counter::kAvgIterations);
}
BENCHMARK(IdentityCostAgainstPipeline)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The decoder alone, on one core: decodes per second, and the allocations it made (none).
void EpcToUriSgtin96(benchmark::State& state) {
    Bytes epcs;
    for (std::size_t i = 0; i < 256; ++i) putSgtin(epcs, i * 7919);
    char uri[128];
    std::size_t at = 0;
    allocations = 0;
    countingAllocations = true;
    for (auto _ : state) {
        if (VarnelEpcToUri(epcs.data() + at, 12, uri, sizeof uri) != VARNEL_RESULT_OK) std::abort();
        benchmark::DoNotOptimize(uri[0]);
        at = (at + 12) % epcs.size();
    }
    countingAllocations = false;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocations"] = static_cast<double>(allocations.load());
}
BENCHMARK(EpcToUriSgtin96);

}  // namespace

BENCHMARK_MAIN();

// What an idle connection costs in resident memory: 255 connections opened (handshake
// included) through the open export on scripted TCP transports, the process's resident set
// before and after. resident_KiB_per_connection is the figure; the library's bound is 32 KiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "scripted_transport.hpp"
#include "varnel.h"

namespace {

// The resident set from /proc/self/smaps_rollup (exact, unlike statm's per-thread batches).
std::size_t residentBytes() {
    std::FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
    std::size_t kib = 0;
    if (rollup) {
        char line[256];
        while (std::fgets(line, sizeof line, rollup)) {
            if (std::sscanf(line, "Rss: %zu kB", &kib) == 1) break;
        }
        std::fclose(rollup);
    }
    return kib * 1024;
}

void IdleConnectionsResident(benchmark::State& state) {
    varnel::testing::ScopedVirtualClock clock;
    for (auto _ : state) {
        varnel::testing::ScriptedFactory factory(*clock);
        std::vector<std::shared_ptr<varnel::testing::Script>> scripts;
        for (int i = 0; i < 255; ++i) {
            scripts.push_back(factory.nextTcp());
            varnel::testing::answerHandshake(*scripts.back());
        }
        std::vector<int> handles;
        handles.reserve(255);
        const std::size_t before = residentBytes();
        for (int i = 0; i < 255; ++i) {
            unsigned char address = 0xFF;
            int handle = -1;
            // One peer each: a second open to the same peer would replace the first.
            const std::string peer =
                "10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
            if (OpenNetPort(6000, peer.c_str(), &address, &handle) != VARNEL_RESULT_OK) {
                state.SkipWithError("open failed");
                break;
            }
            handles.push_back(handle);
        }
        const std::size_t after = residentBytes();
        state.counters["resident_KiB_per_connection"] =
            static_cast<double>(after - before) / 1024.0 / static_cast<double>(handles.size());
        for (int handle : handles) CloseNetPort(handle);
    }
}
BENCHMARK(IdleConnectionsResident)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

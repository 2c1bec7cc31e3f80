// CRC-16 of one 246-byte inventory frame: the library's slicing CRC beside a byte-at-a-time
// table CRC (the form it replaced), in the same run. vs_bytewise is the speed ratio.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/crc16.hpp"

namespace {

constexpr std::array<std::uint16_t, 256> byteTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        std::uint16_t reg = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) ? static_cast<std::uint16_t>((reg >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(reg >> 1);
        table[value] = reg;
    }
    return table;
}();

std::uint16_t bytewise(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0xFFFF;
    for (std::uint8_t byte : bytes)
        reg = static_cast<std::uint16_t>((reg >> 8) ^ byteTable[(reg ^ byte) & 0xFF]);
    return reg;
}

std::vector<std::uint8_t> frame() {
    std::vector<std::uint8_t> bytes(246);
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Both alternately, a block of frames each per iteration, so both see the same load.
void Crc16SlicingVsBytewise(benchmark::State& state) {
    std::vector<std::uint8_t> bytes = frame();
    double slicing = 0, byteAtATime = 0;
    constexpr int block = 2000;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < block; ++i) {
            bytes[0] = static_cast<std::uint8_t>(i);
            benchmark::DoNotOptimize(varnel::crc16(bytes));
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < block; ++i) {
            bytes[0] = static_cast<std::uint8_t>(i);
            benchmark::DoNotOptimize(bytewise(bytes));
        }
        const auto t2 = std::chrono::steady_clock::now();
        slicing += std::chrono::duration<double>(t1 - t0).count();
        byteAtATime += std::chrono::duration<double>(t2 - t1).count();
    }
    const double bytesDone =
        static_cast<double>(state.iterations()) * block * static_cast<double>(bytes.size());
    state.counters["slicing_GB_per_s"] = bytesDone / slicing / 1e9;
    state.counters["bytewise_GB_per_s"] = bytesDone / byteAtATime / 1e9;
    state.counters["vs_bytewise"] = byteAtATime / slicing;
}
BENCHMARK(Crc16SlicingVsBytewise)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// A '+' EPC's decode against an SGTIN-96's, in one run (goal: within 3x): VarnelDecodeEpc (every
// field and text) and VarnelEpcToUri (the Digital Link of the SGTIN+, the pure-identity URI of
// the SGTIN-96, written straight from the bits), on the same GTINs and serials. The two of each
// pair alternate in rounds so that both see the same load of a shared machine; the ratios are
// medians over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "varnel.h"

namespace {

constexpr int kinds = 256;

struct Epcs {
    std::vector<unsigned char> bytes;
    int size = 0;  // bytes of each
    const unsigned char* at(int i) const { return bytes.data() + i * size; }
};

// The same trade items both ways: GTIN 80614141123458 (and its neighbours), serials 1000 on.
Epcs sgtin96() {
    Epcs e;
    e.size = 12;
    for (int i = 0; i < kinds; ++i) {
        unsigned char epc[64];
        int bytes = 0;
        const std::string uri = "urn:epc:tag:sgtin-96:3.0614141.812345." + std::to_string(1000 + i);
        if (VarnelEpcFromTagUri(uri.c_str(), epc, sizeof epc, &bytes) != VARNEL_RESULT_OK)
            std::abort();
        e.bytes.insert(e.bytes.end(), epc, epc + bytes);
    }
    return e;
}

Epcs sgtinPlus(const char* extra) {
    Epcs e;
    for (int i = 0; i < kinds; ++i) {
        unsigned char epc[64];
        int bytes = 0;
        const std::string text = "(01)80614141123458(21)" + std::to_string(1000 + i) + extra;
        if (VarnelEpcFromDigitalLink(text.c_str(), VARNEL_EPC_SGTIN_PLUS, 3, epc, sizeof epc,
                                     &bytes) != VARNEL_RESULT_OK)
            std::abort();
        if (e.size == 0) e.size = bytes;
        if (bytes != e.size) std::abort();
        e.bytes.insert(e.bytes.end(), epc, epc + bytes);
    }
    return e;
}

template <typename Decode>
double nanosecondsEach(const Epcs& epcs, int count, Decode decode) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < count; ++n)
        if (decode(epcs.at(n % kinds), epcs.size) != VARNEL_RESULT_OK) std::abort();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

int decodeEpc(const unsigned char* epc, int bytes) {
    VarnelEpcIdentity id;
    id.size = sizeof id;
    const int result = VarnelDecodeEpc(epc, bytes, &id);
    benchmark::DoNotOptimize(id.digitalLink[0]);
    return result;
}

int epcToUri(const unsigned char* epc, int bytes) {
    char uri[256];
    const int result = VarnelEpcToUri(epc, bytes, uri, sizeof uri);
    benchmark::DoNotOptimize(uri[0]);
    return result;
}

// state.range(0): 0 the SGTIN+ alone, 1 with (10) and (17) appended after it.
void PlusAgainstSgtin96(benchmark::State& state) {
    const Epcs plain = sgtin96();
    const Epcs plus = sgtinPlus(state.range(0) ? "(10)LOT42(17)270630" : "");
    constexpr int perRound = 20000;
    std::vector<double> decodeRatio, uriRatio, decodePlain, decodePlus, uriPlain, uriPlus;
    for (auto _ : state) {
        decodePlain.push_back(nanosecondsEach(plain, perRound, decodeEpc));
        decodePlus.push_back(nanosecondsEach(plus, perRound, decodeEpc));
        uriPlain.push_back(nanosecondsEach(plain, perRound, epcToUri));
        uriPlus.push_back(nanosecondsEach(plus, perRound, epcToUri));
        decodeRatio.push_back(decodePlus.back() / decodePlain.back());
        uriRatio.push_back(uriPlus.back() / uriPlain.back());
    }
    state.counters["decode_plus_vs_sgtin96"] = median(decodeRatio);
    state.counters["decode_sgtin96_ns"] = median(decodePlain);
    state.counters["decode_plus_ns"] = median(decodePlus);
    state.counters["uri_plus_vs_sgtin96"] = median(uriRatio);
    state.counters["uri_sgtin96_ns"] = median(uriPlain);
    state.counters["uri_plus_ns"] = median(uriPlus);
    state.counters["plus_bytes"] = plus.size;
}
BENCHMARK(PlusAgainstSgtin96)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

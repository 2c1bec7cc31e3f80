// The cost of encoding one tag event: rounds of reads encoded into messages with and without
// the GS1 identity fields, for EPCs that decode (SGTIN-96, SGTIN-198) and EPCs that do not
// (random bytes, as most test fields hold), in one run. Prints ns per event and the ratios
// against the encoding without identities of the same EPCs, and the library's decode alone;
// then the same messages (without identities) built and written by nlohmann-json, against
// which the gateway's own writer must pay for itself.
//   varneld_encoding_bench [events per round] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time_text.hpp"
#include "readers/tag_events.hpp"
#include "varnel.h"

namespace {

using Clock = std::chrono::steady_clock;
using varneld::EventKind;
using varneld::IdentityFields;

std::string hexOf(const std::string& tagUri) {
    unsigned char epc[64];
    int bytes = 0;
    if (VarnelEpcFromTagUri(tagUri.c_str(), epc, sizeof epc, &bytes) != VARNEL_RESULT_OK) {
        std::printf("cannot encode %s\n", tagUri.c_str());
        std::exit(1);
    }
    std::string hex;
    constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < bytes; ++i) {
        hex += digits[epc[i] >> 4];
        hex += digits[epc[i] & 0xF];
    }
    return hex;
}

std::vector<varneld::TagEvent> round(int count, int kind) {
    std::vector<varneld::TagEvent> events;
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < count; ++i) {
        std::string hex;
        if (kind == 0) {
            for (int b = 0; b < 24; ++b) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                hex += "0123456789ABCDEF"[b == 0 ? 14 : state % 16];  // header 0xE?: not GS1
            }
        } else if (kind == 1) {
            hex = hexOf("urn:epc:tag:sgtin-96:3.0614141.812345." + std::to_string(100000 + i));
        } else {
            hex = hexOf("urn:epc:tag:sgtin-198:3.0614141.812345.A%22" + std::to_string(i) + "xyz");
        }
        events.push_back({.kind = EventKind::Read,
                          .epc = hex,
                          .antenna = 1 + i % 4,
                          .rssi = 100 + i % 50,
                          .micros = 1'700'000'000'000'000 + i,
                          .lastSeen = 1'700'000'000'000'000 + i});
    }
    return events;
}

double nanosPerEvent(const std::vector<varneld::TagEvent>& events, int rounds,
                     IdentityFields identities) {
    varneld::TagStream stream("varnel", "bench", "r0", 1, identities);
    std::vector<varneld::Message> messages;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        messages.clear();
        stream.encode({.round = static_cast<std::uint64_t>(r), .micros = 1'700'000'001'000'000},
                      events, varneld::ReportOptions{}, messages);
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return nanos / (static_cast<double>(events.size()) * rounds);
}

// The same message of each round, built as a document and written by nlohmann-json.
double nanosPerEventByLibrary(const std::vector<varneld::TagEvent>& events, int rounds) {
    std::string written;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& event : events) {
            list.push_back({{"event", "read"},
                            {"epc", event.epc.view()},
                            {"antenna", event.antenna},
                            {"rssi", event.rssi},
                            {"time", varneld::rfc3339(event.micros)}});
        }
        const nlohmann::json message = {{"specversion", "1.0"},
                                        {"id", "bench/r0/1-" + std::to_string(r)},
                                        {"source", "varnel/bench/r0"},
                                        {"type", "varnel.tag-events"},
                                        {"datacontenttype", "application/json"},
                                        {"time", varneld::rfc3339(1'700'000'001'000'000)},
                                        {"data",
                                         {{"gateway", "bench"},
                                          {"reader", "r0"},
                                          {"epoch", 1},
                                          {"sequence", r},
                                          {"round", r},
                                          {"events", std::move(list)}}}};
        written = message.dump();
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (written.empty()) std::printf("?");
    return nanos / (static_cast<double>(events.size()) * rounds);
}

// The library's decode alone, from the bytes, for the same EPCs.
double nanosPerDecode(const std::vector<varneld::TagEvent>& events, int rounds) {
    std::vector<std::vector<unsigned char>> epcs;
    for (const auto& event : events) {
        const std::string_view hex = event.epc.view();
        std::vector<unsigned char> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(
                static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        epcs.push_back(std::move(bytes));
    }
    VarnelEpcIdentity id;
    int decoded = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& epc : epcs) {
            id.size = sizeof id;
            decoded += VarnelDecodeEpc(epc.data(), static_cast<int>(epc.size()), &id) == 0;
        }
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (decoded < 0) std::printf("?");
    return nanos / (static_cast<double>(epcs.size()) * rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    const char* names[] = {"random (not GS1)", "SGTIN-96", "SGTIN-198"};
    std::printf("%-18s %12s %12s %8s %14s\n", "EPCs", "without ns", "with ns", "ratio",
                "decode ns");
    for (int kind = 0; kind < 3; ++kind) {
        const auto events = round(count, kind);
        nanosPerEvent(events, rounds / 10 + 1, IdentityFields::Decoded);  // warm up
        // Alternated, the better of three each, so that a busy machine tilts neither side.
        double without = 1e18, with = 1e18;
        for (int repeat = 0; repeat < 3; ++repeat) {
            without = std::min(without, nanosPerEvent(events, rounds, IdentityFields::Off));
            with = std::min(with, nanosPerEvent(events, rounds, IdentityFields::Decoded));
        }
        const double decode = nanosPerDecode(events, rounds);
        std::printf("%-18s %12.1f %12.1f %8.2f %14.1f\n", names[kind], without, with,
                    with / without, decode);
    }
    // The gateway's writer against nlohmann-json, the same messages without identities.
    const auto events = round(count, 0);
    double own = 1e18, library = 1e18;
    for (int repeat = 0; repeat < 3; ++repeat) {
        own = std::min(own, nanosPerEvent(events, rounds / 4 + 1, IdentityFields::Off));
        library = std::min(library, nanosPerEventByLibrary(events, rounds / 4 + 1));
    }
    std::printf("writer: own %.1f ns per event, nlohmann-json %.1f ns per event (%.2fx)\n", own,
                library, library / own);
    return 0;
}

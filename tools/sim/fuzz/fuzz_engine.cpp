// Random bytes through the frame cutter and every command handler. The input is split into
// host writes at 0x00 0x00 marks so that frames can also arrive in pieces; every write is
// followed now and then by the inter-byte time-out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "varnel_sim/simulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::uint64_t clock = 0;
    varnel::sim::ReaderOptions options;
    options.field.tagCount = 8;
    options.now = [] { return clock += 7; };
    options.log = [](const std::string&) {};
    options.verbose = size % 2 == 0;  // the log line builder gets random input too
    varnel::sim::Engine engine(options);
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (i >= start && data[i] == 0x00 && data[i + 1] == 0x00) {
            engine.feedPlanned(std::span(data + start, i - start));
            if (i % 3 == 0) engine.idle();
            engine.stream();
            start = i + 2;
        }
    }
    if (start < size) engine.feedPlanned(std::span(data + start, size - start));
    return 0;
}

// An engine with a fixed clock and no log, and a one-call exchange on it.
#pragma once

#include <gtest/gtest.h>

#include "varnel_sim/simulator.hpp"
#include "wire.hpp"

namespace simtest {

inline varnel::sim::ReaderOptions quietOptions(int tags = 20) {
    varnel::sim::ReaderOptions options;
    options.field.tagCount = tags;
    options.now = [] { return std::uint64_t{1000}; };
    options.log = [](const std::string&) {};
    return options;
}

struct Reader {
    explicit Reader(varnel::sim::ReaderOptions options = quietOptions())
        : engine(std::move(options)) {}
    std::vector<wire::Frame> ask(std::uint8_t cmd, const wire::Bytes& data = {}) {
        return wire::split(engine.feed(wire::command(cmd, data)));
    }
    // The single answer of a single-response command.
    wire::Frame one(std::uint8_t cmd, const wire::Bytes& data = {}) {
        const auto frames = ask(cmd, data);
        EXPECT_EQ(frames.size(), 1u) << "command " << std::hex << int(cmd);
        return frames.empty() ? wire::Frame{} : frames[0];
    }
    varnel::sim::Engine engine;
};

}  // namespace simtest

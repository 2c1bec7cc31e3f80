// Every fault knob, observed in what the reader puts on the wire.
#include "fixture.hpp"

namespace {

using varnel::sim::Delivery;
using wire::Bytes;

std::vector<Delivery> plan(varnel::sim::FaultOptions faults, const Bytes& request, int tags = 1) {
    auto options = simtest::quietOptions(tags);
    options.faults = std::move(faults);
    varnel::sim::Engine engine(options);
    return engine.feedPlanned(request);
}

Bytes flatten(const std::vector<Delivery>& deliveries) {
    Bytes out;
    for (const auto& d : deliveries)
        for (const auto& p : d.pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

const Bytes information = wire::command(0x21);

TEST(Faults, ChunksOfGivenSizesWithDelays) {
    varnel::sim::FaultOptions f;
    f.chunkSizes = {3, 5};
    f.chunkDelayMs = 20;
    const auto d = plan(f, information);
    ASSERT_EQ(d.size(), 1u);
    std::vector<std::size_t> sizes;
    for (const auto& piece : d[0].pieces) sizes.push_back(piece.bytes.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 5, 3, 5, 2}));
    EXPECT_EQ(d[0].pieces[0].delayMs, 0);
    EXPECT_EQ(d[0].pieces[1].delayMs, 20);
    EXPECT_EQ(wire::split(flatten(d)).size(), 1u) << "the chunks still make the frame";
}

TEST(Faults, CorruptTheNthFrameOnce) {
    varnel::sim::FaultOptions f;
    f.corruptNth = 2;
    auto options = simtest::quietOptions(1);
    options.faults = f;
    varnel::sim::Engine engine(options);
    EXPECT_EQ(wire::split(engine.feed(information)).size(), 1u);
    std::size_t bad = 0;
    EXPECT_EQ(wire::split(engine.feed(information), &bad).size(), 0u);
    EXPECT_EQ(bad, 18u);
    EXPECT_EQ(wire::split(engine.feed(information)).size(), 1u);
}

TEST(Faults, CorruptAFractionOfFrames) {
    varnel::sim::FaultOptions f;
    f.corruptFraction = 0.5;
    auto options = simtest::quietOptions(1);
    options.faults = f;
    varnel::sim::Engine engine(options);
    int good = 0;
    for (int i = 0; i < 200; ++i)
        good += static_cast<int>(wire::split(engine.feed(information)).size());
    EXPECT_GT(good, 60);
    EXPECT_LT(good, 140);
}

TEST(Faults, GarbageBeforeEveryFrame) {
    varnel::sim::FaultOptions f;
    f.garbageBytes = 4;
    const Bytes bytes = flatten(plan(f, wire::command(0x01, {0x04, 0x00}), 40));
    std::size_t bad = 0;
    const auto frames = wire::split(bytes, &bad);
    EXPECT_GT(frames.size(), 1u);
    EXPECT_EQ(bad, 4 * frames.size());
    EXPECT_EQ(wire::plainEpcs(frames).size(), 40u);
}

TEST(Faults, StallDelaysTheAnswer) {
    varnel::sim::FaultOptions f;
    f.stallMs = 750;
    const auto d = plan(f, information);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].pieces.at(0).delayMs, 750);
}

TEST(Faults, WrongAddressAndWrongEchoKeepAGoodCrc) {
    varnel::sim::FaultOptions f;
    f.wrongAddress = 0x42;
    f.wrongEcho = true;
    const auto frames = wire::split(flatten(plan(f, information)));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].adr, 0x42);
    EXPECT_EQ(frames[0].cmd, 0x21 ^ 0x80);
}

TEST(Faults, LateAnswerRepeatsTheEarlierAnswerFirst) {
    varnel::sim::FaultOptions f;
    f.lateAnswer = true;
    auto options = simtest::quietOptions(1);
    options.faults = f;
    varnel::sim::Engine engine(options);
    engine.feed(information);
    const auto frames = wire::split(engine.feed(wire::command(0x2A)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].cmd, 0x21) << "the late answer of the command before";
    EXPECT_EQ(frames[1].cmd, 0x2A);
}

TEST(Faults, CloseMidAnswerSendsHalfThenCloses) {
    varnel::sim::FaultOptions f;
    f.closeMidAnswer = true;
    const auto d = plan(f, information);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].closeAfter);
    EXPECT_EQ(flatten(d).size(), 9u);
}

}  // namespace

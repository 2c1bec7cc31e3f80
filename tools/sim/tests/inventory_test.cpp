// Inventory runs: records packed into frames, decoded back by the test's own splitter into the
// same tag set; masks, statistics, the sweep, buffers and the list search.
#include <algorithm>
#include <set>

#include "core.hpp"
#include "fixture.hpp"

namespace {

using wire::Bytes;

std::set<std::string> asSet(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

TEST(Inventory, TwoHundredTagsComeBackInFramesOfMoreThenFinal) {
    simtest::Reader reader(simtest::quietOptions(200));
    const auto frames = reader.ask(0x01, {0x04, 0x00});
    ASSERT_GT(frames.size(), 5u) << "200 records do not fit one frame";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].cmd, 0x01);
        EXPECT_EQ(frames[i].adr, 0x00);
        EXPECT_EQ(frames[i].status, i + 1 == frames.size() ? 0x01 : 0x03);
        EXPECT_LE(frames[i].data.size(), 250u);
        EXPECT_NE(frames[i].data.at(0), 0) << "an antenna bit per frame";
    }
    const auto epcs = wire::plainEpcs(frames);
    EXPECT_EQ(epcs.size(), 200u);
    EXPECT_EQ(asSet(epcs).size(), 200u) << "distinct EPCs";
    std::vector<std::string> expected;
    for (const auto& tag : reader.engine.core().field.tags())
        if (tag.kind == varnel::sim::TagKind::Gen2) expected.push_back(wire::hex(tag.epc()));
    EXPECT_EQ(asSet(epcs), asSet(expected));
}

TEST(Inventory, ReadRateBelowOneFindsEveryTagWithinAFewRounds) {
    auto options = simtest::quietOptions(200);
    options.field.readRate = 0.7;
    simtest::Reader reader(options);
    std::set<std::string> seen;
    int rounds = 0;
    while (seen.size() < 200 && rounds < 10) {
        const auto epcs = wire::plainEpcs(reader.ask(0x01, {0x04, 0x00}));
        EXPECT_LT(epcs.size(), 200u);
        seen.insert(epcs.begin(), epcs.end());
        ++rounds;
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_LE(rounds, 8);
}

TEST(Inventory, SameSeedSameAnswer) {
    auto options = simtest::quietOptions(50);
    options.field.readRate = 0.5;
    simtest::Reader a(options), b(options);
    EXPECT_EQ(a.engine.feed(wire::command(0x01, {0x04, 0x00})),
              b.engine.feed(wire::command(0x01, {0x04, 0x00})));
}

TEST(Inventory, EmptyFieldAnswersNoTag) {
    simtest::Reader reader(simtest::quietOptions(0));
    const auto frames = reader.ask(0x01, {0x04, 0x00});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].status, 0xFB);
}

TEST(Inventory, MaskSelectsByTagMemory) {
    simtest::Reader reader(simtest::quietOptions(30));
    const Bytes epc = reader.engine.core().field.tags().at(7).epc();
    // Mask over the whole EPC (EPC bank from bit 0x20), then the TID window and a trailer.
    const Bytes data =
        wire::cat({{0x04, 0x00, 0x01, 0x00, 0x20, static_cast<std::uint8_t>(epc.size() * 8)},
                   epc,
                   {0x00, 0x02},
                   {0x00, 0x00, 0x0A}});
    const auto epcs = wire::plainEpcs(reader.ask(0x01, data));
    ASSERT_EQ(epcs.size(), 1u);
    const Bytes tid = reader.engine.core().field.tags().at(7).banks[2];
    EXPECT_EQ(epcs[0], wire::hex(epc) + wire::hex(std::span(tid).first(4)))
        << "EPC then the TID window";
}

TEST(Inventory, TrailerAntennaLimitsTheRound) {
    simtest::Reader reader(simtest::quietOptions(40));
    const auto frames = reader.ask(0x01, {0x04, 0x00, 0x00, 0x81, 0x0A});  // antenna 2
    std::size_t expected = 0;
    for (const auto& tag : reader.engine.core().field.tags())
        expected += tag.kind == varnel::sim::TagKind::Gen2 && tag.antenna == 2;
    EXPECT_EQ(wire::plainEpcs(frames).size(), expected);
    for (const auto& frame : frames) {
        if (frame.status != 0xFB) {
            EXPECT_EQ(frame.data.at(0), 0x02);
        }
    }
}

TEST(Inventory, StatisticsFrameComesBeforeTheFinalFrame) {
    simtest::Reader reader(simtest::quietOptions(10));
    const auto frames = reader.ask(0x01, {0x44, 0x00});
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[frames.size() - 2].status, 0x26);
    EXPECT_EQ(frames[frames.size() - 2].data.size(), 7u) << "antenna byte and six statistics bytes";
    EXPECT_EQ(frames.back().status, 0x01);
    EXPECT_EQ(wire::plainEpcs(frames).size(), 10u);
}

TEST(Inventory, MixedRecordsCarryMemory) {
    simtest::Reader reader(simtest::quietOptions(3));
    // qValue, session, memBank 2 (TID), wordPtr 0, 2 words, password
    const auto frames = reader.ask(0x19, {0x04, 0x00, 0x02, 0x00, 0x00, 0x02, 0, 0, 0, 0});
    ASSERT_FALSE(frames.empty());
    const Bytes& d = frames[0].data;
    ASSERT_GT(d.size(), 3u);
    EXPECT_EQ(d[2], 0x00) << "record flags: read succeeded";
    const std::size_t n = d[3] & 0x3F;
    EXPECT_EQ(n, 12u + 4u);
    EXPECT_EQ(wire::hex(std::span(d).subspan(4 + 12, 4)), "E2801105");
}

TEST(Inventory, ExtMixedRecordsCarrySeveralReads) {
    simtest::Reader reader(simtest::quietOptions(1));
    // two read descriptors: TID words 0-1, user word 0
    const auto frames = reader.ask(
        0x20, {0x04, 0x00, 0x02, 0x02, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x01, 0, 0, 0, 0});
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& d = frames[0].data;
    EXPECT_EQ(d.at(3), 12u + 4u + 2u) << "extLength: EPC, TID and user bytes";
    EXPECT_EQ(reader.one(0x20, {0x04, 0x00, 0x00, 0, 0, 0, 0}).status, 0xFF) << "readCount 0";
}

TEST(Inventory, EpcPatternInventory) {
    simtest::Reader reader(simtest::quietOptions(20));
    const Bytes epc = reader.engine.core().field.tags().at(3).epc();
    const std::uint8_t bits = static_cast<std::uint8_t>(epc.size() * 8);
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x1A, wire::cat({{0x04, 0x00, bits, 0x00, 0x20}, epc}))),
              std::vector<std::string>{wire::hex(epc)});
}

TEST(Inventory, SelectFiltersLaterRounds) {
    simtest::Reader reader(simtest::quietOptions(20));
    const Bytes epc = reader.engine.core().field.tags().at(5).epc();
    // SelectCMD: param, target, action 0, EPC bank, bit 0x20, whole EPC, truncate
    EXPECT_EQ(reader
                  .one(0x98, wire::cat({{0x00, 0x00, 0x00, 0x01, 0x00, 0x20,
                                         static_cast<std::uint8_t>(epc.size() * 8)},
                                        epc,
                                        {0x00}}))
                  .status,
              0x00);
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x01, {0x04, 0x00})),
              std::vector<std::string>{wire::hex(epc)});
    EXPECT_EQ(reader.one(0x98, {0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00}).status, 0x00)
        << "maskLen 0 clears it";
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x01, {0x04, 0x00})).size(), 20u);
}

TEST(Inventory, SweepFramesComeBehindMarkers) {
    simtest::Reader reader(simtest::quietOptions(40));
    const auto frames = reader.ask(0x1C, {0, 1, 1, 1, 2, 1, 3, 1, 0, 1});
    ASSERT_GE(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].marker);
        EXPECT_EQ(frames[i].status, i + 1 == frames.size() ? 0x01 : 0x03);
    }
    EXPECT_EQ(asSet(wire::plainEpcs(frames)).size(), 40u);
}

TEST(Inventory, BufferedInventoryThenReadCountAndClear) {
    simtest::Reader reader(simtest::quietOptions(60));
    const auto counts = reader.one(0x18, {0x04, 0x00});
    EXPECT_EQ(wire::hex(counts.data), "003C003C");
    reader.one(0x18, {0x04, 0x00});
    EXPECT_EQ(wire::hex(reader.one(0x74).data), "003C")
        << "the same tags again do not grow the buffer";
    const auto frames = reader.ask(0x72);
    std::size_t records = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].status, i + 1 == frames.size() ? 0x01 : 0x03);
        records += frames[i].data.at(0);
    }
    EXPECT_EQ(records, 60u);
    EXPECT_EQ(reader.one(0x73).status, 0x00);
    EXPECT_EQ(wire::hex(reader.one(0x74).data), "0000");
}

TEST(Inventory, ListSearchFindsTheListedTags) {
    simtest::Reader reader(simtest::quietOptions(20));
    const Bytes a = reader.engine.core().field.tags().at(1).epc();
    const Bytes b = reader.engine.core().field.tags().at(9).epc();
    const Bytes list = wire::cat(
        {{static_cast<std::uint8_t>(a.size())}, a, {static_cast<std::uint8_t>(b.size())}, b});
    EXPECT_EQ(reader.one(0xE6, wire::cat({{0x01, 0x00, 0x02}, list})).status, 0x00);
    const auto frames = reader.ask(0xE7, {0x01, 0x00, 0x00, 0x10});
    EXPECT_EQ(asSet(wire::plainEpcs(frames, 3)), asSet({wire::hex(a), wire::hex(b)}));
    EXPECT_EQ(frames.back().status, 0x01);
}

TEST(Inventory, TemperatureInventoriesAnswerSensorTagsOnly) {
    simtest::Reader reader(simtest::quietOptions(20));
    const Bytes request{0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0A};  // blockWords 0
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x17, request)).size(), 3u)
        << "two temperature tags and the Fd tag";
    EXPECT_EQ(wire::plainEpcs(reader.ask(0xB0, request)).size(), 3u);
    EXPECT_EQ(wire::plainEpcs(reader.ask(0xB1, {0x04, 0x00})).size(), 3u);
}

TEST(Inventory, AutonomousReadingStreamsUntilStopped) {
    std::uint64_t clock = 0;
    auto options = simtest::quietOptions(5);
    options.now = [&clock] { return clock; };
    simtest::Reader reader(options);
    EXPECT_EQ(reader.one(0x50, {0x00}).status, 0x00);
    clock += 500;
    const auto streamed = reader.engine.stream();
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(wire::split(streamed[0].pieces.at(0).bytes).size(), 5u);
    const auto stop = reader.ask(0x51);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].data.size(), 0u) << "StopRead's answer is Len 5";
    clock += 500;
    EXPECT_TRUE(reader.engine.stream().empty());
    // What was read meanwhile is in the tag buffer: one frame per tag, then a Status 0 frame.
    const auto buffer = reader.ask(0x43);
    ASSERT_EQ(buffer.size(), 6u);
    EXPECT_EQ(buffer.back().status, 0x00);
    EXPECT_EQ(buffer[0].data.at(11), 12u) << "EPC length after the 11 leading bytes";
}

TEST(Inventory, ChurnMovesTagsInAndOutOverTime) {
    std::uint64_t clock = 0;
    auto options = simtest::quietOptions(100);
    options.field.churn = true;
    options.now = [&clock] { return clock; };
    simtest::Reader reader(options);
    const auto first = asSet(wire::plainEpcs(reader.ask(0x01, {0x04, 0x00})));
    clock += 60000;
    const auto later = asSet(wire::plainEpcs(reader.ask(0x01, {0x04, 0x00})));
    EXPECT_LT(first.size(), 100u);
    EXPECT_GT(first.size(), 50u);
    EXPECT_NE(first, later);
}

}  // namespace

// The frame cutter and the dispatch: what a reader answers and what it ignores.
#include <gtest/gtest.h>

#include "core.hpp"
#include "core/command_table.hpp"
#include "varnel_sim/simulator.hpp"
#include "wire.hpp"

namespace {

using varnel::sim::Engine;
using varnel::sim::ReaderOptions;
using wire::Bytes;

ReaderOptions quiet() {
    ReaderOptions options;
    options.now = [] { return std::uint64_t{1000}; };
    options.log = [](const std::string&) {};
    return options;
}

TEST(Engine, AnswersReaderInformationWithScanTimeInByteSeven) {
    ReaderOptions options = quiet();
    options.address = 0x07;
    options.scanTime = 0x2A;
    Engine engine(options);
    const auto frames = wire::split(engine.feed(wire::command(0x21)));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].adr, 0x07) << "answers the broadcast from its own address";
    EXPECT_EQ(frames[0].cmd, 0x21);
    EXPECT_EQ(frames[0].status, 0x00);
    ASSERT_EQ(frames[0].data.size(), 12u) << "Len 0x11";
    EXPECT_EQ(frames[0].data[7], 0x2A);
}

TEST(Engine, AnswersOnlyItsAddressAndTheBroadcast) {
    ReaderOptions options = quiet();
    options.address = 0x03;
    Engine engine(options);
    EXPECT_EQ(wire::split(engine.feed(wire::command(0x21, {}, 0x03))).size(), 1u);
    EXPECT_EQ(wire::split(engine.feed(wire::command(0x21, {}, 0xFF))).size(), 1u);
    EXPECT_TRUE(engine.feed(wire::command(0x21, {}, 0x04)).empty());
}

TEST(Engine, IgnoresBadFramesAndFindsTheNextGoodOne) {
    Engine engine(quiet());
    Bytes corrupted = wire::command(0x21);
    corrupted.back() ^= 0x01;
    const Bytes garbage{0x02, 0x99, 0x13, 0x77};
    const auto frames =
        wire::split(engine.feed(wire::cat({corrupted, garbage, wire::command(0x21)})));
    ASSERT_EQ(frames.size(), 1u) << "the corrupted frame is not answered, the good one is";
    EXPECT_EQ(frames[0].cmd, 0x21);
}

TEST(Engine, AssemblesAFrameThatArrivesByteByByte) {
    Engine engine(quiet());
    const Bytes request = wire::command(0x21);
    Bytes answer;
    for (std::uint8_t b : request) {
        const Bytes part = engine.feed(Bytes{b});
        answer.insert(answer.end(), part.begin(), part.end());
    }
    EXPECT_EQ(wire::split(answer).size(), 1u);
    EXPECT_EQ(engine.pendingBytes(), 0u);
}

TEST(Engine, UnknownCommandGetsItsOwnErrorStatus) {
    Engine engine(quiet());
    const auto frames = wire::split(engine.feed(wire::command(0x5F, {0x01})));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x5F);
    EXPECT_EQ(frames[0].status, 0xFE);
}

TEST(Engine, WrongLengthIsAParameterError) {
    Engine engine(quiet());
    const auto frames =
        wire::split(engine.feed(wire::command(0x24, {0x01, 0x02})));  // SetAddress takes one byte
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].status, 0xFF);
}

TEST(Engine, InterByteTimeOutDropsAPartialFrame) {
    Engine engine(quiet());
    engine.feed(Bytes{0x10, 0xFF, 0x01});  // announces 17 bytes, sends 3
    EXPECT_EQ(engine.pendingBytes(), 3u);
    EXPECT_TRUE(engine.idle().empty());
    EXPECT_EQ(wire::split(engine.feed(wire::command(0x21))).size(), 1u)
        << "the next frame is not swallowed";
}

TEST(Engine, LoneA5EndsTheSelfTestMode) {
    Engine engine(quiet());
    auto frames = wire::split(engine.feed(wire::command(0x26)));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].status, 0x00);
    frames = wire::split(engine.feed(Bytes{0xA5}));
    ASSERT_EQ(frames.size(), 1u) << "in self-test mode 0xA5 is the exit byte at once";
    EXPECT_EQ(frames[0].cmd, 0xA5);
    // Outside self-test mode a lone 0xA5 is taken as such when the line falls silent.
    EXPECT_TRUE(engine.feed(Bytes{0xA5}).empty());
    const auto later = engine.idle();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(wire::split(later[0].pieces.at(0).bytes).at(0).cmd, 0xA5);
}

TEST(Engine, EveryCommandCodeOfTheLibraryHasAHandler) {
    // The request codes of every export (shared codes once), and the 0xE6 sub-commands.
    const std::vector<int> codes = {
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20,
        0x21, 0x22, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2F, 0x30, 0x31,
        0x33, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42,
        0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x50, 0x51, 0x52,
        0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x66, 0x6A, 0x6B, 0x70, 0x71,
        0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80,
        0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A, 0x90, 0x91, 0x92, 0x93, 0x94, 0x96,
        0x97, 0x98, 0x99, 0x9A, 0x9E, 0xB0, 0xB1, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
        0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9,
        0xEA, 0xEB, 0xF1, 0xF2, 0xF8, 0xF9, 0xFA, 0xFB};
    for (int code : codes)
        EXPECT_NE(varnel::sim::findCommand(static_cast<std::uint8_t>(code)), nullptr)
            << std::hex << code;
    for (int sub : {0x01, 0x02, 0x03, 0x04, 0x09, 0x0B, 0x0C, 0x80, 0x81})
        EXPECT_NE(varnel::sim::findSubcommand(static_cast<std::uint8_t>(sub)), nullptr)
            << std::hex << sub;
}

TEST(Engine, VerboseLogHidesPasswords) {
    std::vector<std::string> lines;
    ReaderOptions options = quiet();
    options.verbose = true;
    options.log = [&](const std::string& line) { lines.push_back(line); };
    Engine engine(options);
    engine.feed(wire::command(0x7D, {0xDE, 0xAD, 0xBE, 0xEF}));  // SetUserPwd
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("DEADBEEF"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("SetUserPwd"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("********"), std::string::npos) << lines[0];
}

}  // namespace

namespace {

// The reader's behaviour table and the protocol's command table list the same codes, so every
// command the library sends has a name and a handler here.
TEST(Engine, HandlesExactlyTheCommandsOfTheProtocolTable) {
    const auto sameCodes = [](auto behaviours, auto protocol) {
        std::vector<std::uint8_t> a, b;
        for (const auto& entry : behaviours) a.push_back(entry.code);
        for (const auto& entry : protocol) b.push_back(entry.code);
        return a == b;
    };
    EXPECT_TRUE(sameCodes(varnel::sim::commandTable(), varnel::commandInfos()));
    EXPECT_TRUE(sameCodes(varnel::sim::subcommandTable(), varnel::subcommandInfos()));
}

}  // namespace

// Exports that share a command code, some with byte-identical frames, keep their own answer
// handling.
#include "config_fixture.hpp"

namespace varnel::testing {
namespace {

struct SharedPair {
    const char* name;
    Call first, second;
    std::uint8_t echo;
    Bytes answerData;
    bool firstWritesAddress, secondWritesAddress;
};

TEST_F(ConfigTest, SharedFramesKeepTheirOwnAnswerHandling) {
    unsigned char* in = inputs();
    const std::vector<SharedPair> pairs = {
        {"custom time vs GPO",
         [](auto a, auto, int h) { return SetCustomTimeParam(a, 1, 2, h); },
         [](auto a, auto, int h) { return SetGPOParam(a, 1, 2, h); },
         0xB0,
         {},
         false,
         true},
        {"antenna switch vs GPO",
         [](auto a, auto, int h) { return MutipleAntennaSwitch(a, 1, 2, h); },
         [](auto a, auto, int h) { return SetGPOParam(a, 1, 2, h); },
         0xB0,
         {},
         false,
         true},
        {"custom time vs GPO read",
         [](auto a, auto o, int h) { return GetCustomTimeParam(a, o, o + 1, h); },
         [](auto a, auto o, int h) { return GetGPOParam(a, o, o + 1, h); },
         0xB1,
         {1, 2},
         false,
         true},
        {"MAC vs RJ45 MAC",
         [=](auto a, auto, int h) { return SetMacAddr(a, in, h); },
         [=](auto a, auto, int h) { return SetRJ45MacAddr(a, in, h); },
         0xF1,
         {},
         true,
         false},
        {"MAC vs RJ45 MAC read", [](auto a, auto o, int h) { return GetMacAddr(a, o, h); },
         [](auto a, auto o, int h) { return GetRJ45MacAddr(a, o, h); }, 0xF2, seq(1, 6), true,
         true},
    };
    for (const SharedPair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        std::array<unsigned char, 16> out{};
        address = requestAdr;
        answer(0x00, pair.answerData, pair.echo);
        EXPECT_EQ(pair.first(&address, out.data(), handle), ResultOk);
        const Bytes firstFrame = lastSent();
        EXPECT_EQ(address, pair.firstWritesAddress ? answerAdr : requestAdr);
        address = requestAdr;
        answer(0x00, pair.answerData, pair.echo);
        EXPECT_EQ(pair.second(&address, out.data(), handle), ResultOk);
        EXPECT_EQ(lastSent(), firstFrame);
        EXPECT_EQ(address, pair.secondWritesAddress ? answerAdr : requestAdr);
    }
}

TEST_F(ConfigTest, AntennaPowerReadsShareARequestButNotTheirOutputs) {
    std::array<unsigned char, 8> all, four;
    all.fill(sentinel);
    four.fill(sentinel);
    int count = 0;
    answer(0x00, seq(0x20, 6), 0x94);
    ASSERT_EQ(GetAntennaPower(&address, all.data(), &count, handle), ResultOk);
    const Bytes request = lastSent();
    address = requestAdr;
    answer(0x00, seq(0x20, 6), 0x94);
    ASSERT_EQ(GetRfPowerByAnt(&address, four.data(), handle), ResultOk);
    EXPECT_EQ(lastSent(), request);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 7), cat({seq(0x20, 6), {sentinel}}));
    EXPECT_EQ(Bytes(four.begin(), four.begin() + 5), cat({seq(0x20, 4), {sentinel}}));
}

}  // namespace
}  // namespace varnel::testing

// Set then get: every setting comes back in the layout of its get command.
#include <cstdio>
#include <filesystem>

#include "fixture.hpp"
#include "protocol.hpp"

namespace {

using wire::Bytes;

struct RoundTrip {
    const char* name;
    std::uint8_t setCode;
    Bytes setData;
    std::uint8_t getCode;
    Bytes getData;
    Bytes expected;  // the get answer's data
};

class ConfigRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(ConfigRoundTrip, GetAnswersWhatSetSent) {
    const RoundTrip& c = GetParam();
    simtest::Reader reader;
    const auto set = reader.one(c.setCode, c.setData);
    EXPECT_EQ(set.cmd, c.setCode);
    ASSERT_EQ(set.status, 0x00);
    const auto get = reader.one(c.getCode, c.getData);
    EXPECT_EQ(get.status, 0x00);
    EXPECT_EQ(wire::hex(get.data), wire::hex(c.expected));
}

const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::uint8_t g = varnel::sim::macGuardByte;
const std::uint8_t s0 = varnel::sim::serialGuard[0];
const std::uint8_t s1 = varnel::sim::serialGuard[1];

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigRoundTrip,
    testing::Values(
        RoundTrip{"ExtRegion", 0x22, {0x31, 0x32, 0x33, 0x34}, 0x9E, {}, {0x31, 0x32, 0x33}},
        RoundTrip{"CustomRegion",
                  0x22,
                  {0x01, 0xFF, 0x02, 0x03, 0x0A, 0x0B, 0x0C},
                  0x9E,
                  {},
                  {0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C}},
        RoundTrip{"ScanTimeInInformation",
                  0x25,
                  {0x33},
                  0x21,
                  {},
                  {0x03, 0x01, 0x0C, 0x0F, 0x3E, 0x00, 0x1E, 0x33, 0x0F, 0x00, 0x00, 0x00}},
        RoundTrip{"WriteRfPower", 0x79, {0x1A}, 0x7A, {}, {0x1A}},
        RoundTrip{"AntennaPower",
                  0x2F,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9},
                  0x94,
                  {},
                  {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        RoundTrip{
            "RfPowerByAnt", 0x2F, {0x10, 0x11, 0x12, 0x13}, 0x94, {}, {0x10, 0x11, 0x12, 0x13}},
        RoundTrip{"ReadParameter",
                  0x75,
                  {1, 2, 3, 4, 5, 0x01, 0x00, 0x20, 0x08, 0xE2, 0x00, 0x06},
                  0x77,
                  {},
                  {1, 2, 3, 4, 5, 0x01, 0x00, 0x20, 0x08, 0xE2, 0x00, 0x06}},
        RoundTrip{"QS", 0x81, {0x05, 0x01}, 0x82, {}, {0x05, 0x01}},
        RoundTrip{"SaveLen", 0x70, {0x09}, 0x71, {}, {0x09}},
        RoundTrip{"Dac", 0x29, {0x77}, 0x2A, {}, {0x77}},
        RoundTrip{"Dwell", 0xD3, {0x12, 0x05, 0x06}, 0xD3, {0x00}, {0x05, 0x06}},
        RoundTrip{"Drm", 0x90, {0x81}, 0x90, {0x00}, {0x01}},
        RoundTrip{"Gpio", 0x46, {0x05}, 0x47, {}, {0x05}},
        RoundTrip{"GpoParam", 0xB0, {0x01, 0x02}, 0xB1, {}, {0x01, 0x02, 0x00}},
        RoundTrip{"FilterParam", 0xB0, {0x01, 0x02, 0x03}, 0xB1, {}, {0x01, 0x02, 0x03}},
        RoundTrip{"Wiegand", 0x38, {1, 2, 3, 4, 5}, 0x39, {}, {1, 2, 3, 4, 5}},
        RoundTrip{"RevDelay", 0x27, {0x0C}, 0x31, {}, {0x0C}},
        RoundTrip{"TriggerLinkage",
                  0xE6,
                  {0x80, 0x02, 1, 2, 3, 4, 5, 6},
                  0xE6,
                  {0x81, 0x02},
                  {0x81, 1, 2, 3, 4, 5, 6}},
        RoundTrip{"Clock",
                  0x41,
                  {0x18, 0x05, 0x1F, 0x17, 0x3B, 0x3B},
                  0x42,
                  {},
                  {0x18, 0x05, 0x1F, 0x17, 0x3B, 0x3B}},
        RoundTrip{"FTime", 0x86, {0x2C}, 0x87, {}, {0x2C}},
        RoundTrip{
            "Serial", 0x4B, {s0, s1, 0xCA, 0xFE, 0x00, 0x07}, 0x4C, {}, {0xCA, 0xFE, 0x00, 0x07}},
        RoundTrip{
            "UserPassword", 0x7D, {0x11, 0x22, 0x33, 0x44}, 0x7E, {}, {0x11, 0x22, 0x33, 0x44}},
        RoundTrip{"ReaderPassword",
                  0x92,
                  {0x01, 0xA1, 0xB2, 0xC3, 0xD4},
                  0x92,
                  {0, 0, 0, 0, 0},
                  {0xA1, 0xB2, 0xC3, 0xD4}},
        RoundTrip{"FilterTime", 0x92, {0x07}, 0x93, {}, {0x07}},
        RoundTrip{"CfgBlock", 0xEA, {0x03, 0x00, 9, 8, 7}, 0xEB, {0x03}, {9, 8, 7}},
        RoundTrip{"CustomFilter", 0x43, {0x01, 0xAA, 0xBB}, 0x44, {}, {0x01, 0xAA, 0xBB}},
        RoundTrip{"Mac", 0xF1, {g, 0x52, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0xF2, {g, 0x52}, mac},
        RoundTrip{"OptAntenna",
                  0x3F,
                  {0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
                  0x3F,
                  {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
                  {1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(Config, InOutBytesAreStoredAndAnswered) {
    simtest::Reader reader;
    for (std::uint8_t code : {0x7F, 0x7B, 0x7C, 0x6B, 0x78, 0x3A, 0xCE}) {
        const auto answer = reader.one(code, {0x03});
        EXPECT_EQ(answer.status, 0x00);
        EXPECT_EQ(wire::hex(answer.data), "03") << std::hex << int(code);
    }
}

TEST(Config, SetAddressAnswersFromTheNewAddress) {
    simtest::Reader reader;
    EXPECT_EQ(reader.one(0x24, {0x05}).adr, 0x05);
    EXPECT_EQ(reader.one(0x21).adr, 0x05);
    EXPECT_TRUE(reader.engine.feed(wire::command(0x21, {}, 0x00)).empty())
        << "the old address is no longer its own";
}

TEST(Config, GuardsAreChecked) {
    simtest::Reader reader;
    EXPECT_EQ(reader.one(0x99, {0x00, 0x00}).status, 0xFF) << "reset without the guard";
    EXPECT_EQ(reader.one(0x99, {varnel::sim::resetGuard[0], varnel::sim::resetGuard[1]}).status,
              0x00);
    EXPECT_EQ(reader.one(0x4B, {0x00, 0x00, 1, 2, 3, 4}).status, 0xFF);
    EXPECT_EQ(reader.one(0xF2, {0x00, 0x52}).status, 0xFF);
}

TEST(Config, SystemParameterHasTheLengthTheLibraryReads) {
    simtest::Reader reader;
    reader.one(0x35, {0x01});
    const auto answer = reader.one(0x36);
    ASSERT_EQ(answer.data.size(), 45u);
    EXPECT_EQ(answer.data[0], 0x01) << "work mode";
}

TEST(Config, ModuleDescribeIsA23ByteFrame) {
    simtest::Reader reader;
    const auto answer = reader.one(0xE6, {0x02});
    EXPECT_EQ(answer.data.size(), 17u);
    EXPECT_EQ(answer.data[0], 0x02);
}

TEST(Config, FirmwareUpdateReportsTheCrc32OfTheBlocks) {
    simtest::Reader reader;
    EXPECT_EQ(reader.one(0xF9, {0x00, 0x31}).status, 0xF9) << "no block before the update mode";
    EXPECT_EQ(reader.one(0xF8, {0x01, 0, 0, 0, 0, 0, 0, 0}).status, 0x00);
    EXPECT_EQ(reader.one(0xF9, {0x00, '1', '2', '3', '4'}).status, 0x00);
    EXPECT_EQ(reader.one(0xF9, {0x01, '5', '6', '7', '8', '9'}).status, 0x00);
    EXPECT_EQ(wire::hex(reader.one(0xFA).data), "CBF43926") << "CRC-32 of \"123456789\"";
    EXPECT_EQ(reader.one(0xFB).status, 0x00);
}

TEST(Config, WifiSearchIsASeriesEndedByAStatusZeroFrame) {
    simtest::Reader reader;
    const auto frames = reader.ask(0xE6, {0x0B});
    ASSERT_GE(frames.size(), 2u);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].status, 0x03);
        EXPECT_EQ(frames[i].data.at(0), 0x0B);
    }
    EXPECT_EQ(frames.back().status, 0x00);
}

TEST(Config, StateFileKeepsSettingsAcrossRestarts) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("varnel-sim-state-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(path);
    auto options = simtest::quietOptions();
    options.stateFile = path.string();
    {
        simtest::Reader reader(options);
        reader.one(0x25, {0x44});
        reader.one(0x7D, {0x01, 0x02, 0x03, 0x04});
    }
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "it holds passwords";
    simtest::Reader restarted(options);
    EXPECT_EQ(restarted.one(0x21).data.at(7), 0x44);
    EXPECT_EQ(wire::hex(restarted.one(0x7E).data), "01020304");
    std::filesystem::remove(path);
}

}  // namespace

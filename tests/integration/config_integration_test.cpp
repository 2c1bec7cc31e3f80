// Reader configuration through the public header against the virtual reader: set-then-get round
// trips of the main parameters, the bus address, the clock, and a firmware update checked by
// its CRC-32. Under Wine the tests share one external reader: every round trip sets fixed
// values (running it twice gives the same result) and the address is put back.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>

#include "simulated_reader.hpp"

namespace {

using namespace varnel::testing;

struct Information {
    unsigned char word[2] = {};
    unsigned char bytes[10] = {};  // type, protocols, region 1, region 2, RF power, scan time...
};

int readInformation(SimulatedReader& r, Information& info) {
    unsigned char* b = info.bytes;
    return GetReaderInformation(&r.address, info.word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                                &b[6], &b[7], &b[8], &b[9], r.handle);
}

std::string hexOf(std::initializer_list<unsigned char> bytes) {
    return hex(bytes.begin(), bytes.size());
}

struct RoundTrip {
    const char* name;
    std::function<int(SimulatedReader&)> set;
    // Reads the setting back as hex text.
    std::function<int(SimulatedReader&, std::string&)> get;
    std::string expected;
};

using ByteSet = int (*)(unsigned char*, unsigned char, int);
using BlockExport = int (*)(unsigned char*, unsigned char*, int);

// A one-byte setting: set by value, read back through a pointer.
RoundTrip byteTrip(const char* name, ByteSet set, BlockExport get, unsigned char value) {
    return {name, [=](SimulatedReader& r) { return set(&r.address, value, r.handle); },
            [=](SimulatedReader& r, std::string& out) {
                unsigned char back = 0;
                const int result = get(&r.address, &back, r.handle);
                out = hexOf({back});
                return result;
            },
            hexOf({value})};
}

// A setting of a few bytes, set and read back through pointers.
RoundTrip blockTrip(const char* name, BlockExport set, BlockExport get,
                    std::vector<unsigned char> value) {
    return {name,
            [=](SimulatedReader& r) {
                std::vector<unsigned char> sent = value;
                return set(&r.address, sent.data(), r.handle);
            },
            [=](SimulatedReader& r, std::string& out) {
                std::vector<unsigned char> back(value.size());
                const int result = get(&r.address, back.data(), r.handle);
                out = hex(back.data(), back.size());
                return result;
            },
            hex(value.data(), value.size())};
}

std::vector<RoundTrip> roundTrips() {
    return {
        {"region", [](auto& r) { return SetRegion(&r.address, 0x31, 0x80, r.handle); },
         [](auto& r, std::string& out) {
             unsigned char a = 0, b = 0, c = 0;
             const int result = ExtGetRegion(&r.address, &a, &b, &c, r.handle);
             out = hexOf({a, b});
             return result;
         },
         "3180"},
        {"RF power and scan time in the reader information",
         [](auto& r) {
             const int power = SetRfPower(&r.address, 0x1A, r.handle);
             return power != VARNEL_RESULT_OK ? power
                                              : SetInventoryScanTime(&r.address, 0x14, r.handle);
         },
         [](auto& r, std::string& out) {
             Information info;
             const int result = readInformation(r, info);
             out = hexOf({info.bytes[4], info.bytes[5]});
             return result;
         },
         "1A14"},
        byteTrip("stored RF power", WriteRfPower, ReadRfPower, 0x17),
        {"work mode in the system parameters",
         [](auto& r) { return SetWorkMode(&r.address, 0x02, r.handle); },
         [](auto& r, std::string& out) {
             std::array<unsigned char, 64> o{};
             // out8 is 2 bytes and out10 32; the others one each.
             const int result =
                 GetSystemParameter(&r.address, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6],
                                    &o[7], &o[9], &o[10], &o[42], &o[43], &o[44], r.handle);
             out = hexOf({o[0]});
             return result;
         },
         "02"},
        blockTrip("four antenna powers", SetRfPowerByAnt, GetRfPowerByAnt,
                  {0x1E, 0x1D, 0x1C, 0x1B}),
        {"antenna powers by count",
         [](auto& r) {
             unsigned char powers[4] = {0x10, 0x11, 0x12, 0x13};
             return SetAntennaPower(&r.address, powers, 4, r.handle);
         },
         [](auto& r, std::string& out) {
             unsigned char powers[250] = {};
             int count = 0;
             const int result = GetAntennaPower(&r.address, powers, &count, r.handle);
             out = hex(powers, static_cast<std::size_t>(count));
             return result;
         },
         "10111213"},
        blockTrip("serial number", SetSeriaNo, GetSeriaNo, {0x20, 0x24, 0x00, 0x42}),
        blockTrip("user password", SetUserPwd, GetUserPwd, {0x11, 0x22, 0x33, 0x44}),
        blockTrip("reader password", SetReaderPwd, GetReaderPwd, {0xA1, 0xB2, 0xC3, 0xD4}),
        {"Wiegand", [](auto& r) { return SetWieGandParam(&r.address, 1, 2, 3, 4, 5, r.handle); },
         [](auto& r, std::string& out) {
             unsigned char w[5] = {};
             const int result =
                 GetWieGandParam(&r.address, &w[0], &w[1], &w[2], &w[3], &w[4], r.handle);
             out = hex(w, 5);
             return result;
         },
         "0102030405"},
        {"trigger linkage of trigger 2",
         [](auto& r) {
             return SetTriggerLinkageParam(&r.address, 2, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66,
                                           r.handle);
         },
         [](auto& r, std::string& out) {
             unsigned char t[6] = {};
             const int result = GetTriggerLinkageParam(&r.address, 2, &t[0], &t[1], &t[2], &t[3],
                                                       &t[4], &t[5], r.handle);
             out = hex(t, 6);
             return result;
         },
         "616263646566"},
        {"filter parameters", [](auto& r) { return SetFilterParam(&r.address, 7, 8, 9, r.handle); },
         [](auto& r, std::string& out) {
             unsigned char f[3] = {};
             const int result = GetFilterParam(&r.address, &f[0], &f[1], &f[2], r.handle);
             out = hex(f, 3);
             return result;
         },
         "070809"},
        byteTrip("filter time", SetFilterTime, GetFilterTime, 0x2C),
        {"Q and S", [](auto& r) { return SetQS(&r.address, 0x05, 0x01, r.handle); },
         [](auto& r, std::string& out) {
             unsigned char q = 0, s = 0;
             const int result = GetQS(&r.address, &q, &s, r.handle);
             out = hexOf({q, s});
             return result;
         },
         "0501"},
        byteTrip("response delay", SetRevDelay, GetRevDelay, 0x09),
    };
}

class Configuration : public ::testing::TestWithParam<Link> {
  protected:
    bool open() { return reader.open({.tags = 4, .link = GetParam(), .external = ConfigReader}); }
    SimulatedReader reader;
};

TEST_P(Configuration, SettingsReadBackAsSet) {
    if (!open()) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    for (const RoundTrip& trip : roundTrips()) {
        SCOPED_TRACE(trip.name);
        EXPECT_EQ(trip.set(reader), VARNEL_RESULT_OK);
        std::string got;
        EXPECT_EQ(trip.get(reader, got), VARNEL_RESULT_OK);
        EXPECT_EQ(got, trip.expected);
        EXPECT_EQ(reader.address, 0x00) << "every answer comes from the reader's address";
    }
}

TEST_P(Configuration, NewAddressIsUsedFromTheAnswerOn) {
    if (!open()) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    ASSERT_EQ(SetAddress(&reader.address, 0x05, reader.handle), VARNEL_RESULT_OK);
    EXPECT_EQ(reader.address, 0x05) << "written from the answer";
    Information info;
    EXPECT_EQ(readInformation(reader, info), VARNEL_RESULT_OK);
    EXPECT_EQ(reader.address, 0x05);
    // Put it back for whoever uses the reader next.
    EXPECT_EQ(SetAddress(&reader.address, 0x00, reader.handle), VARNEL_RESULT_OK);
    EXPECT_EQ(reader.address, 0x00);
    EXPECT_EQ(readInformation(reader, info), VARNEL_RESULT_OK);
}

TEST_P(Configuration, ClockRunsOnFromTheTimeSet) {
    if (!open()) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);
    unsigned char set[6] = {24, 3, 15, 10, 20, 30};  // 2024-03-15 10:20:30
    ASSERT_EQ(SetReal_timeClock(&reader.address, set, reader.handle), VARNEL_RESULT_OK);
    unsigned char now[6] = {};
    ASSERT_EQ(GetTime(&reader.address, now, reader.handle), VARNEL_RESULT_OK);
    EXPECT_EQ(hex(now, 5), hex(set, 5));
    EXPECT_GE(now[5], 30);
    EXPECT_LE(now[5], 32) << "a second or two may pass";
}

INSTANTIATE_TEST_SUITE_P(Links, Configuration, ::testing::Values(Link::Tcp, Link::Serial),
                         [](const auto& info) { return linkName(info.param); });

// The firmware image CRC-32 (reflected polynomial 0xEDB88320, preset and final XOR all ones),
// computed here rather than taken from the library, which only reports the reader's.
std::uint32_t imageCrc32(const std::vector<unsigned char>& image) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : image) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

TEST(FirmwareUpdate, ReaderReportsTheCrc32OfTheBlocksSent) {
    ASSERT_EQ(imageCrc32({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
    SimulatedReader reader;
    if (!reader.open({.tags = 4, .external = ConfigReader})) GTEST_SKIP() << "no virtual reader";
    ASSERT_EQ(reader.openResult, VARNEL_RESULT_OK);

    std::vector<unsigned char> image(1000);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 37 + (i >> 8));

    ASSERT_EQ(ChangeToUpdateMode(&reader.address, reader.handle), VARNEL_RESULT_OK);
    // Blocks of 240 bytes (a frame holds up to 250), the last one shorter.
    unsigned char block = 0;
    for (std::size_t at = 0; at < image.size(); at += 240, ++block) {
        const auto length =
            static_cast<unsigned char>(std::min<std::size_t>(240, image.size() - at));
        ASSERT_EQ(WriteBinData(&reader.address, block, length, &image[at], reader.handle),
                  VARNEL_RESULT_OK);
    }
    unsigned char crc[4] = {};
    ASSERT_EQ(CheckCRC32(&reader.address, crc, reader.handle), VARNEL_RESULT_OK);
    const std::uint32_t expected = imageCrc32(image);
    EXPECT_EQ(hex(crc, 4), hexOf({static_cast<unsigned char>(expected >> 24),
                                  static_cast<unsigned char>(expected >> 16),
                                  static_cast<unsigned char>(expected >> 8),
                                  static_cast<unsigned char>(expected)}));
    EXPECT_EQ(WriteMark(&reader.address, reader.handle), VARNEL_RESULT_OK);

    // Outside the update mode a block is refused by the reader.
    EXPECT_EQ(WriteBinData(&reader.address, 0, 4, image.data(), reader.handle), 0xF9);
    // A block that cannot fit one frame is refused before anything is sent.
    std::vector<unsigned char> tooLong(251);
    EXPECT_EQ(WriteBinData(&reader.address, 0, 251, tooLong.data(), reader.handle),
              VARNEL_PARAMETER_ERROR);
}

}  // namespace

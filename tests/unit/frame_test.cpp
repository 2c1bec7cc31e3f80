#include <gtest/gtest.h>

#include <string_view>

#include "core/crc16.hpp"
#include "core/crc32.hpp"
#include "core/frame.hpp"
#include "scripted_transport.hpp"

namespace varnel {
namespace {

using testing::Bytes;

TEST(Crc16, MatchesTheCheckValueOfItsFamily) {
    constexpr std::string_view text = "123456789";
    const Bytes bytes(text.begin(), text.end());
    EXPECT_EQ(crc16(bytes), 0x6F91);
}

TEST(Crc32, MatchesItsCheckValueAndContinuesBlockByBlock) {
    constexpr std::string_view text = "123456789";
    const Bytes bytes(text.begin(), text.end());
    EXPECT_EQ(crc32(bytes), 0xCBF43926u);
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(crc32(all.subspan(4), crc32(all.first(4))), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(Crc16, AppendedToAFrameLeavesZeroOverIt) {
    Bytes frame = {0x04, 0x00, 0x21, 0x00, 0x00};
    ASSERT_TRUE(appendCrc(frame, 3));
    EXPECT_EQ(frame, (Bytes{0x04, 0x00, 0x21, 0xD9, 0x6A}));
    frame = {0x04, 0xFF, 0x21, 0x00, 0x00};
    ASSERT_TRUE(appendCrc(frame, 3));
    EXPECT_EQ(frame, (Bytes{0x04, 0xFF, 0x21, 0x19, 0x95}));
    EXPECT_FALSE(appendCrc(frame, 4)) << "no room behind the data";
}

TEST(Crc16, CheckLeavesZerosBehindAnIntactFrameAndCatchesEveryFlippedBit) {
    const Bytes intact = testing::responseFrame(0x00, 0x21, 0x00, {1, 2, 3});
    Bytes buffer = intact;
    buffer.insert(buffer.end(), {0xAA, 0xBB});
    EXPECT_EQ(checkCrc(buffer, intact.size()), ResultOk);
    EXPECT_EQ(buffer[intact.size()], 0);
    EXPECT_EQ(buffer[intact.size() + 1], 0);
    for (std::size_t bit = 0; bit < intact.size() * 8; ++bit) {
        Bytes corrupted = intact;
        corrupted[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(checkCrc(corrupted, corrupted.size()), CrcError) << "bit " << bit;
    }
}

struct FrameFixture : ::testing::Test {
    ReaderConnection c;
};

TEST_F(FrameFixture, RequestSetsLenAndCrc) {
    Request request(c, std::uint8_t{0x00}, 0x21);
    const auto frame = request.finish();
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{0x04, 0x00, 0x21, 0xD9, 0x6A}));

    Request withData(c, std::uint8_t{0x05}, 0x22);
    withData.u8(0x31).u16(0x8001);
    const auto built = withData.finish();
    ASSERT_EQ(built.size(), 8u);
    EXPECT_EQ(built[0], 0x07);
    EXPECT_EQ(built[3], 0x31);
    EXPECT_EQ(built[4], 0x80);
    EXPECT_EQ(built[5], 0x01);
    EXPECT_EQ(crc16(built), 0);
}

TEST_F(FrameFixture, RequestRefusesWhatWouldRunPastTxFrame) {
    const Bytes most(maxCommandData, 0x11);
    Request full(c, std::uint8_t{0}, 0x01);
    full.bytes(most);
    ASSERT_TRUE(full.fits());
    EXPECT_EQ(full.finish().size(), txFrameSize);

    Request over(c, std::uint8_t{0}, 0x01);
    over.bytes(most).u8(0x22);
    EXPECT_FALSE(over.fits());

    Request nullData(c, std::uint8_t{0}, 0x01);
    nullData.bytes(nullptr, 3);
    EXPECT_FALSE(nullData.fits());

    Request nullAddress(c, static_cast<const unsigned char*>(nullptr), 0x01);
    EXPECT_FALSE(nullAddress.fits());
}

TEST(ResponseView, ShortFramesReadAsEmptyNotOutOfBounds) {
    const Bytes frame = testing::responseFrame(0x07, 0x22, 0x00, {9, 8});
    const Response full(frame);
    EXPECT_EQ(full.adr(), 0x07);
    EXPECT_EQ(full.reCmd(), 0x22);
    EXPECT_EQ(full.dataLength(), 2u);
    EXPECT_EQ(full.data(1), 8);
    EXPECT_EQ(full.data(2), 0);
    const Response truncated(std::span<const std::uint8_t>(frame.data(), 3));
    EXPECT_EQ(truncated.dataLength(), 0u);
    EXPECT_EQ(truncated.status(), 0);
}

}  // namespace
}  // namespace varnel

// What each tag operation copies out of a successful answer, and how an answer too short for
// its layout is handled: counted copies take what is there, fixed layouts are refused.
#include <functional>

#include "tagops_fixture.hpp"

namespace varnel::tagops_test {
namespace {

constexpr unsigned char unwritten = 0xEE;

struct Outputs : TagOpsTest {
    Outputs() { out.fill(unwritten); }
    std::array<unsigned char, 64> out{};

    Bytes outFirst(std::size_t n) const { return first(out.data(), n); }
    bool unwrittenFrom(std::size_t i) const {
        return std::all_of(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(),
                           [](auto b) { return b == unwritten; });
    }
};

TEST_F(Outputs, ReadsCopyEveryDataByteAndNoMore) {
    answer(0x02, 0x00, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(ReadData_G2(&address, e, 1, 3, 0, 3, p, 1, ma, 8, md, out.data(), &errorCode, handle),
              ResultOk);
    EXPECT_EQ(outFirst(6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(unwrittenFrom(6));
    EXPECT_EQ(address, answeredBy);
    EXPECT_EQ(errorCode, -1);

    out.fill(unwritten);
    answer(0x13, 0x00, {});
    EXPECT_EQ(GetTMP_G2(&address, e, 1, 1, 2, out.data(), &errorCode, handle), ResultOk);
    EXPECT_TRUE(unwrittenFrom(0));
}

TEST_F(Outputs, Gen2SecurityOutputs) {
    answer(0x0B, 0x00, {0x01});
    EXPECT_EQ(CheckPrivacy_G2(&address, out.data(), &errorCode, handle), ResultOk);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(errorCode, -1);

    answer(0x11, 0x00, {0x00, 0x40});
    EXPECT_EQ(
        GetMonza4QTWorkParamter_G2(&address, e, 1, p, 1, ma, 8, md, &out[1], &errorCode, handle),
        ResultOk);
    EXPECT_EQ(out[1], 0x40);

    // Len 0x0F: ten reply bytes.
    unsigned char responseLen = 0;
    answer(responseFrame(answeredBy, 0xE4, 0x00, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Authenticate_G2(&address, e, 1, 1, 2, 3, 4, e, p, 1, ma, 8, md, &responseLen, &out[2],
                              &errorCode, handle),
              ResultOk);
    EXPECT_EQ(responseLen, 10);
    EXPECT_EQ(first(&out[2], 10), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(unwrittenFrom(12));
}

TEST_F(Outputs, Iso6bOutputs) {
    // No data: nothing copied, still a success.
    answer(0x52, 0x00, {});
    EXPECT_EQ(ReadData_6B(&address, e, 0x12, 8, out.data(), &errorCode, handle), ResultOk);
    EXPECT_EQ(errorCode, -1);
    EXPECT_TRUE(unwrittenFrom(0));
    // Fewer bytes than asked for: those that came.
    answer(0x52, 0x00, {1, 2, 3});
    EXPECT_EQ(ReadData_6B(&address, e, 0x12, 8, out.data(), &errorCode, handle), ResultOk);
    EXPECT_EQ(outFirst(3), (Bytes{1, 2, 3}));
    EXPECT_TRUE(unwrittenFrom(3));
    // More than asked for: byteCount bytes.
    answer(0x52, 0x00, {9, 8, 7, 6, 5});
    EXPECT_EQ(ReadData_6B(&address, e, 0x12, 2, out.data(), &errorCode, handle), ResultOk);
    EXPECT_EQ(outFirst(3), (Bytes{9, 8, 3}));

    unsigned char writtenLen = 0;
    answer(0x53, 0x00, {});
    EXPECT_EQ(WriteData_6B(&address, e, 0, e, 4, &writtenLen, &errorCode, handle), ResultOk);
    EXPECT_EQ(writtenLen, 4);

    address = sentTo;
    answer(0x54, 0x00, {0x01});
    EXPECT_EQ(CheckLock_6B(&address, e, 0x21, &out[10], &errorCode, handle), ResultOk);
    EXPECT_EQ(out[10], 0x01);
    EXPECT_EQ(address, answeredBy);
}

TEST_F(Outputs, TemperatureWordsAreTheFirstTwoBytesUnchanged) {
    short temperature = 0;
    answer(0x8A, 0x00, {0x19, 0x00});
    EXPECT_EQ(GetBxTagTemperature(&address, 1, e, &temperature, &errorCode, handle), ResultOk);
    EXPECT_EQ(temperature, 0x0019);
    EXPECT_EQ(errorCode, 0);

    answer(0xCD, 0x00, {0x34, 0x12});
    EXPECT_EQ(YL_GetTempData(&address, e, 1, p, 1, ma, 8, md, &temperature, &errorCode, handle),
              ResultOk);
    EXPECT_EQ(temperature, 0x1234);

    answer(0xC5, 0x00, {0x78, 0x56});
    EXPECT_EQ(Fd_GetTemperature(&address, e, 1, 1, 2, 3, 4, 5, p, 1, ma, 8, md, &temperature,
                                &errorCode, handle),
              ResultOk);
    EXPECT_EQ(temperature, 0x5678);

    answer(0xC8, 0x00, {0x02, 0x01});
    EXPECT_EQ(Fd_OP_Mode_Chk(&address, e, 1, 1, p, 1, ma, 8, md, &temperature, &errorCode, handle),
              ResultOk);
    EXPECT_EQ(temperature, 0x0102);
}

TEST_F(Outputs, FdRegisterAndMemory) {
    answer(0xC1, 0x00, {0xAB, 0xCD});
    EXPECT_EQ(Fd_ReadReg(&address, e, 1, twoBytes.data(), p, 1, ma, 8, md, out.data(), &errorCode,
                         handle),
              ResultOk);
    EXPECT_EQ(outFirst(2), (Bytes{0xAB, 0xCD}));
    EXPECT_TRUE(unwrittenFrom(2));

    out.fill(unwritten);
    answer(0xC3, 0x00, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(Fd_ReadMemory(&address, e, 1, twoBytes.data(), 8, p, 0, p, 1, ma, 8, md, out.data(),
                            &errorCode, handle),
              ResultOk);
    EXPECT_EQ(outFirst(8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(unwrittenFrom(8));

    out.fill(unwritten);
    answer(0xC3, 0x00, {1, 2, 3});
    EXPECT_EQ(Fd_ReadMemory(&address, e, 1, twoBytes.data(), 8, p, 0, p, 1, ma, 8, md, out.data(),
                            &errorCode, handle),
              ResultOk);
    EXPECT_EQ(outFirst(3), (Bytes{1, 2, 3}));
    EXPECT_TRUE(unwrittenFrom(3));
    EXPECT_EQ(address, sentTo);
}

TEST_F(Outputs, EmSensorDataWithAndWithoutLeadingBlock) {
    int word1 = 0;
    int word2 = 0;
    answer(0x86, 0x00, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(GetEMTmpData(&address, e, 1, 0, 0, p, 1, ma, 8, md, out.data(), &word1, &word2,
                           &errorCode, handle),
              ResultOk);
    EXPECT_EQ(outFirst(12), Bytes(12, 0));
    EXPECT_TRUE(unwrittenFrom(12));
    EXPECT_EQ(first(reinterpret_cast<unsigned char*>(&word1), 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(first(reinterpret_cast<unsigned char*>(&word2), 4), (Bytes{5, 6, 7, 8}));

    out.fill(unwritten);
    answer(0x86, 0x00, {10, 11, 12, 13, 14, 15, 16, 17, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(GetEMTmpData(&address, e, 1, 1, 0, p, 1, ma, 8, md, out.data(), &word2, &word1,
                           &errorCode, handle),
              ResultOk);
    EXPECT_EQ(outFirst(9), (Bytes{8, 10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_TRUE(unwrittenFrom(9));
    EXPECT_EQ(first(reinterpret_cast<unsigned char*>(&word2), 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(first(reinterpret_cast<unsigned char*>(&word1), 4), (Bytes{5, 6, 7, 8}));
}

TEST_F(Outputs, SpiReplyIsCopiedOnlyBelowEightBytes) {
    answer(0x87, 0x00, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(
        GetSPI(&address, e, 1, 1, 4, 0, 0, 0, p, p, 1, ma, 8, md, out.data(), &errorCode, handle),
        ResultOk);
    EXPECT_EQ(outFirst(4), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(unwrittenFrom(4));

    out.fill(unwritten);
    errorCode = untouchedCode;
    answer(0x87, 0x00, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(
        GetSPI(&address, e, 1, 1, 8, 0, 0, 0, p, p, 1, ma, 8, md, out.data(), &errorCode, handle),
        ResultOk);
    EXPECT_TRUE(unwrittenFrom(0));
    EXPECT_EQ(errorCode, -1);
}

TEST_F(Outputs, IdentifyFields) {
    unsigned char idLen = 0;
    unsigned char idByte = 0;
    std::array<unsigned char, 2> idWord{};
    std::array<unsigned char, 12> idBlock{};
    const Bytes block = first(pattern<12>(0x60).data(), 12);
    answer(0x80, 0x00, concat({{0x00, 0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0x01, 0x12, 0x34}, block}));
    EXPECT_EQ(QueryAndIdentify(&address, e, 1, &idLen, out.data(), &idByte, idWord.data(),
                               idBlock.data(), handle),
              ResultOk);
    EXPECT_EQ(idLen, 4);
    EXPECT_EQ(outFirst(4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_TRUE(unwrittenFrom(4));
    EXPECT_EQ(idByte, 0x01);
    EXPECT_EQ(first(idWord.data(), 2), (Bytes{0x12, 0x34}));
    EXPECT_EQ(first(idBlock.data(), 12), block);
    EXPECT_EQ(address, answeredBy);

    int identifyWord = 0;
    answer(0x81, 0x00, {1, 2, 3, 4});
    EXPECT_EQ(FirstIdentify(&address, &identifyWord, handle), ResultOk);
    EXPECT_EQ(first(reinterpret_cast<unsigned char*>(&identifyWord), 4), (Bytes{1, 2, 3, 4}));

    std::array<unsigned char, 8> identifyData = pattern<8>(0x10);
    std::array<unsigned char, 2> identifyCode{};
    out.fill(unwritten);
    answer(0x82, 0x00, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(
        SecondIdentify(&address, identifyData.data(), out.data(), identifyCode.data(), handle),
        ResultOk);
    EXPECT_EQ(outFirst(8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(unwrittenFrom(8));
    EXPECT_EQ(first(identifyCode.data(), 2), (Bytes{9, 10}));

    unsigned char carrierTime = 0x0A;
    address = sentTo;
    answer(0x84, 0x00, {0x0A});
    EXPECT_EQ(SetCarrierTime(&address, &carrierTime, handle), ResultOk);
    EXPECT_EQ(carrierTime, 0x0A);
    EXPECT_EQ(address, answeredBy);
}

struct ShortCase {
    const char* name;
    std::uint8_t command;
    Bytes data;
    std::function<int()> call;
};

// A Status-0 answer too short for a fixed layout is refused; nothing at all is written.
TEST_F(Outputs, AnswersTooShortForTheirLayoutAreRefused) {
    short word = 0x7777;
    int word1 = 0x7777;
    unsigned char* o = out.data();
    int* ec = &errorCode;
    const int h = handle;
    const ShortCase cases[] = {
        {"CheckPrivacy_G2", 0x0B, {}, [&] { return CheckPrivacy_G2(a, o, ec, h); }},
        {"GetMonza4QTWorkParamter_G2",
         0x11,
         {0x00},
         [&] { return GetMonza4QTWorkParamter_G2(a, e, 1, p, 1, ma, 8, md, o, ec, h); }},
        {"CheckLock_6B", 0x54, {}, [&] { return CheckLock_6B(a, e, 0, o, ec, h); }},
        {"GetBxTagTemperature",
         0x8A,
         {0x19},
         [&] { return GetBxTagTemperature(a, 1, e, &word, ec, h); }},
        {"ON_GetTempData",
         0xE8,
         {0x19},
         [&] { return ON_GetTempData(a, e, 1, p, 1, ma, 8, md, &word, ec, h); }},
        {"Fd_ReadReg",
         0xC1,
         {0x01},
         [&] { return Fd_ReadReg(a, e, 1, p, p, 1, ma, 8, md, o, ec, h); }},
        {"GetEMTmpData, 7 bytes",
         0x86,
         {1, 2, 3, 4, 5, 6, 7},
         [&] { return GetEMTmpData(a, e, 1, 1, 0, p, 1, ma, 8, md, o, &word1, &word1, ec, h); }},
        {"QueryAndIdentify, identity past the frame", 0x80, concat({{0x00, 0x10}, Bytes(20, 0x33)}),
         [&] { return QueryAndIdentify(a, e, 1, o, o, o, o, o, h); }},
        {"QueryAndIdentify, no length",
         0x80,
         {0x00},
         [&] { return QueryAndIdentify(a, e, 1, o, o, o, o, o, h); }},
        {"FirstIdentify", 0x81, {1, 2, 3}, [&] { return FirstIdentify(a, &word1, h); }},
        {"SecondIdentify",
         0x82,
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         [&] { return SecondIdentify(a, p, o, o, h); }},
        {"SetCarrierTime", 0x84, {}, [&] { return SetCarrierTime(a, o, h); }},
    };
    for (const ShortCase& shortAnswer : cases) {
        SCOPED_TRACE(shortAnswer.name);
        answer(shortAnswer.command, 0x00, shortAnswer.data);
        EXPECT_EQ(shortAnswer.call(), ResponseMismatch);
        EXPECT_TRUE(unwrittenFrom(0));
        EXPECT_EQ(word, 0x7777);
        EXPECT_EQ(word1, 0x7777);
        EXPECT_EQ(address, sentTo);
        EXPECT_EQ(errorCode, untouchedCode);
    }
}

TEST_F(Outputs, AnErrorCodeTheAnswerDoesNotCarryIsNotInvented) {
    answer(0x05, 0xFC, {});
    EXPECT_EQ(KillTag_G2(&address, e, 1, p, 1, ma, 8, md, &errorCode, handle), 0xFC);
    EXPECT_EQ(errorCode, untouchedCode);
    answer(0x8A, 0xFB, {});
    short temperature = 0;
    EXPECT_EQ(GetBxTagTemperature(&address, 1, e, &temperature, &errorCode, handle), 0xFB);
    EXPECT_EQ(errorCode, untouchedCode);
    // Fd: 0 after any matching answer, whatever it carries.
    answer(0xC2, 0x00, {});
    EXPECT_EQ(Fd_WriteReg(&address, e, 1, p, p, p, 1, ma, 8, md, &errorCode, handle), ResultOk);
    EXPECT_EQ(errorCode, 0);
}

}  // namespace
}  // namespace varnel::tagops_test

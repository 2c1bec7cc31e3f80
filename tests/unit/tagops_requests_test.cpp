// The request frame of every tag operation: fields in wire order, TagTarget in EPC and mask
// mode, the TagMask lengths, and the limits under which nothing is sent.
#include <functional>

#include "tagops_fixture.hpp"

namespace varnel::tagops_test {
namespace {

struct RequestCase {
    const char* name;
    std::function<void()> call;
    Bytes expected;
};

using Requests = TagOpsTest;

TEST_F(Requests, EveryExportSendsItsFieldsInWireOrder) {
    std::array<unsigned char, 256> out{};
    unsigned char* o = out.data();
    short word = 0;
    int ec = 0;
    int totalLen = 0;
    unsigned char erase[2]{0x00, 0x04};
    unsigned char readLen[2]{0x01, 0x00};
    unsigned char carrier = 0x0A;
    const int h = handle;
    const Bytes aux = first(wd, 4);

    const RequestCase cases[] = {
        // Gen2 memory
        {"ReadData_G2 mask mode, maskLen 12", [&] { ReadData_G2(a, e, 255, 3, 0, 2, p, 1, ma, 12, md, o, &ec, h); },
         commandFrame(0x02, concat({{0xFF, 0x03, 0x00, 0x02}, pw(), mask(1, 12)}))},
        {"ReadData_G2 EPC mode, no EPC words", [&] { ReadData_G2(a, e, 0, 3, 0, 2, p, 1, ma, 12, md, o, &ec, h); },
         commandFrame(0x02, concat({{0x00, 0x03, 0x00, 0x02}, pw()}))},
        {"ReadData_G2 maskLen 0", [&] { ReadData_G2(a, e, 255, 3, 0, 2, p, 1, ma, 0, md, o, &ec, h); },
         commandFrame(0x02, concat({{0xFF, 0x03, 0x00, 0x02}, pw(), mask(1, 0)}))},
        {"ReadData_G2 maskLen 8", [&] { ReadData_G2(a, e, 255, 3, 0, 2, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0x02, concat({{0xFF, 0x03, 0x00, 0x02}, pw(), mask(1, 8)}))},
        {"ReadData_G2 maskLen 9", [&] { ReadData_G2(a, e, 255, 3, 0, 2, p, 1, ma, 9, md, o, &ec, h); },
         commandFrame(0x02, concat({{0xFF, 0x03, 0x00, 0x02}, pw(), mask(1, 9)}))},
        {"ReadData_G2 maskLen 255", [&] { ReadData_G2(a, e, 255, 3, 0, 2, p, 1, ma, 255, md, o, &ec, h); },
         commandFrame(0x02, concat({{0xFF, 0x03, 0x00, 0x02}, pw(), mask(1, 255)}))},
        {"WriteData_G2", [&] { WriteData_G2(a, e, 2, 2, 3, 4, wd, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x03, concat({{0x02, 0x02}, epcWords(2), {0x03, 0x04}, first(wd, 4), pw()}))},
        {"WriteEPC_G2", [&] { WriteEPC_G2(a, p, e, 3, &ec, h); },
         commandFrame(0x04, concat({{0x03}, pw(), epcWords(3)}))},
        {"BlockErase_G2", [&] { BlockErase_G2(a, e, 1, 3, 4, 5, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x07, concat({{0x01}, epcWords(1), {0x03, 0x04, 0x05}, pw()}))},
        {"BlockWrite_G2 mask mode", [&] { BlockWrite_G2(a, e, 1, 255, 3, 4, wd, p, 1, ma, 16, md, &ec, h); },
         commandFrame(0x10, concat({{0x01, 0xFF, 0x03, 0x04}, first(wd, 2), pw(), mask(1, 16)}))},
        {"ExtReadData_G2", [&] { ExtReadData_G2(a, e, 2, 3, two, 5, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0x15, concat({{0x02}, epcWords(2), {0x03, 0x12, 0x34, 0x05}, pw()}))},
        {"ExtWriteData_G2", [&] { ExtWriteData_G2(a, e, 1, 1, 3, two, wd, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x16, concat({{0x01, 0x01}, epcWords(1), {0x03, 0x12, 0x34}, first(wd, 2), pw()}))},
        {"ExtBlockWrite_G2 mask mode", [&] { ExtBlockWrite_G2(a, e, 1, 255, 3, two, wd, p, 2, ma, 9, md, &ec, h); },
         commandFrame(0xCF, concat({{0x01, 0xFF, 0x03, 0x12, 0x34}, first(wd, 2), pw(), mask(2, 9)}))},
        // Gen2 security
        {"KillTag_G2, 6-word EPC", [&] { KillTag_G2(a, e, 6, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x05, concat({{0x06}, epcWords(6), pw()}))},
        {"Lock_G2", [&] { Lock_G2(a, e, 2, 0x03, 0x02, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x06, concat({{0x02}, epcWords(2), {0x03, 0x02}, pw()}))},
        {"SetPrivacyByEPC_G2 mask mode", [&] { SetPrivacyByEPC_G2(a, e, 255, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x08, concat({{0xFF}, pw(), mask(1, 8)}))},
        {"SetPrivacyWithoutEPC_G2", [&] { SetPrivacyWithoutEPC_G2(a, p, &ec, h); }, commandFrame(0x09, pw())},
        {"ResetPrivacy_G2", [&] { ResetPrivacy_G2(a, p, &ec, h); }, commandFrame(0x0A, pw())},
        {"CheckPrivacy_G2", [&] { CheckPrivacy_G2(a, o, &ec, h); }, commandFrame(0x0B, {})},
        {"EASConfigure_G2", [&] { EASConfigure_G2(a, e, 1, p, 0x01, 1, ma, 8, md, &ec, h); },
         commandFrame(0x0C, concat({{0x01}, epcWords(1), pw(), {0x01}}))},
        {"EASAlarm_G2", [&] { EASAlarm_G2(a, &ec, h); }, commandFrame(0x0D, {})},
        {"BlockLock_G2", [&] { BlockLock_G2(a, e, 1, p, 0x07, 1, ma, 8, md, &ec, h); },
         commandFrame(0x0E, concat({{0x01}, epcWords(1), pw(), {0x07}}))},
        {"GetMonza4QTWorkParamter_G2", [&] { GetMonza4QTWorkParamter_G2(a, e, 1, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0x11, concat({{0x01}, epcWords(1), pw()}))},
        {"SetMonza4QTWorkParamter_G2", [&] { SetMonza4QTWorkParamter_G2(a, e, 6, 0x40, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x12, concat({{0x06}, epcWords(6), {0x00, 0x40}, pw()}))},
        {"Untraceable_G2", [&] { Untraceable_G2(a, e, 1, 1, 2, 3, 4, 5, 6, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x1F, concat({{0x01}, epcWords(1), {1, 2, 3, 4, 5, 6}, pw()}))},
        {"Authenticate_G2", [&] { Authenticate_G2(a, e, 1, 1, 2, 3, 4, wd, p, 1, ma, 8, md, o, o, &ec, h); },
         commandFrame(0xE4, concat({{0x01}, epcWords(1), {1, 2, 3, 4}, first(wd, 6), pw()}))},
        {"Protected_mode_G2", [&] { Protected_mode_G2(a, e, 1, 0x01, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xE9, concat({{0x01}, epcWords(1), {0x01}, pw()}))},
        // ISO 18000-6B: the address byte before the UID
        {"ReadData_6B", [&] { ReadData_6B(a, e, 0x12, 8, o, &ec, h); },
         commandFrame(0x52, concat({{0x12}, epcWords(4), {0x08}}))},
        {"WriteData_6B", [&] { WriteData_6B(a, e, 0x10, wd, 4, o, &ec, h); },
         commandFrame(0x53, concat({{0x10}, epcWords(4), first(wd, 4)}))},
        {"Lock_6B", [&] { Lock_6B(a, e, 0x20, &ec, h); }, commandFrame(0x55, concat({{0x20}, epcWords(4)}))},
        {"CheckLock_6B", [&] { CheckLock_6B(a, e, 0x21, o, &ec, h); },
         commandFrame(0x54, concat({{0x21}, epcWords(4)}))},
        // GB/JB
        {"ReadData_GB", [&] { ReadData_GB(a, e, 2, 3, two, 5, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0x58, concat({{0x02}, epcWords(2), {0x03, 0x12, 0x34, 0x05}, pw()}))},
        {"ReadData_JB", [&] { ReadData_JB(a, e, 2, 3, two, 5, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0x58, concat({{0x02}, epcWords(2), {0x03, 0x12, 0x34, 0x05}, pw()}))},
        {"WriteData_GB mask mode", [&] { WriteData_GB(a, e, 1, 255, 3, two, wd, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x59, concat({{0x01, 0xFF, 0x03, 0x12, 0x34}, first(wd, 2), pw(), mask(1, 8)}))},
        {"BlockErase_GB mask mode, maskLen 16",
         [&] { BlockErase_GB(a, e, 255, 3, two, erase, p, 1, ma, 16, md, &ec, h); },
         commandFrame(0x5A, concat({{0xFF, 0x03, 0x12, 0x34, 0x00, 0x04}, pw(), mask(1, 16)}))},
        {"Lock_GB", [&] { Lock_GB(a, e, 1, 1, 2, 3, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x5B, concat({{0x01}, epcWords(1), {1, 2, 3}, pw()}))},
        {"KillTag_JB, 6-word EPC", [&] { KillTag_JB(a, e, 6, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x5C, concat({{0x06}, epcWords(6), pw()}))},
        // Temperature and LED tags
        {"GetTMP_G2", [&] { GetTMP_G2(a, e, 2, 1, 2, o, &ec, h); },
         commandFrame(0x13, concat({{0x02}, epcWords(2), {1, 2}}))},
        {"GetTagTemperature, extraFlag 2", [&] { GetTagTemperature(a, e, 2, 1, 2, 3, 4, 2, o, &ec, h); },
         commandFrame(0x13, concat({{0x02}, epcWords(2), {1, 2}}))},
        {"GetTagTemperature, extraFlag 1", [&] { GetTagTemperature(a, e, 2, 1, 2, 3, 4, 1, o, &ec, h); },
         commandFrame(0x13, concat({{0x02}, epcWords(2), {1, 2, 3, 4}}))},
        {"GetTagTemperatureByTime, extraFlag 1",
         [&] { GetTagTemperatureByTime(a, e, 2, 1, 2, wd, 3, 4, 1, o, &ec, h); },
         commandFrame(0x14, concat({{0x02}, epcWords(2), {1, 2}, first(wd, 6), {3, 4}}))},
        {"GetTagTemperatureByTime, extraFlag 0",
         [&] { GetTagTemperatureByTime(a, e, 2, 1, 2, wd, 3, 4, 0, o, &ec, h); },
         commandFrame(0x14, concat({{0x02}, epcWords(2), {1, 2}, first(wd, 6)}))},
        {"GetBxTagTemperature", [&] { GetBxTagTemperature(a, 2, e, &word, &ec, h); },
         commandFrame(0x8A, concat({{0x02}, epcWords(2)}))},
        {"YL_GetTempData", [&] { YL_GetTempData(a, e, 1, p, 1, ma, 8, md, &word, &ec, h); },
         commandFrame(0xCD, concat({{0x01}, epcWords(1), pw()}))},
        {"ON_GetTempData mask mode", [&] { ON_GetTempData(a, e, 255, p, 1, ma, 8, md, &word, &ec, h); },
         commandFrame(0xE8, concat({{0xFF}, pw(), mask(1, 8)}))},
        {"YL_LED_Controll", [&] { YL_LED_Controll(a, e, 1, 1, 2, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xCE, concat({{0x01}, epcWords(1), {1, 2}, pw()}))},
        {"KLW_LED_Controll", [&] { KLW_LED_Controll(a, e, 1, 5, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xCC, concat({{0x01}, epcWords(1), {5}, pw()}))},
        {"BX_LED_Controll mask mode, maskLen 0", [&] { BX_LED_Controll(a, e, 255, 5, p, 1, ma, 0, md, &ec, h); },
         commandFrame(0xE5, concat({{0xFF, 5}, pw(), mask(1, 0)}))},
        // Fd sensor tags
        {"Fd_InitRegfile", [&] { Fd_InitRegfile(a, e, 1, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xC0, concat({{0x01}, epcWords(1), pw()}))},
        {"Fd_ReadReg, 14-word EPC", [&] { Fd_ReadReg(a, e, 14, two, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0xC1, concat({{14}, epcWords(14), {0x12, 0x34}, pw()}))},
        {"Fd_WriteReg", [&] { Fd_WriteReg(a, e, 1, two, wd, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xC2, concat({{0x01}, epcWords(1), {0x12, 0x34}, first(wd, 2), pw()}))},
        {"Fd_ReadMemory", [&] { Fd_ReadMemory(a, e, 1, two, 8, p, 9, wd, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0xC3, concat({{0x01}, epcWords(1), {0x12, 0x34, 8}, pw(), {9}, aux}))},
        {"Fd_WriteMemory", [&] { Fd_WriteMemory(a, e, 2, two, 3, wd, p, 9, wd, 1, ma, 8, md, &ec, h); },
         commandFrame(0xC4, concat({{0x03, 0x02}, epcWords(2), {0x12, 0x34}, first(wd, 3), pw(), {9}, aux}))},
        {"Fd_GetTemperature", [&] { Fd_GetTemperature(a, e, 1, 1, 2, 3, 4, 5, p, 1, ma, 8, md, &word, &ec, h); },
         commandFrame(0xC5, concat({{0x01}, epcWords(1), {1, 2, 3, 4, 5}, pw()}))},
        {"Fd_StartLogging mask mode", [&] { Fd_StartLogging(a, e, 255, two, wd, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xC6, concat({{0xFF, 0x12, 0x34}, first(wd, 2), pw(), mask(1, 8)}))},
        {"Fd_StopLogging", [&] { Fd_StopLogging(a, e, 1, wd, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xC7, concat({{0x01}, epcWords(1), aux, pw()}))},
        {"Fd_OP_Mode_Chk", [&] { Fd_OP_Mode_Chk(a, e, 1, 7, p, 1, ma, 8, md, &word, &ec, h); },
         commandFrame(0xC8, concat({{0x01}, epcWords(1), {7}, pw()}))},
        {"Fd_LedCtr", [&] { Fd_LedCtr(a, e, 1, 7, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xC9, concat({{0x01}, epcWords(1), {7}, pw()}))},
        {"Fd_DeepSleep", [&] { Fd_DeepSleep(a, e, 1, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0xCA, concat({{0x01}, epcWords(1), pw()}))},
        {"Fd_ExtReadMemory",
         [&] { Fd_ExtReadMemory(a, e, 1, two, readLen, p, 9, wd, 1, ma, 8, md, o, &totalLen, &ec, h); },
         commandFrame(0xCB, concat({{0x01}, epcWords(1), {0x12, 0x34, 0x01, 0x00}, pw(), {9}, aux}))},
        // Sensor data, SPI, alarm, identify
        {"GetEMTmpData", [&] { GetEMTmpData(a, e, 1, 1, 2, p, 1, ma, 8, md, o, &ec, &ec, &ec, h); },
         commandFrame(0x86, concat({{0x01}, epcWords(1), {1, 2}, pw()}))},
        {"GetSPI", [&] { GetSPI(a, e, 1, 3, 4, 1, 2, 3, wd, p, 1, ma, 8, md, o, &ec, h); },
         commandFrame(0x87, concat({{0x03, 0x01}, epcWords(1), {4, 1, 2, 3}, first(wd, 3), pw()}))},
        {"GetSPI mask mode", [&] { GetSPI(a, e, 255, 3, 4, 1, 2, 3, wd, p, 1, ma, 9, md, o, &ec, h); },
         commandFrame(0x87, concat({{0x03, 0xFF, 4, 1, 2, 3}, first(wd, 3), pw(), mask(1, 9)}))},
        {"ResetAlarm mask mode", [&] { ResetAlarm(a, e, 255, p, 1, ma, 8, md, &ec, h); },
         commandFrame(0x88, concat({{0xFF}, pw(), mask(1, 8)}))},
        {"QueryAndIdentify", [&] { QueryAndIdentify(a, e, 2, o, o, o, o, o, h); },
         commandFrame(0x80, concat({{0x02}, epcWords(2)}))},
        {"FirstIdentify", [&] { FirstIdentify(a, &ec, h); }, commandFrame(0x81, {})},
        {"SecondIdentify", [&] { SecondIdentify(a, wd, o, o, h); }, commandFrame(0x82, first(wd, 8))},
        {"SetCarrierTime", [&] { SetCarrierTime(a, &carrier, h); }, commandFrame(0x84, {0x0A})},
    };
    for (const RequestCase& request : cases) {
        SCOPED_TRACE(request.name);
        const std::size_t before = sent().size();
        request.call();
        ASSERT_EQ(sent().size(), before + 1);
        EXPECT_EQ(lastSent(), request.expected);
    }
    // The worked examples' lengths.
    EXPECT_EQ(cases[0].expected[0], 0x12);
    EXPECT_EQ(cases[13].expected[0], 0x15);
}

TEST_F(Requests, GbAndJbNamesAreOneEntryPoint) {
    EXPECT_EQ(&ReadData_GB, &ReadData_JB);
    EXPECT_EQ(&WriteData_GB, &WriteData_JB);
    EXPECT_EQ(&BlockErase_GB, &BlockErase_JB);
    EXPECT_EQ(&Lock_GB, &Lock_JB);
    EXPECT_EQ(&KillTag_GB, &KillTag_JB);
}

struct LimitCase {
    const char* name;
    std::function<int()> call;
    bool sent;
};

// Out-of-range targets and frames past the 256-byte txFrame are refused with ParameterError;
// nothing is sent and no output written. The largest accepted values are sent.
TEST_F(Requests, LimitsRefuseBeforeSending) {
    std::array<unsigned char, 256> out{};
    unsigned char* o = out.data();
    short word = 0;
    int* ec = &errorCode;
    const int h = handle;

    const LimitCase cases[] = {
        {"Gen2 31 words", [&] { return ReadData_G2(a, e, 31, 3, 0, 2, p, 1, ma, 8, md, o, ec, h); },
         true},
        {"Gen2 32 words", [&] { return ReadData_G2(a, e, 32, 3, 0, 2, p, 1, ma, 8, md, o, ec, h); },
         false},
        {"Gen2 254 words", [&] { return Lock_G2(a, e, 254, 0, 0, p, 1, ma, 8, md, ec, h); }, false},
        {"Lock_G2 40 words", [&] { return Lock_G2(a, e, 40, 0, 0, p, 1, ma, 8, md, ec, h); },
         false},
        {"GB 15 words", [&] { return ReadData_GB(a, e, 15, 3, two, 2, p, 1, ma, 8, md, o, ec, h); },
         true},
        {"GB read 16", [&] { return ReadData_GB(a, e, 16, 3, two, 2, p, 1, ma, 8, md, o, ec, h); },
         false},
        {"GB write 16",
         [&] { return WriteData_JB(a, e, 1, 16, 3, two, wd, p, 1, ma, 8, md, ec, h); }, false},
        {"GB erase 16",
         [&] { return BlockErase_GB(a, e, 16, 3, two, two, p, 1, ma, 8, md, ec, h); }, false},
        {"GB lock 16", [&] { return Lock_JB(a, e, 16, 1, 2, 3, p, 1, ma, 8, md, ec, h); }, false},
        {"GB kill 16", [&] { return KillTag_GB(a, e, 16, p, 1, ma, 8, md, ec, h); }, false},
        {"Fd 14 words", [&] { return Fd_ReadReg(a, e, 14, two, p, 1, ma, 8, md, o, ec, h); }, true},
        {"Fd 15 words", [&] { return Fd_ReadReg(a, e, 15, two, p, 1, ma, 8, md, o, ec, h); },
         false},
        {"Fd_ExtReadMemory 15 words",
         [&] { return Fd_ExtReadMemory(a, e, 15, two, two, p, 0, wd, 1, ma, 8, md, o, ec, ec, h); },
         false},
        {"temperature 14 words", [&] { return GetTMP_G2(a, e, 14, 1, 2, o, ec, h); }, true},
        {"temperature 15 words", [&] { return GetTMP_G2(a, e, 15, 1, 2, o, ec, h); }, false},
        {"temperature has no mask mode", [&] { return GetTMP_G2(a, e, 255, 1, 2, o, ec, h); },
         false},
        {"by time 15 words",
         [&] { return GetTagTemperatureByTime(a, e, 15, 1, 2, wd, 3, 4, 1, o, ec, h); }, false},
        {"Bx 125 words fill the frame",
         [&] { return GetBxTagTemperature(a, 125, e, &word, ec, h); }, true},
        {"Bx 126 words", [&] { return GetBxTagTemperature(a, 126, e, &word, ec, h); }, false},
        {"sensor 15 words", [&] { return ResetAlarm(a, e, 15, p, 1, ma, 8, md, ec, h); }, true},
        {"sensor 16 words",
         [&] { return GetEMTmpData(a, e, 16, 0, 0, p, 1, ma, 8, md, o, ec, ec, ec, h); }, false},
        {"identify 16 words", [&] { return QueryAndIdentify(a, e, 16, o, o, o, o, o, h); }, false},
        {"identify has no mask mode", [&] { return QueryAndIdentify(a, e, 255, o, o, o, o, o, h); },
         false},
        // Lengths the protocol does not bound, against the space left in the frame.
        {"WriteData_G2 121 words",
         [&] { return WriteData_G2(a, e, 121, 0, 3, 0, wd, p, 1, ma, 8, md, ec, h); }, true},
        {"WriteData_G2 122 words",
         [&] { return WriteData_G2(a, e, 122, 0, 3, 0, wd, p, 1, ma, 8, md, ec, h); }, false},
        {"BlockWrite_G2 103 words, 255-bit mask",
         [&] { return BlockWrite_G2(a, e, 103, 255, 3, 0, wd, p, 1, ma, 255, md, ec, h); }, true},
        {"BlockWrite_G2 104 words, 255-bit mask",
         [&] { return BlockWrite_G2(a, e, 104, 255, 3, 0, wd, p, 1, ma, 255, md, ec, h); }, false},
        {"WriteEPC_G2 123 words", [&] { return WriteEPC_G2(a, p, wd, 123, ec, h); }, true},
        {"WriteEPC_G2 124 words", [&] { return WriteEPC_G2(a, p, wd, 124, ec, h); }, false},
        {"WriteData_6B 242 bytes", [&] { return WriteData_6B(a, e, 0, wd, 242, o, ec, h); }, true},
        {"WriteData_6B 243 bytes", [&] { return WriteData_6B(a, e, 0, wd, 243, o, ec, h); }, false},
        {"Fd_WriteMemory 238 bytes",
         [&] { return Fd_WriteMemory(a, e, 0, two, 238, wd, p, 0, wd, 1, ma, 8, md, ec, h); },
         true},
        {"Fd_WriteMemory 239 bytes",
         [&] { return Fd_WriteMemory(a, e, 0, two, 239, wd, p, 0, wd, 1, ma, 8, md, ec, h); },
         false},
        {"GetSPI 241 command bytes",
         [&] { return GetSPI(a, e, 0, 241, 4, 1, 2, 3, wd, p, 1, ma, 8, md, o, ec, h); }, true},
        {"GetSPI 242 command bytes",
         [&] { return GetSPI(a, e, 0, 242, 4, 1, 2, 3, wd, p, 1, ma, 8, md, o, ec, h); }, false},
        // Missing inputs.
        {"null password", [&] { return KillTag_G2(a, e, 1, nullptr, 1, ma, 8, md, ec, h); }, false},
        {"null EPC", [&] { return KillTag_G2(a, nullptr, 1, p, 1, ma, 8, md, ec, h); }, false},
        {"null mask bits", [&] { return KillTag_G2(a, e, 255, p, 1, ma, 8, nullptr, ec, h); },
         false},
        {"null time",
         [&] { return GetTagTemperatureByTime(a, e, 1, 1, 2, nullptr, 3, 4, 1, o, ec, h); }, false},
    };
    for (const LimitCase& limit : cases) {
        SCOPED_TRACE(limit.name);
        const std::size_t before = sent().size();
        const int result = limit.call();
        EXPECT_EQ(sent().size(), before + (limit.sent ? 1 : 0));
        if (limit.sent) {
            EXPECT_LE(lastSent().size(), txFrameSize);
            EXPECT_EQ(result, CommError);  // no reader answers here
        } else {
            EXPECT_EQ(result, ParameterError);
        }
        EXPECT_EQ(address, sentTo);
        EXPECT_EQ(errorCode, untouchedCode);
    }
    EXPECT_EQ(InvalidHandle, WriteData_G2(a, e, 1, 1, 3, 0, wd, p, 1, ma, 8, md, ec, 256));
}

}  // namespace
}  // namespace varnel::tagops_test

// How every tag operation maps the reader's answer: Status 0, TagError 0xFC, another Status,
// a wrong echo, a bad CRC and silence, against its family's errorCode and address rules; the
// awaitingInventory flag while the answer is awaited; and the password wiped after the call.
#include <functional>

#include "tagops/tag_access.hpp"
#include "tagops_fixture.hpp"

namespace varnel::tagops_test {
namespace {

using tagops::AddressOut;
using tagops::ErrorRule;

struct Probe {
    const char* name;
    std::uint8_t command;
    ErrorRule errors;
    AddressOut address;
    bool awaiting;
    std::function<int(unsigned char* address, int* errorCode)> call;
};

// The first data byte of each scripted answer.
constexpr std::uint8_t tagError = 0xFC;
constexpr std::uint8_t successByte = 0x05;
constexpr std::uint8_t tagErrorByte = 0x0B;
constexpr std::uint8_t otherStatus = 0xFB;
constexpr std::uint8_t otherByte = 0x07;

// *errorCode after Status 0, 0xFC and 0xFB, per family.
int expectedCode(ErrorRule rule, std::uint8_t status) {
    const int column = status == 0 ? 0 : status == tagError ? 1 : 2;
    const int u = untouchedCode;
    switch (rule) {
        case ErrorRule::TagError:
            return std::array{-1, int{tagErrorByte}, u}[column];
        case ErrorRule::TagErrorOnly:
            return std::array{u, int{tagErrorByte}, u}[column];
        case ErrorRule::Fd:
            return 0;
        case ErrorRule::FdFirstByte:
            return std::array{int{successByte}, 0, 0}[column];
        case ErrorRule::Bx:
            return std::array{0, int{tagErrorByte}, int{otherByte}}[column];
        case ErrorRule::None:
            return u;
    }
    return u;
}

std::uint8_t expectedAddress(AddressOut rule, std::uint8_t status) {
    if (rule == AddressOut::OnAnswer || (rule == AddressOut::OnSuccess && status == 0))
        return answeredBy;
    return sentTo;
}

struct Responses : TagOpsTest {
    std::array<unsigned char, 256> out{};
    short word = 0;
    int word1 = 0;
    unsigned char* o = out.data();

    std::vector<Probe> probes() {
        using enum ErrorRule;
        using enum AddressOut;
        using A = unsigned char*;
        using C = int*;
        return {
            {"ReadData_G2", 0x02, TagError, OnSuccess, true,
             [this](A a, C ec) {
                 return ReadData_G2(a, e, 1, 3, 0, 2, p, 1, ma, 8, md, o, ec, handle);
             }},
            {"WriteData_G2", 0x03, TagError, OnSuccess, true,
             [this](A a, C ec) {
                 return WriteData_G2(a, e, 1, 1, 3, 0, wd, p, 1, ma, 8, md, ec, handle);
             }},
            {"WriteEPC_G2", 0x04, TagError, Never, true,
             [this](A a, C ec) { return WriteEPC_G2(a, p, e, 2, ec, handle); }},
            {"BlockErase_G2", 0x07, TagError, Never, false,
             [this](A a, C ec) {
                 return BlockErase_G2(a, e, 1, 3, 0, 2, p, 1, ma, 8, md, ec, handle);
             }},
            {"BlockWrite_G2", 0x10, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return BlockWrite_G2(a, e, 1, 1, 3, 0, wd, p, 1, ma, 8, md, ec, handle);
             }},
            {"ExtReadData_G2", 0x15, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return ExtReadData_G2(a, e, 1, 3, two, 2, p, 1, ma, 8, md, o, ec, handle);
             }},
            {"ExtWriteData_G2", 0x16, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return ExtWriteData_G2(a, e, 1, 1, 3, two, wd, p, 1, ma, 8, md, ec, handle);
             }},
            {"ExtBlockWrite_G2", 0xCF, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return ExtBlockWrite_G2(a, e, 1, 1, 3, two, wd, p, 1, ma, 8, md, ec, handle);
             }},
            {"KillTag_G2", 0x05, TagError, Never, false,
             [this](A a, C ec) { return KillTag_G2(a, e, 1, p, 1, ma, 8, md, ec, handle); }},
            {"Lock_G2", 0x06, TagError, Never, false,
             [this](A a, C ec) { return Lock_G2(a, e, 1, 1, 2, p, 1, ma, 8, md, ec, handle); }},
            {"SetPrivacyByEPC_G2", 0x08, TagError, Never, false,
             [this](A a, C ec) {
                 return SetPrivacyByEPC_G2(a, e, 1, p, 1, ma, 8, md, ec, handle);
             }},
            {"SetPrivacyWithoutEPC_G2", 0x09, TagError, Never, false,
             [this](A a, C ec) { return SetPrivacyWithoutEPC_G2(a, p, ec, handle); }},
            {"ResetPrivacy_G2", 0x0A, TagError, Never, false,
             [this](A a, C ec) { return ResetPrivacy_G2(a, p, ec, handle); }},
            {"CheckPrivacy_G2", 0x0B, TagError, Never, false,
             [this](A a, C ec) { return CheckPrivacy_G2(a, o, ec, handle); }},
            {"EASConfigure_G2", 0x0C, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return EASConfigure_G2(a, e, 1, p, 1, 1, ma, 8, md, ec, handle);
             }},
            {"EASAlarm_G2", 0x0D, TagError, OnSuccess, false,
             [this](A a, C ec) { return EASAlarm_G2(a, ec, handle); }},
            {"BlockLock_G2", 0x0E, TagError, Never, false,
             [this](A a, C ec) { return BlockLock_G2(a, e, 1, p, 1, 1, ma, 8, md, ec, handle); }},
            {"GetMonza4QTWorkParamter_G2", 0x11, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return GetMonza4QTWorkParamter_G2(a, e, 1, p, 1, ma, 8, md, o, ec, handle);
             }},
            {"SetMonza4QTWorkParamter_G2", 0x12, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return SetMonza4QTWorkParamter_G2(a, e, 1, 0x40, p, 1, ma, 8, md, ec, handle);
             }},
            {"Untraceable_G2", 0x1F, TagError, Never, false,
             [this](A a, C ec) {
                 return Untraceable_G2(a, e, 1, 1, 2, 3, 4, 5, 6, p, 1, ma, 8, md, ec, handle);
             }},
            {"Authenticate_G2", 0xE4, TagError, Never, false,
             [this](A a, C ec) {
                 return Authenticate_G2(a, e, 1, 1, 2, 3, 4, wd, p, 1, ma, 8, md, o, o + 1, ec,
                                        handle);
             }},
            {"Protected_mode_G2", 0xE9, TagError, Never, false,
             [this](A a, C ec) {
                 return Protected_mode_G2(a, e, 1, 1, p, 1, ma, 8, md, ec, handle);
             }},
            {"ReadData_6B", 0x52, TagError, OnAnswer, false,
             [this](A a, C ec) { return ReadData_6B(a, e, 0, 8, o, ec, handle); }},
            {"WriteData_6B", 0x53, TagError, OnAnswer, false,
             [this](A a, C ec) { return WriteData_6B(a, e, 0, wd, 4, o, ec, handle); }},
            {"Lock_6B", 0x55, TagError, OnAnswer, false,
             [this](A a, C ec) { return Lock_6B(a, e, 0, ec, handle); }},
            {"CheckLock_6B", 0x54, TagError, OnSuccess, false,
             [this](A a, C ec) { return CheckLock_6B(a, e, 0, o, ec, handle); }},
            {"ReadData_GB", 0x58, TagError, OnSuccess, true,
             [this](A a, C ec) {
                 return ReadData_GB(a, e, 1, 3, two, 2, p, 1, ma, 8, md, o, ec, handle);
             }},
            {"WriteData_JB", 0x59, TagError, OnSuccess, true,
             [this](A a, C ec) {
                 return WriteData_JB(a, e, 1, 1, 3, two, wd, p, 1, ma, 8, md, ec, handle);
             }},
            {"BlockErase_GB", 0x5A, TagError, Never, false,
             [this](A a, C ec) {
                 return BlockErase_GB(a, e, 1, 3, two, two, p, 1, ma, 8, md, ec, handle);
             }},
            {"Lock_JB", 0x5B, TagError, Never, false,
             [this](A a, C ec) { return Lock_JB(a, e, 1, 1, 2, 3, p, 1, ma, 8, md, ec, handle); }},
            {"KillTag_GB", 0x5C, TagError, Never, false,
             [this](A a, C ec) { return KillTag_GB(a, e, 1, p, 1, ma, 8, md, ec, handle); }},
            {"GetTMP_G2", 0x13, TagError, OnSuccess, false,
             [this](A a, C ec) { return GetTMP_G2(a, e, 1, 1, 2, o, ec, handle); }},
            {"GetTagTemperature", 0x13, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return GetTagTemperature(a, e, 1, 1, 2, 3, 4, 1, o, ec, handle);
             }},
            {"GetTagTemperatureByTime", 0x14, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return GetTagTemperatureByTime(a, e, 1, 1, 2, wd, 3, 4, 1, o, ec, handle);
             }},
            {"GetBxTagTemperature", 0x8A, Bx, Never, false,
             [this](A a, C ec) { return GetBxTagTemperature(a, 1, e, &word, ec, handle); }},
            {"YL_GetTempData", 0xCD, TagError, Never, false,
             [this](A a, C ec) {
                 return YL_GetTempData(a, e, 1, p, 1, ma, 8, md, &word, ec, handle);
             }},
            {"ON_GetTempData", 0xE8, TagError, Never, false,
             [this](A a, C ec) {
                 return ON_GetTempData(a, e, 1, p, 1, ma, 8, md, &word, ec, handle);
             }},
            {"YL_LED_Controll", 0xCE, TagErrorOnly, Never, false,
             [this](A a, C ec) {
                 return YL_LED_Controll(a, e, 1, 1, 2, p, 1, ma, 8, md, ec, handle);
             }},
            {"KLW_LED_Controll", 0xCC, TagErrorOnly, Never, false,
             [this](A a, C ec) {
                 return KLW_LED_Controll(a, e, 1, 1, p, 1, ma, 8, md, ec, handle);
             }},
            {"BX_LED_Controll", 0xE5, TagErrorOnly, Never, false,
             [this](A a, C ec) {
                 return BX_LED_Controll(a, e, 1, 1, p, 1, ma, 8, md, ec, handle);
             }},
            {"Fd_InitRegfile", 0xC0, Fd, Never, true,
             [this](A a, C ec) { return Fd_InitRegfile(a, e, 1, p, 1, ma, 8, md, ec, handle); }},
            {"Fd_ReadReg", 0xC1, Fd, Never, true,
             [this](A a, C ec) {
                 return Fd_ReadReg(a, e, 1, two, p, 1, ma, 8, md, o, ec, handle);
             }},
            {"Fd_WriteReg", 0xC2, FdFirstByte, Never, true,
             [this](A a, C ec) {
                 return Fd_WriteReg(a, e, 1, two, two, p, 1, ma, 8, md, ec, handle);
             }},
            {"Fd_ReadMemory", 0xC3, Fd, Never, true,
             [this](A a, C ec) {
                 return Fd_ReadMemory(a, e, 1, two, 8, p, 0, wd, 1, ma, 8, md, o, ec, handle);
             }},
            {"Fd_WriteMemory", 0xC4, FdFirstByte, Never, true,
             [this](A a, C ec) {
                 return Fd_WriteMemory(a, e, 1, two, 2, wd, p, 0, wd, 1, ma, 8, md, ec, handle);
             }},
            {"Fd_GetTemperature", 0xC5, Fd, Never, true,
             [this](A a, C ec) {
                 return Fd_GetTemperature(a, e, 1, 1, 2, 3, 4, 5, p, 1, ma, 8, md, &word, ec,
                                          handle);
             }},
            {"Fd_StartLogging", 0xC6, FdFirstByte, Never, true,
             [this](A a, C ec) {
                 return Fd_StartLogging(a, e, 1, two, two, p, 1, ma, 8, md, ec, handle);
             }},
            {"Fd_StopLogging", 0xC7, Fd, Never, true,
             [this](A a, C ec) {
                 return Fd_StopLogging(a, e, 1, wd, p, 1, ma, 8, md, ec, handle);
             }},
            {"Fd_OP_Mode_Chk", 0xC8, Fd, Never, true,
             [this](A a, C ec) {
                 return Fd_OP_Mode_Chk(a, e, 1, 1, p, 1, ma, 8, md, &word, ec, handle);
             }},
            {"Fd_LedCtr", 0xC9, Fd, Never, true,
             [this](A a, C ec) { return Fd_LedCtr(a, e, 1, 1, p, 1, ma, 8, md, ec, handle); }},
            {"Fd_DeepSleep", 0xCA, Fd, Never, true,
             [this](A a, C ec) { return Fd_DeepSleep(a, e, 1, p, 1, ma, 8, md, ec, handle); }},
            {"GetEMTmpData", 0x86, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return GetEMTmpData(a, e, 1, 0, 0, p, 1, ma, 8, md, o, &word1, &word1, ec, handle);
             }},
            {"GetSPI", 0x87, TagError, OnSuccess, false,
             [this](A a, C ec) {
                 return GetSPI(a, e, 1, 2, 4, 1, 2, 3, wd, p, 1, ma, 8, md, o, ec, handle);
             }},
            {"ResetAlarm", 0x88, TagError, OnSuccess, false,
             [this](A a, C ec) { return ResetAlarm(a, e, 1, p, 1, ma, 8, md, ec, handle); }},
            {"QueryAndIdentify", 0x80, None, OnSuccess, false,
             [this](A a, C) { return QueryAndIdentify(a, e, 1, o, o, o, o, o, handle); }},
            {"FirstIdentify", 0x81, None, OnSuccess, false,
             [this](A a, C) { return FirstIdentify(a, &word1, handle); }},
            {"SecondIdentify", 0x82, None, OnSuccess, false,
             [this](A a, C) { return SecondIdentify(a, wd, o, o, handle); }},
            {"SetCarrierTime", 0x84, None, OnSuccess, false,
             [this](A a, C) { return SetCarrierTime(a, o, handle); }},
        };
    }

    static Bytes answerData(std::uint8_t firstByte) {
        Bytes data(32, 0x00);
        data[0] = firstByte;
        return data;
    }
};

TEST_F(Responses, StatusErrorCodeAndAddressFollowTheFamilyRules) {
    const struct {
        std::uint8_t status;
        std::uint8_t firstByte;
    } answers[] = {{0x00, successByte}, {tagError, tagErrorByte}, {otherStatus, otherByte}};
    bool awaitingAtSend = false;
    script.responder = [&](const Bytes&, testing::Script&) {
        awaitingAtSend = c.awaitingInventory.load() != 0;
    };

    for (const Probe& probe : probes()) {
        for (const auto& reply : answers) {
            SCOPED_TRACE(::testing::Message() << probe.name << " Status " << int{reply.status});
            address = sentTo;
            errorCode = untouchedCode;
            answer(probe.command, reply.status, answerData(reply.firstByte));
            EXPECT_EQ(probe.call(&address, &errorCode), reply.status);
            EXPECT_EQ(errorCode, expectedCode(probe.errors, reply.status));
            EXPECT_EQ(address, expectedAddress(probe.address, reply.status));
            EXPECT_EQ(awaitingAtSend, probe.awaiting);
            EXPECT_EQ(c.awaitingInventory.load(), 0);
            EXPECT_TRUE(std::all_of(c.txFrame.begin(), c.txFrame.end(), [](auto b) {
                return b == 0;
            })) << "the request, password included, stays in txFrame";
        }
    }
}

TEST_F(Responses, AWrongEchoOrSilenceWritesNothing) {
    for (const Probe& probe : probes()) {
        SCOPED_TRACE(probe.name);
        address = sentTo;
        errorCode = untouchedCode;
        // The answer of another command (0xFC, so that an error code would be taken from it).
        answer(static_cast<std::uint8_t>(probe.command ^ 0x01), tagError, answerData(tagErrorByte));
        EXPECT_EQ(probe.call(&address, &errorCode), ResponseMismatch);
        EXPECT_EQ(probe.call(&address, &errorCode), CommError);
        EXPECT_EQ(address, sentTo);
        EXPECT_EQ(errorCode, untouchedCode);
    }
}

TEST_F(Responses, ABadCrcWritesNothing) {
    // The USB receive leaves the CRC to the exchange, so a corrupt frame reaches the check.
    auto usb = testing::installTestConnection(*clock, UsbTransport);
    handle = usb->handle;
    for (const Probe& probe : probes()) {
        SCOPED_TRACE(probe.name);
        address = sentTo;
        errorCode = untouchedCode;
        Bytes corrupt =
            responseFrame(answeredBy, probe.command, tagError, answerData(tagErrorByte));
        corrupt[5] ^= 0x40;
        usb->script->afterNextSend(2, corrupt);
        EXPECT_EQ(probe.call(&address, &errorCode), CrcError);
        EXPECT_EQ(address, sentTo);
        EXPECT_EQ(errorCode, untouchedCode);
    }
}

}  // namespace
}  // namespace varnel::tagops_test

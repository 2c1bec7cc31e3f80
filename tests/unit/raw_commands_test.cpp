#include <gtest/gtest.h>

#include <algorithm>

#include "core/scan_receive.hpp"
#include "scripted_transport.hpp"

namespace varnel {
namespace {

using testing::Bytes;
using testing::concat;
using testing::responseFrame;

constexpr std::uint8_t requestAdr = 0x03;
constexpr std::uint8_t answerAdr = 0x07;

Bytes commandFrame(std::uint8_t command, const Bytes& data) {
    return testing::commandFrame(requestAdr, command, data);
}

struct RawTest : ::testing::Test {
    testing::ScopedVirtualClock clock{1000};
    std::unique_ptr<testing::TestConnection> test;
    testing::Script* script = nullptr;
    unsigned char address = requestAdr;

    void connect(TransportKind kind, testing::ReadWait wait = testing::ReadWait::Immediate) {
        test.reset();
        // The handshake would have learnt the reader's address.
        test = testing::installTestConnection(*clock, kind, wait, answerAdr);
        script = test->script.get();
    }
    int handle() const { return test->handle; }
    std::uint32_t now() { return clock->now(); }
};

// The two pass-through commands and their scan receive, on both stream transports.
struct ScanTest : RawTest, ::testing::WithParamInterface<TransportKind> {
    ScanTest() { connect(GetParam()); }
    std::array<unsigned char, 256> reply{};
    unsigned char replyLength = 0xCC;

    int transparent(unsigned char dataLength, const unsigned char* data) {
        return TransparentCMD(&address, 0x21, dataLength, data, &replyLength, reply.data(),
                              handle());
    }
};

INSTANTIATE_TEST_SUITE_P(Streams, ScanTest, ::testing::Values(SerialTransport, TcpTransport),
                         [](const auto& info) {
                             return info.param == SerialTransport ? "Serial" : "Tcp";
                         });

TEST_P(ScanTest, AtModeReplyIsTheLastSixBytesReceived) {
    script->afterNextSend(5, Bytes{0x11, 0x05, 0x33});
    script->afterNextSend(20, responseFrame(answerAdr, 0x4D, 0x00));
    EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), ResultOk);
    EXPECT_EQ(script->sent(), std::vector<Bytes>{commandFrame(0x4D, {0x01})});
    EXPECT_EQ(address, answerAdr);

    address = requestAdr;
    script->afterNextSend(5, responseFrame(answerAdr, 0x4D, 0x05));
    EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), 0x05);
    EXPECT_EQ(address, requestAdr);
}

TEST_P(ScanTest, TimeLimitsOfTheScan) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, Bytes>> arrivals;
        std::uint32_t limit;
    };
    const Bytes answer = responseFrame(answerAdr, 0x4D, 0x00);
    std::vector<Case> cases = {
        {"silence", {}, 7000},
        {"a trickle of bytes does not stretch the wait", {}, 10000},
    };
    for (std::uint32_t t = 100; t < 12000; t += 500) cases[1].arrivals.push_back({t, Bytes{0x42}});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        connect(GetParam());
        for (const auto& [delay, bytes] : k.arrivals) script->afterNextSend(delay, bytes);
        const std::uint32_t start = now();
        EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), CommError);
        EXPECT_GT(now() - start, k.limit);
        EXPECT_LE(now() - start, k.limit + 5);
        EXPECT_EQ(address, requestAdr);
    }
}

TEST_P(ScanTest, CrcAndEchoOfTheScannedReplyAreChecked) {
    Bytes corrupt = responseFrame(answerAdr, 0x4D, 0x00);
    corrupt[4] ^= 0x01;
    script->afterNextSend(5, corrupt);
    EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), CrcError);
    script->afterNextSend(5, responseFrame(answerAdr, 0x4C, 0x00));
    EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), ResponseMismatch);
    EXPECT_EQ(address, requestAdr);
}

TEST_P(ScanTest, TransparentReplyIsTheFrameWithStatusZeroEndingAtTheLastByte) {
    const unsigned char data[3] = {0xA1, 0xA2, 0xA3};
    // Leading bytes, one of them a Len that reaches the end but without Status 0.
    script->afterNextSend(5, concat({Bytes{0x0B, 0x00, 0x4E, 0x01},
                                     responseFrame(answerAdr, 0x4E, 0x00, {7, 8, 9})}));
    ASSERT_EQ(transparent(3, data), ResultOk);
    EXPECT_EQ(script->sent().back(), commandFrame(0x4E, {0x21, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(replyLength, 3);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), Bytes({7, 8, 9, 0}));
    EXPECT_EQ(address, requestAdr);

    script->afterNextSend(5, responseFrame(answerAdr, 0x4E, 0x00));
    ASSERT_EQ(transparent(0, nullptr), ResultOk);
    EXPECT_EQ(script->sent().back(), commandFrame(0x4E, {0x21}));
    EXPECT_EQ(replyLength, 0);
}

// The reply is taken as soon as its last byte is in, whatever follows it or its Status says.
TEST_P(ScanTest, TheReplyIsTakenWhereverItStands) {
    script->afterNextSend(5, concat({responseFrame(answerAdr, 0x4D, 0x00), Bytes{0x01}}));
    std::uint32_t start = now();
    EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), ResultOk);
    EXPECT_LE(now() - start, 10u);

    script->afterNextSend(5, responseFrame(answerAdr, 0x4E, 0x05, {7}));
    start = now();
    EXPECT_EQ(transparent(0, nullptr), 0x05);
    EXPECT_LE(now() - start, 10u);
    EXPECT_EQ(replyLength, 0xCC);
}

TEST_P(ScanTest, TransparentDataPastOneFrameIsRefusedUnsent) {
    const Bytes data(255, 0x5A);
    EXPECT_EQ(transparent(251, data.data()), ParameterError);
    EXPECT_EQ(transparent(255, data.data()), ParameterError);
    EXPECT_EQ(transparent(4, nullptr), ParameterError);
    EXPECT_TRUE(script->sent().empty());
    // 250 bytes make the largest frame.
    EXPECT_EQ(transparent(250, data.data()), CommError);
    ASSERT_EQ(script->sent().size(), 1u);
    EXPECT_EQ(script->sent()[0].size(), 256u);
    EXPECT_EQ(script->sent()[0][0], 0xFF);
}

TEST_P(ScanTest, AFloodLongerThanTheAreaStillEndsInTheReply) {
    for (std::uint32_t i = 0; i < 60; ++i) script->afterNextSend(5 + i, Bytes(256, 0x42));
    script->afterNextSend(100, responseFrame(answerAdr, 0x4E, 0x00, {1, 2}));
    ASSERT_EQ(transparent(0, nullptr), ResultOk);
    EXPECT_EQ(replyLength, 2);
}

TEST_F(RawTest, ScanIsNotServedOnUsbOrWithoutATransport) {
    connect(UsbTransport);
    EXPECT_EQ(ChangeATMode(&address, 0x01, handle()), InvalidHandle);
    EXPECT_EQ(script->sent().size(), 1u);

    connect(SerialTransport);
    std::int32_t count = -1;
    script->open = false;
    EXPECT_EQ(
        receiveScan(*test->connection, test->connection->rxFrame, count, ScanMode::AtModeReply),
        InvalidHandle);
    EXPECT_EQ(count, 0);
}

TEST_F(RawTest, StartAndStopReadReturnTheStatusAndLeaveTheAddress) {
    connect(TcpTransport);
    script->afterNextSend(5, responseFrame(answerAdr, 0x50, 0x05, {1, 2, 3}));
    EXPECT_EQ(StartRead(&address, 0x02, handle()), 0x05);
    EXPECT_EQ(script->sent().back(), commandFrame(0x50, {0x02}));
    // Streamed output still in flight is skipped until the stop answer.
    script->afterNextSend(5, concat({responseFrame(answerAdr, 0x50, 0x00, {9, 9}),
                                     Bytes{0xEE, 0x01}, responseFrame(answerAdr, 0x51, 0x00)}));
    EXPECT_EQ(StopRead(&address, handle()), ResultOk);
    EXPECT_EQ(script->sent().back(), commandFrame(0x51, {}));
    EXPECT_EQ(address, requestAdr);
}

TEST_F(RawTest, RawReadsHandOverWhatArrivedOnEveryTransport) {
    std::array<unsigned char, 2048> buffer;
    int count = -1;
    const Bytes stream{0x11, 0x00, 0xEE, 0x37};
    for (TransportKind kind : {SerialTransport, TcpTransport, UsbTransport}) {
        SCOPED_TRACE(kind);
        connect(kind);
        script->at(now(), stream);
        ASSERT_EQ(GetRfidTagData(nullptr, buffer.data(), &count, handle()), ResultOk);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), stream);
        script->at(now(), stream);
        ASSERT_EQ(ReadActiveModeData(buffer.data(), &count, handle()), ResultOk);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), stream);

        // Nothing waiting: never a result code taken for a count.
        count = -1;
        EXPECT_EQ(GetRfidTagData(nullptr, buffer.data(), &count, handle()), NoData);
        EXPECT_EQ(count, -1);
        EXPECT_EQ(ReadActiveModeData(buffer.data(), &count, handle()),
                  kind == UsbTransport ? ResultOk : NoData);
        EXPECT_EQ(count, kind == UsbTransport ? 0 : -1);
        EXPECT_EQ(GetRfidTagData(nullptr, nullptr, &count, handle()), ParameterError);
    }
}

TEST_F(RawTest, IdleSerialTagDataWaitsThePortsReadTimeOut) {
    connect(SerialTransport, testing::ReadWait::SerialTimeouts);
    std::array<unsigned char, 256> buffer;
    int count = -1;
    const std::uint32_t start = now();
    EXPECT_EQ(GetRfidTagData(&address, buffer.data(), &count, handle()), NoData);
    EXPECT_EQ(now() - start, 5u + 1290u);
}

TEST_F(RawTest, StopImmediatelyReadsNoAnswerAndReportsItsSend) {
    connect(SerialTransport);
    test->connection->awaitingInventory = 1;
    const Bytes pending{0x01, 0x02, 0x03};
    script->at(now(), pending);
    EXPECT_EQ(StopImmediately(&address, handle()), ResultOk);
    EXPECT_EQ(script->sent(), std::vector<Bytes>{commandFrame(0x93, {})});
    EXPECT_EQ(test->connection->awaitingInventory.load(), 0);
    std::array<unsigned char, 256> buffer;
    int count = 0;
    ASSERT_EQ(GetRfidTagData(&address, buffer.data(), &count, handle()), ResultOk);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), pending);

    script->failWrites = true;
    EXPECT_EQ(StopImmediately(&address, handle()), CommError);
    EXPECT_EQ(StopImmediately(nullptr, handle()), ParameterError);
    EXPECT_EQ(StopImmediately(&address, 0), InvalidHandle);
}

}  // namespace
}  // namespace varnel

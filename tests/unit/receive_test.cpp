#include <gtest/gtest.h>

#include "core/exchange.hpp"
#include "core/receive_engine.hpp"
#include "core/transport/operations.hpp"
#include "scripted_transport.hpp"

namespace varnel {
namespace {

using testing::Bytes;
using testing::ReadWait;
using testing::concat;
using testing::responseFrame;

struct ReceiveTest : ::testing::TestWithParam<TransportKind> {
    testing::ScopedVirtualClock clock{1000};
    std::unique_ptr<testing::TestConnection> test = testing::installTestConnection(*clock, GetParam());
    ReaderConnection& c = *test->connection;
    testing::Script& script = *test->script;
    std::int32_t& count = c.rxCount;

    std::uint32_t now() { return clock->now(); }
    int single(std::uint8_t command = 0x22) {
        return receiveResponse(c, c.rxFrame, count, command);
    }
    int matched(std::uint8_t command) { return receiveMatched(c, c.rxFrame, count, command); }
    Bytes received() const { return Bytes(c.rxFrame.begin(), c.rxFrame.begin() + count); }
};

INSTANTIATE_TEST_SUITE_P(Transports, ReceiveTest,
                         ::testing::Values(SerialTransport, TcpTransport, UsbTransport),
                         [](const auto& info) {
                             return info.param == SerialTransport ? "Serial" : info.param == TcpTransport ? "Tcp" : "Usb";
                         });

TEST_P(ReceiveTest, AssemblesAnAnswerThatArrivesInChunks) {
    const Bytes frame = responseFrame(0x00, 0x22, 0x00, {1, 2, 3, 4});
    script.at(1003, Bytes(frame.begin(), frame.begin() + 3));
    script.at(1020, Bytes(frame.begin() + 3, frame.end()));
    ASSERT_EQ(single(), ResultOk);
    EXPECT_EQ(received(), frame);

    const Bytes matchedFrame = responseFrame(0x00, 0x2F, 0x00);
    script.at(now() + 5, Bytes(matchedFrame.begin(), matchedFrame.begin() + 3));
    script.at(now() + 9, Bytes(matchedFrame.begin() + 3, matchedFrame.end()));
    ASSERT_EQ(matched(0x2F), ResultOk);
    EXPECT_EQ(received(), matchedFrame);
}

TEST_P(ReceiveTest, SilenceEndsInCommErrorAtTheFirstByteLimit) {
    const std::uint32_t firstByteLimit = GetParam() == UsbTransport ? 1000 : 1500;
    EXPECT_EQ(single(), CommError);
    EXPECT_EQ(count, 0);
    EXPECT_GT(now() - 1000, firstByteLimit);
    EXPECT_LE(now() - 1000, firstByteLimit + 12);

    const std::uint32_t start = now();
    EXPECT_EQ(matched(0x21), CommError);
    EXPECT_GT(now() - start, 1000u);
    EXPECT_LE(now() - start, 1012u);
}

TEST_P(ReceiveTest, BytesWithoutAGoodFrameEndInCommErrorAtTheTotalLimit) {
    // A frame that claims more bytes than ever come.
    script.at(1010, Bytes{0x09, 0x00, 0x22, 0x00, 0x01});
    const std::uint32_t totalLimit = GetParam() == UsbTransport ? 3000 : 2000;
    EXPECT_EQ(single(), CommError);
    EXPECT_GT(now() - 1000, totalLimit);
    EXPECT_LE(now() - 1000, totalLimit + 12);

    // The matched receive: 1,000 ms on serial and TCP, the 1,000 ms bound plus 1,000 on USB.
    const std::uint32_t start = now();
    script.at(start + 10, responseFrame(0x00, 0x21, 0x00, {1}));
    EXPECT_EQ(matched(0x21), CommError);
    const std::uint32_t matchedLimit = GetParam() == UsbTransport ? 2000 : 1000;
    EXPECT_GT(now() - start, matchedLimit);
    EXPECT_LE(now() - start, matchedLimit + 12);
}

TEST_P(ReceiveTest, MatchedSkipsAStrayFrameAndACorruptCopyOfTheAnswer) {
    const Bytes answer = responseFrame(0x00, 0x2F, 0x00);
    Bytes corrupt = answer;
    corrupt[4] ^= 0x01;
    script.at(1001, concat({responseFrame(0x00, 0x35, 0x00), corrupt}));
    script.at(1100, Bytes{0x99, 0x05});
    script.at(1200, answer);
    ASSERT_EQ(matched(0x2F), ResultOk);
    EXPECT_EQ(received(), answer);
}

TEST_P(ReceiveTest, MatchedAcceptsANonZeroStatus) {
    const Bytes answer = responseFrame(0x03, 0x2F, 0x4C);
    script.at(1001, answer);
    ASSERT_EQ(matched(0x2F), ResultOk);
    EXPECT_EQ(received(), answer);
    EXPECT_EQ(Response(c).status(), 0x4C);
}

// Noise ahead of the answer costs only its own bytes: the single receive takes the answer.
TEST_P(ReceiveTest, SingleSkipsLeadingNoise) {
    const Bytes answer = responseFrame(0x00, 0x22, 0x00);
    script.at(1001, concat({Bytes{0x00, 0x13}, answer}));
    ASSERT_EQ(single(), ResultOk);
    EXPECT_EQ(received(), answer);
    EXPECT_EQ(c.counters.noiseBytesSkipped.load(), 2u);
}

// A stale answer of an earlier command ahead of the answer is skipped; one with nothing behind
// it is what the reader answered: a mismatch, soon after its last byte.
TEST_P(ReceiveTest, AFrameOfAnotherCommandIsSkippedOrAMismatch) {
    const Bytes answer = responseFrame(0x00, 0x22, 0x00);
    script.at(1001, testing::concat({responseFrame(0x00, 0x21, 0x00, {1, 2}), answer}));
    ASSERT_EQ(single(), ResultOk);
    EXPECT_EQ(received(), answer);

    const std::uint32_t start = now();
    script.at(start + 1, responseFrame(0x00, 0x23, 0x00));
    EXPECT_EQ(single(), ResponseMismatch);
    EXPECT_LE(now() - start, 70u);
}

// A damaged answer with nothing behind it is reported as such, soon after its last byte.
TEST_P(ReceiveTest, ADamagedAnswerIsACrcError) {
    Bytes corrupt = responseFrame(0x00, 0x22, 0x00, {1, 2});
    corrupt[5] ^= 0x40;
    script.at(1001, corrupt);
    EXPECT_EQ(single(), CrcError);
    EXPECT_LE(now() - 1001, 70u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c.counters.framesDroppedCrc.load(), 1u);
}

TEST_P(ReceiveTest, AFloodNeverWritesPastTheBuffers) {
    // Garbage far beyond 64 KiB, then the answer: the matched receive still finds it.
    std::uint32_t tick = 1001;
    for (int i = 0; i < 80; ++i) script.at(tick++, Bytes(2048, 0x42));
    const Bytes answer = responseFrame(0x00, 0x21, 0x00, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    script.at(tick, answer);
    c.store.fill(0x5A);
    if (GetParam() == UsbTransport) test->usb->availableOverride = 0;
    const int result = matched(0x21);
    if (GetParam() != UsbTransport) {
        ASSERT_EQ(result, ResultOk);
        EXPECT_EQ(received(), answer);
    }
    EXPECT_TRUE(std::all_of(c.store.begin(), c.store.end(), [](auto b) { return b == 0x5A; }));

    // The single receive into a destination of its own size: bounded by it (ASan watches).
    for (int i = 0; i < 40; ++i) script.at(now() + 1 + i, Bytes(2048, 0x05));
    Bytes small(300);
    std::int32_t got = 0;
    EXPECT_EQ(receiveResponse(c, small, got, 0x22), CommError);
}

TEST_P(ReceiveTest, UnusableTransportIsInvalidHandle) {
    script.open = false;
    EXPECT_EQ(single(), InvalidHandle);
    EXPECT_EQ(matched(0x21), InvalidHandle);
    script.open = true;
    c.transportKind = 3;
    EXPECT_EQ(single(), InvalidHandle);
}

TEST_P(ReceiveTest, ElapsedTimeSurvivesATickWrap) {
    clock->advanceTo(0xFFFFFF00u);
    script.at(0xFFFFFF00u + 0x200, responseFrame(0x00, 0x22, 0x00));
    EXPECT_EQ(single(), ResultOk);
}

// USB specifics: the request protocol of the driver.
struct UsbReceiveTest : ::testing::Test {
    testing::ScopedVirtualClock clock{0};
    std::unique_ptr<testing::TestConnection> test = testing::installTestConnection(*clock, UsbTransport);
    ReaderConnection& c = *test->connection;
    testing::Script& script = *test->script;
    testing::UsbKnobs& usb = *test->usb;
    std::int32_t count = 0;

    ReadResult read(std::span<std::uint8_t> destination) {
        return c.transport->read(destination, 1000);
    }
};

// The driver's count is a byte count, not a frame: bytes beyond the answer do not hide it.
TEST_F(UsbReceiveTest, BytesBeyondTheAnswerDoNotHideIt) {
    const Bytes answer = responseFrame(0x00, 0x22, 0x00);
    script.at(1, concat({answer, Bytes{0x01}}));
    EXPECT_EQ(receiveResponse(c, c.rxFrame, count, 0x22), ResultOk);
    EXPECT_EQ(Bytes(c.rxFrame.begin(), c.rxFrame.begin() + count), answer);
}

TEST_F(UsbReceiveTest, AnAvailableCountLargerThanTheDestinationIsBounded) {
    usb.availableOverride = 1u << 30;
    const Bytes answer = responseFrame(0x00, 0x22, 0x00, {7});
    script.at(1, answer);
    std::array<std::uint8_t, 16> destination{};
    clock->advance(2);
    ReadResult r = read(std::span(destination).first(4));
    ASSERT_EQ(r.kind, ReadResult::Kind::Bytes);
    EXPECT_EQ(r.count, 4u);
    r = read(destination);
    ASSERT_EQ(r.kind, ReadResult::Kind::Bytes);
    EXPECT_EQ(r.count, answer.size() - 4);
}

TEST_F(UsbReceiveTest, PendingRequestsCompleteWithinTheirWait) {
    usb.pendingReads = 4;
    usb.pendingMs = 20;
    script.at(1, responseFrame(0x00, 0x22, 0x00, {1, 2}));
    ASSERT_EQ(receiveResponse(c, c.rxFrame, count, 0x22), ResultOk);
    EXPECT_EQ(count, 8);
}

TEST_F(UsbReceiveTest, ALateCompletionNeverLandsInALaterRequest) {
    const Bytes stale = responseFrame(0x00, 0x22, 0x11);
    const Bytes answer = responseFrame(0x00, 0x22, 0x00);
    std::array<std::uint8_t, 256> landing{};
    // The data read pends past its 500 ms; the driver completes it anyway, late. Its bytes
    // must stay in the abandoned request, not reach the next read.
    script.at(0, stale);
    usb.pendingReads = 1;
    usb.pendingCompletes = false;
    usb.lateCompletion = true;
    EXPECT_EQ(read(landing).kind, ReadResult::Kind::Failed);
    usb.pendingCompletes = true;
    script.at(clock->now(), answer);
    const ReadResult r = read(landing);
    ASSERT_EQ(r.kind, ReadResult::Kind::Bytes);
    EXPECT_EQ(Bytes(landing.begin(), landing.begin() + r.count), answer);
    EXPECT_EQ(usb.overlappingRequests, 0) << "a request was issued while another was outstanding";
}

TEST_F(UsbReceiveTest, MatchedWaitBoundFollowsScanTimeWhileAwaitingAnInventory) {
    c.scanTime = 30;  // 3 s
    c.awaitingInventory = 1;
    script.at(10, Bytes{0x77});
    EXPECT_EQ(receiveMatched(c, c.rxFrame, count, 0x21), CommError);
    EXPECT_GT(clock->now(), 4000u);
    EXPECT_LE(clock->now(), 4012u);
}

}  // namespace
}  // namespace varnel

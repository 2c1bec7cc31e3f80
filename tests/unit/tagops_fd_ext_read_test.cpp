// Fd_ExtReadMemory: the series of numbered chunks, its faults and its bounds.
#include "tagops_fixture.hpp"

namespace varnel::tagops_test {
namespace {

constexpr std::uint8_t reader = 0x01;  // the connection's lastAddress
constexpr int unwrittenTotal = -7;

Bytes chunkBytes(std::size_t n, std::uint8_t base) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(base + i);
    return bytes;
}

Bytes chunk(std::uint8_t status, std::uint16_t sequence, const Bytes& bytes,
            std::uint8_t adr = reader) {
    return responseFrame(
        adr, 0xCB, status,
        concat({{static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                 static_cast<std::uint8_t>(bytes.size())},
                bytes}));
}

struct ExtRead : TagOpsTest {
    ExtRead() {
        c.lastAddress = reader;
        data.fill(0xEE);
    }
    std::array<unsigned char, 512> data{};
    int totalLen = unwrittenTotal;
    std::array<unsigned char, 2> readLen{0x01, 0x00};  // 256 bytes

    int read() {
        return Fd_ExtReadMemory(&address, epc.data(), 1, twoBytes.data(), readLen.data(),
                                password.data(), 0, password.data(), 1, maskAdr.data(), 8,
                                maskData.data(), data.data(), &totalLen, &errorCode, handle);
    }
    // Each part arrives 5 ms after the one before it.
    void series(const std::vector<Bytes>& parts) {
        std::uint32_t delay = 2;
        for (const Bytes& part : parts) script.afterNextSend(delay += 5, part);
    }
    Bytes dataFirst(std::size_t n) const { return first(data.data(), n); }
};

struct SeriesCase {
    const char* name;
    std::vector<Bytes> parts;
    int result;
    int totalLen;     // unwrittenTotal: not written
    Bytes delivered;  // the first bytes of data afterwards
};

TEST_F(ExtRead, SeriesEndings) {
    const Bytes a = chunkBytes(100, 0), b = chunkBytes(100, 100), tail = chunkBytes(56, 200);
    const Bytes all = concat({a, b, tail});
    Bytes badCrc = chunk(0x03, 1, b);
    badCrc[10] ^= 0x01;
    const SeriesCase cases[] = {
        {"three chunks",
         {chunk(0x03, 0, a), chunk(0x03, 1, b), chunk(0x01, 2, tail)},
         0x01,
         256,
         all},
        {"three chunks in one read",
         {concat({chunk(0x03, 0, a), chunk(0x03, 1, b), chunk(0x01, 2, tail)})},
         0x01,
         256,
         all},
        {"garbage, a corrupt copy, other readers and commands between",
         {Bytes{0x00, 0x13, 0xCB, 0x07, 0x55}, chunk(0x03, 0, a), badCrc, chunk(0x03, 9, b, 0x02),
          responseFrame(reader, 0x02, 0x01, {0, 0, 1, 9}), chunk(0x03, 1, b), chunk(0x01, 2, tail)},
         0x01,
         256,
         all},
        {"a frame without a chunk in between",
         {chunk(0x03, 0, a), responseFrame(reader, 0xCB, 0xFC, {0x0B}), chunk(0x01, 1, b)},
         0x01,
         200,
         concat({a, b})},
        {"a closing frame without a chunk",
         {chunk(0x03, 0, a), responseFrame(reader, 0xCB, 0x01)},
         0x01,
         100,
         a},
        {"out of order",
         {chunk(0x03, 0, a), chunk(0x03, 2, b), chunk(0x01, 3, tail)},
         SequenceError,
         unwrittenTotal,
         concat({a, {0xEE}})},
        {"first chunk not numbered 0", {chunk(0x01, 1, a)}, SequenceError, unwrittenTotal, {0xEE}},
        {"an error Status ends it",
         {chunk(0x03, 0, chunkBytes(20, 7)), responseFrame(reader, 0xCB, 0xFB)},
         0xFB,
         20,
         chunkBytes(20, 7)},
        {"a refusal echoing 0x00", {responseFrame(0x09, 0x00, 0xFE)}, 0xFE, 0, {0xEE}},
        {"more than asked for",
         {chunk(0x03, 0, a), chunk(0x03, 1, b), chunk(0x03, 2, tail), chunk(0x01, 3, a)},
         ResponseMismatch,
         unwrittenTotal,
         concat({all, {0xEE}})},
        // Not a frame of the series at all: refused (and counted) like any such candidate.
        {"a chunk longer than its frame",
         {responseFrame(reader, 0xCB, 0x01, concat({{0x00, 0x00, 50}, chunkBytes(10, 0)}))},
         CommError,
         unwrittenTotal,
         {0xEE}},
    };
    for (const SeriesCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        data.fill(0xEE);
        totalLen = unwrittenTotal;
        errorCode = untouchedCode;
        series(sc.parts);
        EXPECT_EQ(read(), sc.result);
        EXPECT_EQ(totalLen, sc.totalLen);
        EXPECT_EQ(dataFirst(sc.delivered.size()), sc.delivered);
        EXPECT_TRUE(
            std::all_of(data.begin() + 257, data.end(), [](auto byte) { return byte == 0xEE; }));
        EXPECT_EQ(errorCode, untouchedCode);
        EXPECT_EQ(address, sentTo);
        EXPECT_EQ(c.awaitingInventory.load(), 0);
        EXPECT_EQ(script.pendingChunks(), 0u);
    }
}

TEST_F(ExtRead, FramesSplitAcrossReads) {
    script.maxRead = 7;
    const Bytes a = chunkBytes(100, 0), b = chunkBytes(30, 100);
    series({concat({Bytes{0x42, 0x42}, chunk(0x03, 0, a), chunk(0x01, 1, b)})});
    EXPECT_EQ(read(), 0x01);
    EXPECT_EQ(totalLen, 130);
    EXPECT_EQ(dataFirst(130), concat({a, b}));
}

TEST_F(ExtRead, TheLimitIsTheLengthAskedFor) {
    readLen = {0x00, 0x0A};
    series({chunk(0x03, 0, chunkBytes(10, 0)), chunk(0x01, 1, chunkBytes(1, 10))});
    EXPECT_EQ(read(), ResponseMismatch);
    EXPECT_EQ(dataFirst(11), concat({chunkBytes(10, 0), {0xEE}}));
}

TEST_F(ExtRead, WithoutAnEndingFrameItTimesOutAfterFifteenSeconds) {
    bool awaitingWhileSent = false;
    script.responder = [&](const Bytes&, testing::Script&) {
        awaitingWhileSent = c.awaitingInventory.load() != 0;
    };
    series({chunk(0x03, 0, chunkBytes(10, 0))});
    const std::uint32_t start = clock->now();
    EXPECT_EQ(read(), CommError);
    EXPECT_GE(clock->now() - start, 15000u);
    EXPECT_LE(clock->now() - start, 15020u);
    EXPECT_TRUE(awaitingWhileSent);
    EXPECT_EQ(c.awaitingInventory.load(), 0);
    EXPECT_EQ(totalLen, unwrittenTotal);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_TRUE(
        std::all_of(c.txFrame.begin(), c.txFrame.end(), [](auto byte) { return byte == 0; }));
}

TEST_F(ExtRead, AUsbConnectionSendsAndAnswersInvalidHandle) {
    auto usb = testing::installTestConnection(*clock, UsbTransport);
    handle = usb->handle;
    EXPECT_EQ(read(), InvalidHandle);
    EXPECT_EQ(usb->script->sent().size(), 1u);
    EXPECT_EQ(totalLen, unwrittenTotal);
}

}  // namespace
}  // namespace varnel::tagops_test

// Every receive family on every transport against a link that misbehaves as real links do:
// noise before, between and after the frames, answers cut into 1-byte and random pieces, a
// stall past the budget, and a peer that closes or resets mid-frame or between calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <random>

#include "core/crc16.hpp"
#include "core/link_observer.hpp"
#include "core/receive_engine.hpp"
#include "scripted_transport.hpp"
#include "varnel.h"

namespace varnel {
namespace {

using testing::Bytes;
using testing::ReadWait;
using testing::responseFrame;

constexpr std::uint8_t readerAdr = 0x07;

Bytes inventoryFrame(std::uint8_t command, std::uint8_t status, std::uint8_t first) {
    Bytes data{0x01, 2};
    for (std::uint8_t r = 0; r < 2; ++r) {
        data.push_back(12);
        for (std::uint8_t i = 0; i < 12; ++i) data.push_back(static_cast<std::uint8_t>(first + r + i));
        data.push_back(0x5A);
    }
    return responseFrame(readerAdr, command, status, data);
}
Bytes marked(const Bytes& frame) {
    Bytes out{0xA0};
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// One receive family: the frames its answer is made of, the export that receives it, what it
// returns on that answer and how long it waits at most when the answer stalls.
struct Family {
    const char* name;
    bool usbServed;
    std::function<std::vector<Bytes>()> answer;
    std::function<int(int handle)> call;
    int expected;
    std::function<std::uint32_t(TransportKind)> stallBudgetMs;
};

struct Outputs {
    unsigned char address = readerAdr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(70000);
    int length = -1, count = -1;
    unsigned char small = 0, replyLength = 0;
};
Outputs out;

std::vector<Family> families() {
    unsigned char* a = &out.address;
    static unsigned char mask[32] = {};
    static unsigned char password[4] = {};
    static unsigned char memAddr[2] = {0, 0};
    static unsigned char readLen[2] = {0x01, 0x00};
    const auto fixed = [](std::uint32_t ms) { return [ms](TransportKind) { return ms; }; };
    return {
        {"plain", true, [] { return std::vector<Bytes>{responseFrame(readerAdr, 0x73, 0x00)}; },
         [a](int h) { return ClearBuffer_G2(a, h); }, 0x00,
         [](TransportKind k) { return k == UsbTransport ? 3000u : 2000u; }},
        {"matched", true, [] { return std::vector<Bytes>{testing::readerInformation(readerAdr)}; },
         [a](int h) {
             unsigned char w[2], b[11];
             return GetReaderInformation(a, w, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                         &b[7], &b[8], &b[9], h);
         },
         0x00, [](TransportKind k) { return k == UsbTransport ? 2000u : 1000u; }},
        {"collection", true,
         [] {
             return std::vector<Bytes>{inventoryFrame(0x01, 0x03, 0x10), inventoryFrame(0x01, 0x03, 0x20),
                                       inventoryFrame(0x01, 0x01, 0x30)};
         },
         [a](int h) {
             return Inventory_G2(a, 0x04, 0, 0, mask, 0, mask, 0, 0, 0, 0, 0, 0, 0, 0, out.buffer.data(),
                                 &out.small, &out.length, &out.count, h);
         },
         0x01, fixed(5000)},
        {"single frame", true,
         [] { return std::vector<Bytes>{responseFrame(readerAdr, 0x18, 0x00, {0, 5, 0, 3})}; },
         [a](int h) {
             return InventoryBuffer_G2(a, 4, 0, 0, mask, 0, mask, 0, 0, 0, 0, 0, 0, 0, 0, &out.length,
                                       &out.count, h);
         },
         0x00, fixed(60000)},
        {"buffer read", false,
         [] {
             return std::vector<Bytes>{responseFrame(readerAdr, 0x72, 0x03, {2, 1, 2, 3, 4}),
                                       responseFrame(readerAdr, 0x72, 0x01, {1, 5, 6})};
         },
         [a](int h) { return ReadBuffer_G2(a, &out.length, &out.count, out.buffer.data(), h); }, 0x01,
         fixed(10000)},
        {"tag buffer", true,
         [] {
             Bytes record(11, 0x11);
             record.push_back(4);
             for (std::uint8_t i = 0; i < 4; ++i) record.push_back(i);
             return std::vector<Bytes>{responseFrame(readerAdr, 0x43, 0x03, record),
                                       responseFrame(readerAdr, 0x43, 0x03, record),
                                       responseFrame(readerAdr, 0x43, 0x00)};
         },
         [a](int h) { return GetTagBufferInfo(a, out.buffer.data(), &out.length, h); }, 0x00,
         fixed(6000)},
        {"scan", false, [] { return std::vector<Bytes>{responseFrame(readerAdr, 0x4E, 0x00, {1, 2, 3})}; },
         [a](int h) { return TransparentCMD(a, 0x01, 0, nullptr, &out.replyLength, out.buffer.data(), h); },
         0x00, fixed(10000)},
        {"sweep", false,
         [] {
             return std::vector<Bytes>{marked(inventoryFrame(0x1C, 0x03, 0x40)),
                                       marked(inventoryFrame(0x1C, 0x01, 0x50))};
         },
         [a](int h) { return Fast_switch_ant_inventory(a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, h); }, 0x01,
         fixed(5000)},
        {"wifi search", true,
         [] {
             return std::vector<Bytes>{responseFrame(readerAdr, 0xE6, 0x03, {0x0B, 1, 2, 3}),
                                       responseFrame(readerAdr, 0xE6, 0x03, {0x0B, 4, 5}),
                                       responseFrame(readerAdr, 0xE6, 0x00, {0x0B})};
         },
         [a](int h) { return SearchWIFI(a, out.buffer.data(), &out.length, &out.count, h); }, 0x00,
         fixed(20000)},
        {"chunk series", false,
         [] {
             std::vector<Bytes> frames;
             for (std::uint8_t s = 0; s < 3; ++s) {
                 Bytes data{0, s, 8};
                 for (std::uint8_t i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(s * 8 + i));
                 frames.push_back(responseFrame(readerAdr, 0xCB, s == 2 ? 0x01 : 0x03, data));
             }
             return frames;
         },
         [a](int h) {
             int errorCode = 0;
             return Fd_ExtReadMemory(a, mask, 0, memAddr, readLen, password, 0, mask, 0, mask, 0, mask,
                                     out.buffer.data(), &out.length, &errorCode, h);
         },
         0x01, fixed(15000)},
    };
}

void countReport(TagReport*, int) {}

struct EngineTest : ::testing::TestWithParam<TransportKind> {
    testing::ScopedVirtualClock clock{1000};
    std::unique_ptr<testing::TestConnection> test;

    // Serial and TCP reads wait as their platforms do: the receive must still keep its bound.
    testing::Script& connect() {
        test.reset();
        const ReadWait wait = GetParam() == SerialTransport ? ReadWait::SerialTimeouts
                              : GetParam() == TcpTransport  ? ReadWait::TcpReadiness
                                                            : ReadWait::Immediate;
        test = testing::installTestConnection(*clock, GetParam(), wait, readerAdr);
        InitRFIDCallBack(countReport, 0, test->handle);
        return *test->script;
    }
    int handle() const { return test->handle; }
    static bool served(const Family& f) { return f.usbServed || GetParam() != UsbTransport; }
};

INSTANTIATE_TEST_SUITE_P(Transports, EngineTest,
                         ::testing::Values(SerialTransport, TcpTransport, UsbTransport),
                         [](const auto& info) {
                             return info.param == SerialTransport ? "Serial"
                                    : info.param == TcpTransport  ? "Tcp"
                                                                  : "Usb";
                         });

Bytes noise(std::mt19937& random, std::size_t most) {
    Bytes bytes(std::uniform_int_distribution<std::size_t>(0, most)(random));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

TEST_P(EngineTest, NoiseBeforeBetweenAndAfterFramesCostsOnlyItself) {
    std::uint64_t noiseSkipped = 0;
    for (const Family& family : families()) {
        if (!served(family)) continue;
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(family.name) + " seed " + std::to_string(seed));
            testing::Script& script = connect();
            std::mt19937 random(seed);
            Bytes stream = noise(random, 12);
            const std::vector<Bytes> frames = family.answer();
            for (const Bytes& frame : frames) {
                stream.insert(stream.end(), frame.begin(), frame.end());
                const Bytes between = noise(random, 12);
                stream.insert(stream.end(), between.begin(), between.end());
            }
            script.afterNextSend(3, stream);
            const std::uint32_t start = clock->now();
            EXPECT_EQ(family.call(handle()), family.expected);
            // Taken as soon as the last frame is in, not at a time-out; every frame taken.
            EXPECT_LE(clock->now() - start, 40u);
            EXPECT_EQ(test->connection->counters.framesReceived.load(), frames.size());
            noiseSkipped += test->connection->counters.noiseBytesSkipped.load();
        }
    }
    EXPECT_GT(noiseSkipped, 500u);
}

TEST_P(EngineTest, AnswersCutIntoPiecesAreAssembled) {
    for (const Family& family : families()) {
        if (!served(family)) continue;
        for (unsigned seed = 0; seed <= 6; ++seed) {
            SCOPED_TRACE(std::string(family.name) + " seed " + std::to_string(seed));
            testing::Script& script = connect();
            std::mt19937 random(seed);
            Bytes stream;
            for (const Bytes& frame : family.answer()) stream.insert(stream.end(), frame.begin(), frame.end());
            if (seed == 0) script.maxRead = 1;  // one byte a read
            std::uint32_t at = 2;
            for (std::size_t i = 0; i < stream.size();) {
                const std::size_t n = seed == 0 ? 1 : std::uniform_int_distribution<std::size_t>(1, 9)(random);
                const std::size_t end = std::min(stream.size(), i + n);
                script.afterNextSend(at, Bytes(stream.begin() + i, stream.begin() + end));
                at += std::uniform_int_distribution<std::uint32_t>(0, 3)(random);
                i = end;
            }
            EXPECT_EQ(family.call(handle()), family.expected);
        }
    }
}

TEST_P(EngineTest, AStallPastTheBudgetEndsWithinTwentyMillisecondsOfIt) {
    for (const Family& family : families()) {
        if (!served(family)) continue;
        SCOPED_TRACE(family.name);
        testing::Script& script = connect();
        const Bytes first = family.answer().front();
        script.afterNextSend(0, Bytes(first.begin(), first.begin() + 3));
        const std::uint32_t start = clock->now();
        EXPECT_EQ(family.call(handle()), CommError);
        const std::uint32_t budget = family.stallBudgetMs(GetParam());
        EXPECT_GE(clock->now() - start, budget);
        EXPECT_LE(clock->now() - start, budget + 20);
    }
}

// A peer that goes away is a result: the running receive ends at once, and every later call
// answers CommError at once with nothing sent, until the connection is closed.
TEST_P(EngineTest, APeerThatGoesAwayEndsTheReceiveAndEveryLaterCall) {
    struct Loss {
        const char* name;
        int error;
        bool midFrame;
    };
    const Loss losses[] = {{"close mid-frame", 0, true},
                           {"reset mid-frame", ECONNRESET, true},
                           {"close between calls", 0, false},
                           {"reset between calls", ECONNRESET, false}};
    for (const Family& family : families()) {
        if (!served(family)) continue;
        for (const Loss& loss : losses) {
            SCOPED_TRACE(std::string(family.name) + ": " + loss.name);
            testing::Script& script = connect();
            const Bytes first = family.answer().front();
            if (loss.midFrame) {
                script.afterNextSend(2, Bytes(first.begin(), first.begin() + 4));
                script.responder = [](const Bytes&, testing::Script& s) {
                    if (s.closeAt == UINT32_MAX) s.closeAt = s.clock.now() + 5;
                };
            } else {
                script.closeAt = clock->now() + 1;
                clock->advance(2);
            }
            script.closeError = loss.error;
            std::uint32_t start = clock->now();
            EXPECT_EQ(family.call(handle()), CommError);
            EXPECT_LE(clock->now() - start, 10u);
            EXPECT_TRUE(test->connection->counters.linkDead.load());

            const std::size_t sent = script.sent().size();
            start = clock->now();
            EXPECT_EQ(family.call(handle()), CommError);
            EXPECT_LE(clock->now() - start, 1u);
            EXPECT_EQ(script.sent().size(), sent) << "nothing is sent on a dead link";
            int count = 0;
            unsigned char bytes[4096];
            EXPECT_EQ(GetRfidTagData(&out.address, bytes, &count, handle()), CommError);
            EXPECT_LE(clock->now() - start, 1u);
        }
    }
}

TEST_P(EngineTest, TheCloseExportStillSucceedsOnADeadLink) {
    testing::Script& script = connect();
    script.closeAt = clock->now();
    EXPECT_EQ(ClearBuffer_G2(&out.address, handle()), CommError);
    const int result = GetParam() == SerialTransport ? CloseSpecComPort(handle())
                       : GetParam() == TcpTransport  ? CloseNetPort(handle())
                                                     : CloseUSBPort(handle());
    EXPECT_EQ(result, ResultOk);
    test->handle = -1;
}

// The observer seam sees each frame that leaves, each that arrives and each dropped run with its
// reason; the counters are kept whether anyone observes or not.
struct Seen {
    LinkEventKind kind;
    DropReason reason;
    Bytes bytes;
};
std::vector<Seen> seen;
void observe(const LinkEvent& event) {
    seen.push_back({event.kind, event.reason, Bytes(event.bytes.begin(), event.bytes.end())});
}

TEST_P(EngineTest, TheObserverSeesFramesAndDropsWithTheirReasons) {
    testing::Script& script = connect();
    const Bytes answer = testing::readerInformation(readerAdr);
    const Bytes foreign = responseFrame(readerAdr, 0x35, 0x00);
    Bytes corrupt = answer;
    corrupt[6] ^= 0x01;
    script.afterNextSend(2, testing::concat({Bytes{0x01, 0x02}, foreign, corrupt, answer}));
    seen.clear();
    linkObserver.store(observe);
    unsigned char w[2], b[11];
    const int result = GetReaderInformation(&out.address, w, &b[0], &b[1], &b[2], &b[3], &b[4],
                                            &b[5], &b[6], &b[7], &b[8], &b[9], handle());
    linkObserver.store(nullptr);
    EXPECT_EQ(result, ResultOk);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front().kind, LinkEventKind::FrameSent);
    EXPECT_EQ(seen.back().kind, LinkEventKind::FrameReceived);
    EXPECT_EQ(seen.back().bytes, answer);
    const auto dropped = [](DropReason reason) {
        return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.kind == LinkEventKind::BytesDropped && s.reason == reason;
        });
    };
    EXPECT_GE(dropped(DropReason::Noise), 1);
    EXPECT_EQ(dropped(DropReason::WrongEcho), 1);
    EXPECT_EQ(dropped(DropReason::Crc), 1);
    const LinkCounters& counters = test->connection->counters;
    EXPECT_EQ(counters.framesSent.load(), 1u);
    EXPECT_EQ(counters.framesReceived.load(), 1u);
    EXPECT_EQ(counters.bytesTaken.load(), answer.size());
    EXPECT_EQ(counters.framesDroppedCrc.load(), 1u);
    EXPECT_GE(counters.noiseBytesSkipped.load(), 2u);
    // Every byte received is counted once, by its fate.
    EXPECT_EQ(counters.bytesReceived.load(), 2 + foreign.size() + corrupt.size() + answer.size());
    EXPECT_EQ(counters.bytesReceived.load(),
              counters.bytesTaken.load() + counters.noiseBytesSkipped.load() +
                  counters.framesDroppedCrc.load() + counters.bytesRefused.load() +
                  counters.bytesOverflowed.load() + counters.bytesPending.load());

    // A time-out is counted too, with nobody listening.
    EXPECT_EQ(ClearBuffer_G2(&out.address, handle()), CommError);
    EXPECT_EQ(counters.receivesTimedOut.load(), 1u);
}

// The slicing CRC against the bitwise definition, over random data of every length up to 300.
TEST(Crc16, MatchesTheBitwiseDefinition) {
    const auto bitwise = [](std::span<const std::uint8_t> bytes) {
        std::uint16_t reg = 0xFFFF;
        for (std::uint8_t byte : bytes) {
            reg ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                reg = (reg & 1) ? static_cast<std::uint16_t>((reg >> 1) ^ 0x8408) : static_cast<std::uint16_t>(reg >> 1);
        }
        return reg;
    };
    std::mt19937 random(42);
    Bytes data(300);
    for (int round = 0; round < 20; ++round) {
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        for (std::size_t n = 0; n <= data.size(); ++n) {
            const std::span<const std::uint8_t> bytes(data.data(), n);
            ASSERT_EQ(crc16(bytes), bitwise(bytes)) << "length " << n;
        }
    }
}

}  // namespace
}  // namespace varnel

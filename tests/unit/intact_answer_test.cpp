// What the reader sends intact is taken, whatever came before it and however the line cut or
// paused it; the reader's own Status reaches the caller as it is; and every byte received is
// counted once, by its fate.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/crc16.hpp"
#include "core/receive_engine.hpp"
#include "inventory_fixture.hpp"

namespace varnel {
namespace {

using namespace testing;

// Every byte a receive read is taken, skipped as noise, dropped with a CRC-failed candidate
// (one each), refused, overflowed or still pending at its end.
void expectEveryByteCounted(const ReaderConnection& c) {
    const LinkCounters& n = c.counters;
    EXPECT_EQ(n.bytesReceived.load(), n.bytesTaken.load() + n.noiseBytesSkipped.load() +
                                          n.framesDroppedCrc.load() + n.bytesRefused.load() +
                                          n.bytesOverflowed.load() + n.bytesPending.load());
}

// Random bytes with what noise on a real line holds: heads with the command's echo (from the
// reader's address and from others) claiming every length, and whole look-alikes whose CRC
// fails.
Bytes junk(std::mt19937& random, std::size_t size, std::uint8_t command) {
    Bytes bytes;
    while (bytes.size() < size) {
        switch (random() % 4) {
            case 0: {
                const std::uint8_t length = static_cast<std::uint8_t>(5 + random() % 251);
                bytes.insert(bytes.end(),
                             {length, static_cast<std::uint8_t>(random() % 2), command});
                break;
            }
            case 1: {
                Bytes lookAlike = responseFrame(0x00, command, 0x00, {1, 2, 3});
                lookAlike[4] ^= 0x5A;
                bytes.insert(bytes.end(), lookAlike.begin(), lookAlike.end());
                break;
            }
            default:
                for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    return bytes;
}

// One single-answer export, the answer its reader gives and the outputs that answer makes.
struct SingleExport {
    const char* name;
    std::uint8_t command;
    Bytes answer;
    std::function<int(InventoryHarness&)> call;
    std::function<Bytes(InventoryHarness&)> outputs;  // what the call wrote
    Bytes expected;
    std::uint32_t limitMs;  // the receive's own limit on serial and TCP
    bool usb = true;        // served on USB links
};

std::vector<SingleExport> singleExports() {
    const Bytes powers{0x1E, 0x1A, 0x14, 0x21};
    Bytes words(20);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(0x40 + i);
    const Bytes reply{0x10, 0x20, 0x30};
    return {
        {"GetAntennaPower", 0x94, responseFrame(0x00, 0x94, 0x00, powers),
         [](InventoryHarness& h) {
             h.totalLength = 0;
             return GetAntennaPower(&h.address, h.epcList.data(), &h.totalLength, h.handle);
         },
         [](InventoryHarness& h) { return h.output(); }, powers, 2000},
        {"ReadData_G2", 0x02, responseFrame(0x00, 0x02, 0x00, words),
         [](InventoryHarness& h) {
             unsigned char epc[12] = {};
             unsigned char password[4] = {};
             int errorCode = 0;
             return ReadData_G2(&h.address, epc, 6, 0x03, 0, 10, password, 0, h.maskAdr, 0,
                                h.maskData, h.epcList.data(), &errorCode, h.handle);
         },
         [](InventoryHarness& h) { return Bytes(h.epcList.begin(), h.epcList.begin() + 20); },
         words, 2000},
        {"TransparentCMD", 0x4E, responseFrame(0x00, 0x4E, 0x00, reply),
         [](InventoryHarness& h) {
             const unsigned char data[2] = {1, 2};
             unsigned char length = 0;
             const int result =
                 TransparentCMD(&h.address, 1, 2, data, &length, h.epcList.data(), h.handle);
             h.totalLength = length;
             return result;
         },
         [](InventoryHarness& h) { return h.output(); }, reply, 10000, false},
        {"GetReaderInformation", 0x21, readerInformation(0x00),
         [](InventoryHarness& h) {
             unsigned char w[2], b[11];
             return GetReaderInformation(&h.address, w, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                                         &b[6], &b[7], &b[8], &b[9], h.handle);
         },
         [](InventoryHarness& h) { return Bytes(h.c.rxFrame.begin(), h.c.rxFrame.begin() + 18); },
         readerInformation(0x00), 1000},
    };
}

struct IntactAnswerTest : InventoryTransportTest {
    std::uint32_t now() { return clock->now(); }
};
INSTANTIATE_TEST_SUITE_P(Transports, IntactAnswerTest,
                         ::testing::Values(SerialTransport, TcpTransport, UsbTransport),
                         transportName);

// Noise of any kind ahead of a single answer, in one piece with it or read before it: the
// answer is taken, and nothing of it counts as lost.
TEST_P(IntactAnswerTest, ASingleAnswerBehindNoiseIsTaken) {
    for (const SingleExport& e : singleExports()) {
        if (GetParam() == UsbTransport && !e.usb) continue;
        for (unsigned seed = 0; seed < 40; ++seed) {
            SCOPED_TRACE(std::string(e.name) + " seed " + std::to_string(seed));
            std::mt19937 random(seed);
            const Bytes noise = junk(random, 200 + random() % 3000, e.command);
            if (seed % 2 == 0) {
                answer(concat({noise, e.answer}));
            } else {
                answer(noise);
                answer(e.answer, 8);
            }
            ASSERT_EQ(e.call(*this), ResultOk);
            EXPECT_EQ(e.outputs(*this), e.expected);
            EXPECT_EQ(c.counters.callFramesLost.load(), 0u);
            EXPECT_EQ(script.pendingChunks(), 0u);
            expectEveryByteCounted(c);
        }
    }
}

// A single answer cut anywhere and paused there for most of its receive's limit is taken.
TEST_P(IntactAnswerTest, ASingleAnswerPausedInsideItsFrameIsTaken) {
    for (const SingleExport& e : singleExports()) {
        if (GetParam() == UsbTransport && !e.usb) continue;
        const std::uint32_t pause = (GetParam() == UsbTransport ? 700 : e.limitMs * 3 / 4);
        for (std::size_t cut = 1; cut < e.answer.size(); ++cut) {
            SCOPED_TRACE(std::string(e.name) + " cut at " + std::to_string(cut));
            answer(Bytes(e.answer.begin(), e.answer.begin() + static_cast<std::ptrdiff_t>(cut)));
            answer(Bytes(e.answer.begin() + static_cast<std::ptrdiff_t>(cut), e.answer.end()),
                   pause);
            ASSERT_EQ(e.call(*this), ResultOk);
            EXPECT_EQ(e.outputs(*this), e.expected);
            EXPECT_EQ(script.pendingChunks(), 0u);
        }
    }
}

// The same bytes give the same result wherever the line cuts them: a foreign answer is a
// mismatch, a damaged one a CRC error, one behind noise is taken.
TEST_P(IntactAnswerTest, TheResultDoesNotDependOnWhereTheLineCuts) {
    Bytes damaged = responseFrame(0x00, 0x22, 0x00, {1, 2});
    damaged[5] ^= 0x40;
    std::mt19937 random(7);
    const Bytes noisy = concat({junk(random, 300, 0x22), responseFrame(0x00, 0x22, 0x00)});
    const struct {
        const char* name;
        Bytes stream;
        int result;
    } cases[] = {
        {"another reader's answer to another command", responseFrame(0x05, 0x23, 0x00),
         ResponseMismatch},
        {"a damaged answer", damaged, CrcError},
        {"an answer behind noise", noisy, ResultOk},
    };
    for (const auto& k : cases) {
        for (std::size_t cut = 0; cut < k.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(k.name) + ", cut at " + std::to_string(cut));
            const std::uint32_t sent = now();
            if (cut == 0) {
                answer(k.stream);
            } else {
                answer(
                    Bytes(k.stream.begin(), k.stream.begin() + static_cast<std::ptrdiff_t>(cut)));
                answer(Bytes(k.stream.begin() + static_cast<std::ptrdiff_t>(cut), k.stream.end()),
                       6);
            }
            EXPECT_EQ(SetRegion(&address, 0x31, 0x00, handle), k.result);
            if (k.result != ResultOk) {
                EXPECT_LE(now() - sent, 80u) << "settled soon";
            }
            EXPECT_EQ(script.pendingChunks(), 0u);
            expectEveryByteCounted(c);
        }
    }
}

// A head with the reader's Adr and the command's echo in the noise ahead of the last frames
// claims them; it cannot be what it claims once the final frame is there, so the run ends as
// soon as the line settles, with every tag.
TEST_P(IntactAnswerTest, ACandidateOverTheFinalFrameDoesNotHoldTheRunUp) {
    registerCallback();
    const Bytes first =
        tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(0x10)), plainRecord(epcOf(0x20))});
    const Bytes last = tagFrame(0x01, 0x01, 1, {plainRecord(epcOf(0x30))});
    answer(concat({first, Bytes{0xFE, 0x00, 0x01}, last}));
    const std::uint32_t sent = now();
    ASSERT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(tagCount, 3);
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_LE(now() - sent, 100u);
    EXPECT_EQ(c.counters.callFramesLost.load(), 0u);
    expectEveryByteCounted(c);

    // The tag buffer's run, behind noise holding heads of its frames.
    Bytes record(11, 0x11);
    record.insert(record.end(), {2, 0xA1, 0xA2});
    std::mt19937 random(3);
    answer(concat({junk(random, 400, 0x43), responseFrame(0x00, 0x43, 0x03, record),
                   Bytes{0x40, 0x00, 0x43}, responseFrame(0x00, 0x43, 0x00)}));
    const std::uint32_t asked = now();
    int infoLength = -1;
    ASSERT_EQ(GetTagBufferInfo(&address, epcList.data(), &infoLength, handle), ResultOk);
    EXPECT_EQ(infoLength, 14);
    // Too little of the head is in to tell: given up once the line stayed quiet behind the
    // frame that ends the run.
    EXPECT_LE(now() - asked, quietBehindFrameMs + 30);
    expectEveryByteCounted(c);
}

// A Status the command does not list is the reader's word: the frame is taken, the walk stops
// at it and the call returns it; what came after it still reaches the TagCallback.
TEST_P(IntactAnswerTest, AnUnlistedStatusIsTheReadersWord) {
    registerCallback();
    answer(concat({tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(0x10))}),
                   responseFrame(0x00, 0x01, 0x05),
                   tagFrame(0x01, 0x03, 2, {plainRecord(epcOf(0x20))}),
                   tagFrame(0x01, 0x01, 2, {plainRecord(epcOf(0x30))})}));
    EXPECT_EQ(inventoryG2(), 0x05);
    EXPECT_EQ(tagCount, 1);
    EXPECT_EQ(output(), plainRecord(epcOf(0x10)));
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(c.counters.callFramesDropped.load(), 0u);

    if (GetParam() == UsbTransport) return;  // the buffer read has no USB path
    answer(concat({responseFrame(0x00, 0x72, 0x03, {1, 0x11, 0x12}),
                   responseFrame(0x00, 0x72, 0x02, {1, 0x21, 0x22}),
                   responseFrame(0x00, 0x72, 0x01, {1, 0x31, 0x32})}));
    EXPECT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0x02);
    EXPECT_EQ(tagCount, 1);
    EXPECT_EQ(output(), (Bytes{0x11, 0x12}));
    EXPECT_EQ(c.counters.callFramesDropped.load(), 0u);

    // The tag buffer's frames are taken whatever their Status; a bare 0x00 ends the run.
    Bytes record(11, 0x11);
    record.insert(record.end(), {1, 0xA1});
    answer(concat({responseFrame(0x00, 0x43, 0x07, record), responseFrame(0x00, 0x43, 0x09),
                   responseFrame(0x00, 0x43, 0x00)}));
    int infoLength = -1;
    ASSERT_EQ(GetTagBufferInfo(&address, epcList.data(), &infoLength, handle), ResultOk);
    EXPECT_EQ(infoLength, 13);
    EXPECT_EQ(c.counters.callFramesDropped.load(), 0u);
}

// callFramesLost tells whether the call lost a frame of its answer: noise between the frames,
// and false starts in it that claim the frames behind them, lose none; a damaged frame is one.
TEST_P(IntactAnswerTest, TheLostCountTellsALostFrameFromNoise) {
    registerCallback();
    std::mt19937 random(11);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<Bytes> parts;
        for (std::uint8_t f = 0; f < 6; ++f) {
            // No 0x00 in the noise itself: no chance refusal (Len 5, reCmd 0x00) nor head.
            Bytes noise(16);
            for (auto& b : noise) b = static_cast<std::uint8_t>(6 + random() % 250);
            const std::size_t head = random() % 12;
            noise[head] = static_cast<std::uint8_t>(20 + random() % 200);  // past the noise
            noise[head + 1] = 0x00;
            noise[head + 2] = 0x01;
            parts.push_back(noise);
            parts.push_back(tagFrame(0x01, f == 5 ? 0x01 : 0x03, 1,
                                     {plainRecord(epcOf(static_cast<std::uint8_t>(16 * f)))}));
        }
        Bytes stream;
        for (const Bytes& p : parts) stream.insert(stream.end(), p.begin(), p.end());
        answer(stream);
        ASSERT_EQ(inventoryG2(), 0x01);
        EXPECT_EQ(tagCount, 6);
        EXPECT_EQ(c.counters.callFramesLost.load(), 0u);
        expectEveryByteCounted(c);
    }
    Bytes damaged = tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(0x70))});
    damaged[8] ^= 0x01;
    answer(concat({damaged, tagFrame(0x01, 0x01, 1, {plainRecord(epcOf(0x80))})}));
    ASSERT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(tagCount, 1);
    EXPECT_GE(c.counters.callFramesLost.load(), 1u);
}

// Bytes a receive still holds when it ends are counted and shown: those behind the answer,
// and a frame that never finished arriving.
TEST_P(IntactAnswerTest, BytesHeldAtTheEndOfAReceiveAreCounted) {
    const Bytes frame = responseFrame(0x00, 0x22, 0x00);
    answer(concat({frame, Bytes{0x09, 0x00, 0x22, 0x00}}));
    ASSERT_EQ(SetRegion(&address, 0x31, 0x00, handle), ResultOk);
    const std::uint64_t behind = c.counters.bytesPending.load();
    if (GetParam() != UsbTransport) {
        EXPECT_EQ(behind, 4u);
    }
    expectEveryByteCounted(c);

    answer(Bytes(frame.begin(), frame.begin() + 4));
    EXPECT_EQ(SetRegion(&address, 0x31, 0x00, handle), CommError);
    EXPECT_EQ(c.counters.bytesPending.load() - behind, 4u);
    expectEveryByteCounted(c);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

using namespace testing;

// What the fuzzer found the first versions of the rules above to miss.
TEST_P(IntactAnswerTest, FaultsTheFuzzerFound) {
    // An answer paused inside its frame, behind a head that could only be another command's
    // (a look-alike's echo byte read as Len 148): the settle rule waits for the answer.
    Bytes lookAlike = responseFrame(0x00, 0x94, 0x00, {0x55});
    lookAlike.back() ^= 0x01;
    const Bytes answerFrame = responseFrame(0x00, 0x94, 0x00, {0xB6, 0x0F, 0x6F, 0x71});
    answer(concat({lookAlike, Bytes(answerFrame.begin(), answerFrame.begin() + 6)}), 1);
    answer(Bytes(answerFrame.begin() + 6, answerFrame.end()), 60);
    totalLength = 0;
    ASSERT_EQ(GetAntennaPower(&address, epcList.data(), &totalLength, handle), ResultOk);
    EXPECT_EQ(output(), (Bytes{0xB6, 0x0F, 0x6F, 0x71}));

    // A reply of another length than the one the command answers with is a mismatch however
    // the line cuts it.
    if (GetParam() != UsbTransport) {
        const Bytes wrongLength = responseFrame(0x00, 0x4D, 0x00, {0x11, 0x22, 0x33});
        for (std::size_t cut = 0; cut < wrongLength.size(); ++cut) {
            SCOPED_TRACE(cut);
            answer(
                Bytes(wrongLength.begin(), wrongLength.begin() + static_cast<std::ptrdiff_t>(cut)));
            answer(Bytes(wrongLength.begin() + static_cast<std::ptrdiff_t>(cut), wrongLength.end()),
                   6);
            EXPECT_EQ(ChangeATMode(&address, 1, handle), ResponseMismatch);
        }
    }

    // A peer that closes right after the final frame, inside a head still waiting: the run
    // still ends with it.
    registerCallback();
    answer(concat({Bytes{0xF4, 0x00, 0x01}, tagFrame(0x01, 0x01, 1, {plainRecord(epcOf(0x30))})}));
    script.closeAt = now() + 30;
    EXPECT_EQ(inventoryG2(), 0x01);
    EXPECT_EQ(tagCount, 1);
}

}  // namespace
}  // namespace varnel

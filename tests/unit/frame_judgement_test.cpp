// How the receive engine judges candidates that pass their CRC by chance: stretches whose CRC
// was forced by choosing two of their bytes, placed inside the records of a frame that arrives
// in two reads, over real frames, or posing as the reader's refusal. Whatever they are, every
// tag the reader sent in an intact frame is delivered once, no other tag is, and what was
// dropped is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "core/crc16.hpp"
#include "inventory_fixture.hpp"

namespace varnel {
namespace {

using namespace testing;

// Chooses bytes[first] and bytes[second] so that the CRC over bytes[from, from + length)
// leaves 0: a candidate there passes its CRC.
void forceCrc(Bytes& bytes, std::size_t from, std::size_t length, std::size_t first,
              std::size_t second) {
    for (unsigned value = 0; value < 0x10000; ++value) {
        bytes[first] = static_cast<std::uint8_t>(value);
        bytes[second] = static_cast<std::uint8_t>(value >> 8);
        if (frameIntact(std::span<const std::uint8_t>(bytes).subspan(from, length))) return;
    }
    FAIL() << "no two bytes give a good CRC";
}

// A frame whose CRC is its last two bytes: the candidate with its Len set and its CRC appended.
Bytes withCrc(Bytes body) {
    body[0] = static_cast<std::uint8_t>(body.size() + 1);
    body.push_back(0);
    body.push_back(0);
    forceCrc(body, 0, body.size(), body.size() - 2, body.size() - 1);
    return body;
}

// Seventeen 12-byte EPC records (a 246-byte frame), EPC `first + i` each, from reader 0x00:
// the EPCs end in 00 00 hi lo, as a simulator's do.
std::vector<Bytes> seventeen(std::uint8_t first) {
    std::vector<Bytes> records;
    for (std::uint8_t i = 0; i < 17; ++i) {
        Bytes epc{0xE2, 0x00, 0x34, 0x12, 0x01, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(first + i)};
        records.push_back(plainRecord(epc));
    }
    return records;
}

std::set<std::string> epcsOf(const std::vector<Bytes>& frames) {
    std::set<std::string> epcs;
    for (const Bytes& frame : frames) {
        for (std::size_t at = 6, n = 0; n < frame[5]; ++n) {
            const std::size_t length = frame[at] & 0x3F;
            std::string text;
            for (std::size_t i = 0; i < length; ++i) {
                static const char digits[] = "0123456789ABCDEF";
                text += digits[frame[at + 1 + i] >> 4];
                text += digits[frame[at + 1 + i] & 0xF];
            }
            epcs.insert(text);
            at += length + 2;
        }
    }
    return epcs;
}

std::multiset<std::string> delivered() {
    std::multiset<std::string> epcs;
    for (const CapturedReport& r : reports()) epcs.insert(r.epc);
    return epcs;
}

// Inner frames that a record's EPC can hold whole, CRC included: a final frame without
// records, and a frame with one record of a tag that is not in the field.
Bytes innerFinal() {
    return withCrc({0x07, 0x00, 0x01, 0x01, 0x01, 0x00});
}
Bytes innerForeignTag() {
    return withCrc({0x0A, 0x00, 0x01, 0x03, 0x01, 0x01, 0x01, 0xEE, 0x50});
}

struct InnerCase {
    const char* name;
    Bytes inner;          // placed in an EPC of the first frame (12 bytes at most)
    std::size_t splitAt;  // the first read ends here (bytes of the first frame)
    std::uint32_t pauseMs;
};

// The first frame arrives in two reads; its records hold an intact frame the rule would take.
// Nothing inside a frame still arriving is looked at, so the real frames are taken whole.
TEST_F(InventoryTest, AFrameInsideTheRecordsOfAFrameStillArrivingIsNeverTaken) {
    const InnerCase cases[] = {
        {"a final frame, cut inside it", innerFinal(), 6 + 5 * 14 + 5, 0},
        {"a final frame, cut behind it, a pause", innerFinal(), 6 + 5 * 14 + 12, 100},
        {"a foreign tag, cut behind it, a long pause", innerForeignTag(), 6 + 5 * 14 + 13, 900},
        {"a foreign tag, cut at the end of the 2,048-byte read", innerForeignTag(), 200, 30},
        // A TCP segment lost inside the frame and sent again, twice.
        {"a foreign tag, the rest retransmitted 1.5 s later", innerForeignTag(), 120, 1500},
    };
    for (const InnerCase& ic : cases) {
        SCOPED_TRACE(ic.name);
        reports().clear();
        std::vector<Bytes> records = seventeen(0x10);
        // Record 5 carries the inner frame from its second EPC byte on.
        std::copy(ic.inner.begin(), ic.inner.end(), records[5].begin() + 2);
        const Bytes first = tagFrame(0x01, 0x03, 1, records);
        ASSERT_EQ(first.size(), 246u);
        const Bytes last = tagFrame(0x01, 0x01, 2, seventeen(0x40));
        registerCallback();
        answer(Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(ic.splitAt)));
        answer(concat({Bytes(first.begin() + static_cast<std::ptrdiff_t>(ic.splitAt), first.end()),
                       last}),
               5 + ic.pauseMs);
        ASSERT_EQ(inventoryG2(), 0x01);
        const std::set<std::string> sent = epcsOf({first, last});
        EXPECT_EQ(delivered(), std::multiset<std::string>(sent.begin(), sent.end()));
        EXPECT_EQ(tagCount, 34);
        EXPECT_EQ(script.pendingChunks(), 0u);
        EXPECT_EQ(c.counters.callFramesDropped.load(), 0u);
        EXPECT_EQ(c.counters.callNoiseBytes.load(), 0u);
    }
}

// A stretch that starts in noise, passes its CRC and is refused by the rule costs one byte:
// the real frames inside and behind it are taken.
struct CoverCase {
    const char* name;
    // The candidate's first bytes (its Len comes from the case), then the frames it covers.
    Bytes head;
    bool endsAtSecondFrame;  // the candidate ends exactly where the second frame starts
};

TEST_F(InventoryTest, ARefusedChanceFrameCostsTheBytesItCannotBeNotTheFramesItCovers) {
    const CoverCase cases[] = {
        {"another reader's header", {0x30, 0x05, 0x01, 0x03, 0x00, 0x00}, false},
        {"records that do not parse", {0x30, 0x00, 0x01, 0x03, 0x01, 0x07}, false},
        {"another command, ending where a frame starts",
         {0x30, 0x00, 0x19, 0x03, 0x01, 0x00},
         true},
        {"records that do not parse, ending where a frame starts",
         {0x30, 0x00, 0x01, 0x03, 0x01, 0x02},
         true},
    };
    for (const CoverCase& cc : cases) {
        SCOPED_TRACE(cc.name);
        reports().clear();
        const Bytes a =
            tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(0x10)), plainRecord(epcOf(0x20))});
        const Bytes b = tagFrame(0x01, 0x03, 2, {plainRecord(epcOf(0x30))});
        const Bytes last = tagFrame(0x01, 0x01, 3, {plainRecord(epcOf(0x40))});
        // head, two bytes to force the CRC with, frame a, then b and the last frame.
        Bytes stream = concat({cc.head, Bytes{0, 0}, a, b, last});
        const std::size_t candidate = cc.endsAtSecondFrame ? cc.head.size() + 2 + a.size()
                                                           : cc.head.size() + 2 + a.size() + 9;
        stream[0] = static_cast<std::uint8_t>(candidate - 1);
        forceCrc(stream, 0, candidate, cc.head.size(), cc.head.size() + 1);
        registerCallback();
        answer(stream);
        ASSERT_EQ(inventoryG2(), 0x01);
        const std::set<std::string> sent = epcsOf({a, b, last});
        EXPECT_EQ(delivered(), std::multiset<std::string>(sent.begin(), sent.end()));
        EXPECT_EQ(c.counters.framesReceived.load(), 3u * (&cc - cases + 1));
        EXPECT_GE(c.counters.callFramesDropped.load(), 1u) << "the refused candidate is counted";
    }
    EXPECT_EQ(c.counters.framesRefused.load(), 4u);
}

// Bytes with reCmd 0x00 are the reader's refusal only in its exact form (Len 5 and an error
// Status); look-alikes with a Status that ends the run or one that does not, with records or
// without, neither end it nor deliver anything.
TEST_F(InventoryTest, OnlyTheRefusalsExactFormEndsARun) {
    struct Case {
        const char* name;
        Bytes lookAlike;
    };
    const Case cases[] = {
        {"Status 0x01 with records",
         withCrc(concat({{0x0E, 0x00, 0x00, 0x01, 0x01, 0x01}, plainRecord(epcOf(0xA0, 6))}))},
        {"Status 0x03 with records",
         withCrc(concat({{0x0E, 0x00, 0x00, 0x03, 0x01, 0x01}, plainRecord(epcOf(0xA0, 6))}))},
        {"Len 5, Status 0x01", withCrc({0x05, 0x00, 0x00, 0x01})},
        {"Len 6, Status 0xFE", withCrc({0x06, 0x00, 0x00, 0xFE, 0x00})},
    };
    for (const Case& lc : cases) {
        SCOPED_TRACE(lc.name);
        reports().clear();
        const Bytes first = tagFrame(0x01, 0x03, 1, {plainRecord(epcOf(0x10))});
        const Bytes last = tagFrame(0x01, 0x01, 2, {plainRecord(epcOf(0x20))});
        registerCallback();
        answer(concat({lc.lookAlike, first}));
        answer(last, 40);
        ASSERT_EQ(inventoryG2(), 0x01);
        EXPECT_EQ(delivered(), (std::multiset<std::string>{"101112131415161718191A1B",
                                                           "202122232425262728292A2B"}));
        EXPECT_EQ(tagCount, 2);
        EXPECT_GE(c.counters.callFramesDropped.load(), 1u);
    }
    // The exact form ends it, from any address.
    answer(withCrc({0x05, 0x42, 0x00, 0xFE}));
    EXPECT_EQ(inventoryG2(), 0xFE);
}

// After any call the statistics tell whether something of that call was dropped; a call that
// sends nothing (the statistics themselves) leaves that as it was, and a caller of the older,
// smaller struct still gets its fields.
TEST_F(InventoryTest, TheStatisticsTellWhetherTheLatestCallDroppedAnything) {
    const Bytes last = tagFrame(0x01, 0x01, 1, {plainRecord(epcOf(0x10))});
    Bytes corrupt = last;
    corrupt[8] ^= 0x01;
    const auto statistics = [&] {
        VarnelLinkStatistics stats{};
        stats.size = sizeof stats;
        EXPECT_EQ(GetLinkStatistics(handle, &stats), ResultOk);
        return stats;
    };
    answer(concat({Bytes{0x01, 0x02}, corrupt, last}));
    ASSERT_EQ(inventoryG2(), 0x01);
    VarnelLinkStatistics stats = statistics();
    EXPECT_EQ(stats.callFramesDropped, 1u);
    EXPECT_EQ(stats.callNoiseBytes, 2u + corrupt.size() - 1) << "the noise, the damaged frame";
    const unsigned long long noise = stats.noiseBytesSkipped;
    EXPECT_EQ(statistics().callFramesDropped, 1u) << "unchanged by a call that sends nothing";

    answer(last);
    ASSERT_EQ(inventoryG2(), 0x01);
    stats = statistics();
    EXPECT_EQ(stats.callFramesDropped, 0u);
    EXPECT_EQ(stats.callNoiseBytes, 0u);
    EXPECT_EQ(stats.framesDroppedCrc, 1u);
    EXPECT_EQ(stats.noiseBytesSkipped, noise);

    VarnelLinkStatistics older{};
    older.size = static_cast<unsigned>(offsetof(VarnelLinkStatistics, framesRefused));
    older.framesRefused = 77;
    ASSERT_EQ(GetLinkStatistics(handle, &older), ResultOk);
    EXPECT_EQ(older.size, offsetof(VarnelLinkStatistics, framesRefused));
    EXPECT_EQ(older.framesDroppedCrc, 1u);
    EXPECT_EQ(older.framesRefused, 77u) << "nothing written past the caller's size";
}

// The buffer receives hold their frames to their structure as well: a tag-buffer frame whose
// length byte does not end it, a buffer frame whose count claims more records than it has
// bytes, and a frame that does not echo the command, each posing with a good CRC in front of
// the real answer, are refused and counted.
TEST_F(InventoryTest, TheBufferReceivesRefuseFramesTheirCommandCannotHave) {
    Bytes record(11, 0x11);
    record.push_back(2);
    record.push_back(0xA1);
    record.push_back(0xA2);
    Bytes tooLong = record;
    tooLong[11] = 3;
    answer(concat({responseFrame(0x00, 0x43, 0x03, tooLong), responseFrame(0x00, 0x43, 0x00, {1}),
                   responseFrame(0x00, 0x43, 0x03, record), responseFrame(0x00, 0x43, 0x00)}));
    int infoLength = -1;
    ASSERT_EQ(GetTagBufferInfo(&address, epcList.data(), &infoLength, handle), ResultOk);
    EXPECT_EQ(infoLength, 14);
    EXPECT_EQ(c.counters.callFramesDropped.load(), 2u);

    answer(concat({responseFrame(0x00, 0x72, 0x01, {5, 0x21, 0x22}),
                   responseFrame(0x00, 0x71, 0x01, {1, 0x31, 0x32}),
                   responseFrame(0x00, 0x72, 0x03, {2, 0x11, 0x12, 0x13}),
                   responseFrame(0x00, 0x72, 0x01, {1, 0x21, 0x22})}));
    ASSERT_EQ(ReadBuffer_G2(&address, &totalLength, &tagCount, epcList.data(), handle), 0x01);
    EXPECT_EQ(tagCount, 3);
    EXPECT_EQ(output(), (Bytes{0x11, 0x12, 0x13, 0x21, 0x22}));
    EXPECT_EQ(c.counters.callFramesDropped.load(), 2u);
}

// A single answer whose data holds an intact frame with the command's echo, arriving in two
// reads: the answer is taken whole, not the frame inside it.
TEST_F(InventoryTest, ASingleAnswerIsTakenWholeNotAFrameInsideIt) {
    const Bytes inner = withCrc({0x06, 0x00, 0x02, 0x00, 0x99});
    Bytes data(20, 0x11);
    std::copy(inner.begin(), inner.end(), data.begin() + 1);
    const Bytes answerFrame = responseFrame(0x00, 0x02, 0x00, data);
    answer(Bytes(answerFrame.begin(), answerFrame.begin() + 14));
    answer(Bytes(answerFrame.begin() + 14, answerFrame.end()), 60);
    unsigned char epc[12] = {};
    unsigned char password[4] = {};
    unsigned char out[64] = {};
    int errorCode = 0;
    ASSERT_EQ(ReadData_G2(&address, epc, 6, 0x03, 0, 10, password, 0, maskAdr, 0, maskData, out,
                          &errorCode, handle),
              ResultOk);
    EXPECT_EQ(Bytes(out, out + 20), data);
}

}  // namespace
}  // namespace varnel

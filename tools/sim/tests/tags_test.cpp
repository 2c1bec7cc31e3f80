// Tag memory semantics: what is written reads back, locks and passwords hold, a killed tag
// leaves the field, and each refusal carries its tag error code.
#include "core.hpp"
#include "fixture.hpp"
#include "protocol.hpp"

namespace {

using wire::Bytes;
namespace tagerror = varnel::sim::tagerror;

// Builds command payloads byte by byte, hands them to an in-process reader and checks status and
// data of the answer. Most tests take a field with a single tag, learn its EPC from an inventory,
// and address it through read(), write() and lock(), which lay out the fields of their commands.
// Steps build on one another, because the tag keeps its memory, locks and passwords for the life
// of the reader: a password is written before the lock that depends on it. The 6B, GB and sensor
// tests use the default field, which holds several kinds.
const Bytes noPassword{0, 0, 0, 0};

// A reader with one Gen2 tag and no other kinds.
simtest::Reader oneTag() {
    auto options = simtest::quietOptions(1);
    // The other kinds are switched off so that commands which name no tag can reach only this one.
    options.field.tags6b = 0;
    options.field.tagsGb = 0;
    return simtest::Reader(options);
}

// Learns the EPC by an inventory, so the tag must still be answering. If there is not exactly one,
// the check fails and the loop condition avoids indexing an empty list.
Bytes epcOf(simtest::Reader& reader) {
    const auto epcs = wire::plainEpcs(reader.ask(0x01, {0x04, 0x00}));
    Bytes epc;
    EXPECT_EQ(epcs.size(), 1u);
    for (std::size_t i = 0; !epcs.empty() && i < epcs[0].size(); i += 2)
        epc.push_back(std::stoi(epcs[0].substr(i, 2), nullptr, 16));
    return epc;
}

// ReadData_G2 in EPC mode.
wire::Frame read(simtest::Reader& reader, const Bytes& epc, std::uint8_t bank, std::uint8_t ptr,
                 std::uint8_t count, const Bytes& password = noPassword) {
    // The length byte, pointer and count are in 16-bit words: a 12-byte EPC is announced as 6, and
    // a count of 2 returns 4 bytes.
    return reader.one(
        0x02,
        wire::cat(
            {{static_cast<std::uint8_t>(epc.size() / 2)}, epc, {bank, ptr, count}, password}));
}

// WriteData_G2 in EPC mode.
wire::Frame write(simtest::Reader& reader, const Bytes& epc, std::uint8_t bank, std::uint8_t ptr,
                  const Bytes& data, const Bytes& password = noPassword) {
    // Unlike the read, this payload opens with two lengths, data before EPC, and no count follows
    // the pointer. Data must be an even number of bytes, as half a word would be lost in the
    // division.
    return reader.one(0x03, wire::cat({{static_cast<std::uint8_t>(data.size() / 2),
                                        static_cast<std::uint8_t>(epc.size() / 2)},
                                       epc,
                                       {bank, ptr},
                                       data,
                                       password}));
}

wire::Frame lock(simtest::Reader& reader, const Bytes& epc, std::uint8_t select,
                 std::uint8_t action, const Bytes& password) {
    // As used below, select 4 is the user bank and 1 the access password; action 2 ties access to
    // the password, 3 is permanent, and 0 asks for the open state.
    return reader.one(
        0x06,
        wire::cat({{static_cast<std::uint8_t>(epc.size() / 2)}, epc, {select, action}, password}));
}

// Status 0xFC says that the tag refused, and the single data byte says why. The size is asserted
// before that byte is read, and the trace adds the reason to a failure message.
void expectTagError(const wire::Frame& frame, std::uint8_t code, const char* why = "") {
    SCOPED_TRACE(why);
    EXPECT_EQ(frame.status, 0xFC);
    ASSERT_EQ(frame.data.size(), 1u);
    EXPECT_EQ(frame.data[0], code);
}

TEST(TagMemory, WriteThenReadBack) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    // Starting at word 2, not 0, shows that the pointer is honoured and not just the bank.
    EXPECT_EQ(write(reader, epc, 3, 2, {0xAB, 0xCD, 0x12, 0x34}).status, 0x00);
    const auto answer = read(reader, epc, 3, 2, 2);
    EXPECT_EQ(answer.status, 0x00);
    EXPECT_EQ(wire::hex(answer.data), "ABCD1234");
    // The Ext commands see the same memory through their 2-byte word pointer.
    const auto ext = reader.one(
        0x15,
        wire::cat(
            {{static_cast<std::uint8_t>(epc.size() / 2)}, epc, {3, 0x00, 0x02, 2}, noPassword}));
    EXPECT_EQ(wire::hex(ext.data), "ABCD1234");
}

TEST(TagMemory, MaskModeFindsTheTagByItsMemory) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    // mask over the EPC bank from bit 0x20, 16 bits: the EPC's first two bytes
    const Bytes request =
        wire::cat({{0xFF, 1, 2, 2}, noPassword, {0x01, 0x00, 0x20, 0x10, epc[0], epc[1]}});
    // The 0xFF takes the place of the EPC length and announces a mask at the end: bank 1, bit
    // address 0x0020, 0x10 bits, then the two bytes to match.
    const auto answer = reader.one(0x02, request);
    EXPECT_EQ(answer.status, 0x00);
    // Bit 0x20 is word 2, where the EPC starts in its bank, so reading two words from there gives
    // its first four bytes.
    EXPECT_EQ(wire::hex(answer.data), wire::hex(Bytes(epc.begin(), epc.begin() + 4)));
}

TEST(TagMemory, RefusalsCarryTheirErrorCodes) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    // Words 30 to 33 reach past the end of the user bank.
    expectTagError(read(reader, epc, 3, 30, 4), tagerror::MemoryOverrun);
    expectTagError(write(reader, epc, 2, 0, {0x00, 0x00}), tagerror::MemoryLocked,
                   "the TID is permalocked");
    // A tag that is not there gives the reader's own status 0xFB, not 0xFC with a tag error code.
    EXPECT_EQ(read(reader, {0xDE, 0xAD}, 1, 0, 1).status, 0xFB) << "no tag answered";
    EXPECT_EQ(reader.one(0x02, {0x20}).status, 0xFF) << "an EPC of 32 words is out of range";
}

TEST(TagMemory, AccessPasswordGuardsALockedBank) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    const Bytes password{0x12, 0x34, 0x56, 0x78};
    // Bank 0 holds the kill password in words 0 and 1 and the access password in words 2 and 3. It
    // has to be set before the lock, which is then sent with it.
    ASSERT_EQ(write(reader, epc, 0, 2, password).status, 0x00) << "set the access password";
    ASSERT_EQ(lock(reader, epc, 4, 2, password).status, 0x00) << "user bank: writable when secured";
    expectTagError(write(reader, epc, 3, 0, {0x01, 0x02}), tagerror::MemoryLocked,
                   "open state, no password");
    expectTagError(write(reader, epc, 3, 0, {0x01, 0x02}, {9, 9, 9, 9}), tagerror::WrongPassword);
    EXPECT_EQ(write(reader, epc, 3, 0, {0x01, 0x02}, password).status, 0x00);
    EXPECT_EQ(wire::hex(read(reader, epc, 3, 0, 1).data), "0102") << "the user bank stays readable";
    // The password itself, read-locked now, is readable only with it.
    ASSERT_EQ(lock(reader, epc, 1, 2, password).status, 0x00);
    expectTagError(read(reader, epc, 0, 2, 2), tagerror::MemoryLocked);
    // The refusal just above came from the lock, not from the address: the same two words come
    // back once the password is given.
    EXPECT_EQ(wire::hex(read(reader, epc, 0, 2, 2, password).data), "12345678");
}

TEST(TagMemory, PermalockCannotBeUndone) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    ASSERT_EQ(lock(reader, epc, 3 + 1, 3, noPassword).status, 0x00);
    expectTagError(lock(reader, epc, 4, 0, noPassword), tagerror::MemoryLocked);
    // Checked after the refused unlock, so it also shows that the attempt changed nothing.
    expectTagError(write(reader, epc, 3, 0, {0x01, 0x02}), tagerror::MemoryLocked);
}

TEST(TagMemory, KilledTagLeavesTheField) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    const Bytes kill{0x0B, 0xAD, 0xF0, 0x0D};
    // The same request is sent twice, before and after a kill password is stored; only the tag's
    // memory makes the difference.
    const Bytes killRequest = wire::cat({{static_cast<std::uint8_t>(epc.size() / 2)}, epc, kill});
    expectTagError(reader.one(0x05, killRequest), tagerror::Other,
                   "no kill password set: the tag cannot be killed");
    ASSERT_EQ(write(reader, epc, 0, 0, kill).status, 0x00);
    // A wrong password must leave the tag alive, which the successful kill that follows confirms.
    expectTagError(
        reader.one(0x05,
                   wire::cat({{static_cast<std::uint8_t>(epc.size() / 2)}, epc, {1, 2, 3, 4}})),
        tagerror::WrongPassword);
    EXPECT_EQ(reader.one(0x05, killRequest).status, 0x00);
    EXPECT_EQ(reader.one(0x01, {0x04, 0x00}).status, 0xFB) << "no tag answers any more";
    EXPECT_EQ(read(reader, epc, 1, 0, 1).status, 0xFB) << "the killed tag does not answer";
}

TEST(TagMemory, WriteEpcChangesWhatInventoriesReport) {
    auto reader = oneTag();
    // This command carries no EPC to pick a tag, so it relies on there being only one. The payload
    // is the new length in words, the password, then the EPC: 2 words are the four bytes 3000BEEF.
    EXPECT_EQ(reader.one(0x04, wire::cat({{0x02}, noPassword, {0x30, 0x00, 0xBE, 0xEF}})).status,
              0x00);
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x01, {0x04, 0x00})),
              std::vector<std::string>{"3000BEEF"});
}

TEST(TagMemory, PrivacyHidesTheTagUntilReset) {
    auto reader = oneTag();
    EXPECT_EQ(reader.one(0x09, noPassword).status, 0x00);
    // The check still gets an answer while the tag is hidden from inventories: 1 for protected, 0
    // after the reset.
    EXPECT_EQ(reader.one(0x0B).data, Bytes{0x01});
    EXPECT_EQ(reader.one(0x01, {0x04, 0x00}).status, 0xFB);
    EXPECT_EQ(reader.one(0x0A, noPassword).status, 0x00);
    EXPECT_EQ(reader.one(0x0B).data, Bytes{0x00});
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x01, {0x04, 0x00})).size(), 1u);
}

TEST(TagMemory, EasAlarmFollowsTheEasBit) {
    auto reader = oneTag();
    const Bytes epc = epcOf(reader);
    // No alarm is reported as 0xFB, the status for no tag answering; after the bit is set the same
    // command gives 0x00.
    EXPECT_EQ(reader.one(0x0D).status, 0xFB);
    EXPECT_EQ(
        reader
            .one(0x0C,
                 wire::cat({{static_cast<std::uint8_t>(epc.size() / 2)}, epc, noPassword, {0x01}}))
            .status,
        0x00);
    EXPECT_EQ(reader.one(0x0D).status, 0x00);
}

TEST(Iso6B, ByteMemoryAndPermanentLocks) {
    simtest::Reader reader;
    const auto single = reader.one(0x50);
    ASSERT_EQ(single.status, 0x00);
    ASSERT_EQ(single.data.size(), 11u) << "antenna and 10 bytes";
    // The UID is the 8 bytes after the antenna number; the last two of the eleven are not part of
    // it.
    const Bytes uid(single.data.begin() + 1, single.data.begin() + 9);
    // Addresses and counts are in bytes here, not words: three bytes from 0x20 fill 0x20 to 0x22.
    EXPECT_EQ(reader.one(0x53, wire::cat({{0x20}, uid, {0x01, 0x02, 0x03}})).status, 0x00);
    EXPECT_EQ(wire::hex(reader.one(0x52, wire::cat({{0x20}, uid, {3}})).data), "010203");
    EXPECT_EQ(reader.one(0x54, wire::cat({{0x21}, uid})).data, Bytes{0x00});
    EXPECT_EQ(reader.one(0x55, wire::cat({{0x21}, uid})).status, 0x00);
    EXPECT_EQ(reader.one(0x54, wire::cat({{0x21}, uid})).data, Bytes{0x01});
    // Only 0x21 is locked, but a two-byte write at 0x20 covers it, and that is enough to refuse
    // the write.
    expectTagError(reader.one(0x53, wire::cat({{0x20}, uid, {0x09, 0x09}})),
                   tagerror::MemoryLocked);
    // 0xDC is 220, so eight bytes would run to address 227, past the end of the memory.
    expectTagError(reader.one(0x52, wire::cat({{0xDC}, uid, {8}})), tagerror::MemoryOverrun);
    // The multiple inventory selects by memory: the UID at address 0, all 8 bytes equal.
    const auto multiple = reader.one(0x51, wire::cat({{0x00, 0x00, 0xFF}, uid}));
    EXPECT_EQ(multiple.status, 0x00);
    EXPECT_EQ(multiple.data.at(1), 1);
}

TEST(GbJb, OperationsWorkOnGbTagsOnly) {
    simtest::Reader reader;
    const auto frames = reader.ask(0x56);  // Inventory_GB, no mask
    const auto epcs = wire::plainEpcs(frames);
    ASSERT_EQ(epcs.size(), 2u);
    Bytes epc;
    for (std::size_t i = 0; i < epcs[0].size(); i += 2)
        epc.push_back(std::stoi(epcs[0].substr(i, 2), nullptr, 16));
    const std::uint8_t words = static_cast<std::uint8_t>(epc.size() / 2);
    // The word pointer takes two bytes here, 0x00 0x01, so the data goes to word 1. The read below
    // uses the same form with a one-byte count, the erase with a two-byte one.
    EXPECT_EQ(
        reader.one(0x59, wire::cat({{1, words}, epc, {3, 0, 1, 0x55, 0xAA}, noPassword})).status,
        0x00);
    EXPECT_EQ(wire::hex(reader.one(0x58, wire::cat({{words}, epc, {3, 0, 1, 1}, noPassword})).data),
              "55AA");
    EXPECT_EQ(reader.one(0x5A, wire::cat({{words}, epc, {3, 0, 1, 0, 1}, noPassword})).status,
              0x00);
    // An erased word reads back as zeros, where 55AA stood before.
    EXPECT_EQ(wire::hex(reader.one(0x58, wire::cat({{words}, epc, {3, 0, 1, 1}, noPassword})).data),
              "0000");
    EXPECT_EQ(reader.one(0x58, wire::cat({{16}})).status, 0xFF) << "EPC limit of 15 words";
    // JB: one leading parameter byte.
    EXPECT_EQ(wire::plainEpcs(reader.ask(0x56, {0x00})).size(), 2u);
}

TEST(Sensors, TemperatureWordDecodesToThePlausibleReading) {
    simtest::Reader reader;
    // Taken straight from the field, since an inventory would not say which tag has the sensor.
    const Bytes epc =
        reader.engine.core().field.tags().at(0).epc();  // the first tags carry a sensor
    const auto answer = reader.one(
        0x13, wire::cat({{static_cast<std::uint8_t>(epc.size() / 2)}, epc, {0x00, 0x00}}));
    ASSERT_EQ(answer.status, 0x00);
    ASSERT_EQ(answer.data.size(), 7u);
    const Bytes& s = answer.data;
    // The decoding of calibration kind 0, written out here on its own.
    ASSERT_EQ(s[0] >> 4, 0xF);
    // Packs 24 bits: the low half of s[0], all of s[1], the low half of s[2], and s[3]. The upper
    // halves of s[0] and s[2] are not part of the value.
    const std::uint32_t c = (s[0] & 0x0Fu) << 20 | s[1] << 12 | (s[2] & 0x0Fu) << 8 | s[3];
    // The top five bits are k, the next sixteen v, and the lowest three are left for the parity
    // check below.
    const float k = static_cast<float>(c >> 19);
    const float v = static_cast<float>((c >> 3) & 0xFFFF);
    // The cast to 16 bits makes the number signed: 0xFF9C is -100, not 65436.
    const float d = static_cast<float>(static_cast<std::int16_t>(s[4] << 8 | s[5]));
    // For example, v = 27520, k = 0 and d = 10600 give 10 + 21.25 + 5 = 36.25, and t comes to
    // about 29.0.
    const float t = 11984.47f / ((v / 2752 + (k + 21.25f)) + (d / 100 - 101)) - 301.57f;
    EXPECT_GT(t, 15.0f);
    EXPECT_LT(t, 31.0f);
    for (int group = 0; group < 3; ++group) {
        int ones = 0;
        // Each group takes every third bit up to 14: group 0 has bits 0, 3, 6, 9 and 12. The
        // number of ones must be odd, so one flipped bit among these fifteen is noticed.
        for (int bit = group; bit <= 14; bit += 3) ones += (c >> bit) & 1;
        EXPECT_EQ(ones % 2, 1) << "parity group " << group;
    }
}

TEST(Sensors, FdChunkedMemoryReadComesInNumberedChunks) {
    simtest::Reader reader;
    const Bytes epc =
        reader.engine.core().field.tags().at(2).epc();  // the Fd tag, after two temperature tags
    const std::uint8_t words = static_cast<std::uint8_t>(epc.size() / 2);
    Bytes data(300);
    // Values wrap after 255, so bytes 256 to 299 repeat 0 to 43; a chunk lost or out of place
    // still shifts the pattern.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    // Fd_WriteMemory takes at most one frame: write 2 × 150 bytes.
    for (int half = 0; half < 2; ++half) {
        // The halves start at byte 0 and byte 150; both fit the low address byte, so the high one
        // stays 0x00.
        const Bytes part(data.begin() + half * 150, data.begin() + (half + 1) * 150);
        const auto answer =
            reader.one(0xC4, wire::cat({{150, words},
                                        epc,
                                        {0x00, static_cast<std::uint8_t>(half * 150)},
                                        part,
                                        noPassword,
                                        {0, 0, 0, 0, 0}}));
        EXPECT_EQ(answer.status, 0x00);
    }
    // The length is two bytes, high first: 0x012C is 300, more than went into one write.
    const auto frames = reader.ask(
        0xCB, wire::cat({{words}, epc, {0x00, 0x00, 0x01, 0x2C}, noPassword, {0, 0, 0, 0, 0}}));
    ASSERT_GE(frames.size(), 2u);
    Bytes collected;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Every frame but the last has status 0x03, more to come; the last has 0x01.
        EXPECT_EQ(frames[i].status, i + 1 == frames.size() ? 0x01 : 0x03);
        EXPECT_EQ((frames[i].data[0] << 8) | frames[i].data[1], static_cast<int>(i))
            << "sequence number";
        // A chunk has a three-byte head, the sequence number counted from 0 and then its own
        // length, so the payload starts at byte 3 and chunks may differ in size.
        collected.insert(collected.end(), frames[i].data.begin() + 3,
                         frames[i].data.begin() + 3 + frames[i].data[2]);
    }
    EXPECT_EQ(collected, data);
}

}  // namespace

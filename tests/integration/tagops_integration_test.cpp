// Tag operations through the public header against the virtual reader, over TCP and the
// pseudo-terminal: write and read back, passwords and locks, kill. Under Wine the tests share one
// external reader: each uses its own tag and puts back what it changed, except the kill.
#include <gtest/gtest.h>

#include <algorithm>

#include "simulated_reader.hpp"

namespace {

using namespace varnel::testing;

constexpr unsigned char reservedBank = 0, epcBank = 1, tidBank = 2, userBank = 3;
constexpr unsigned char lockUser = 4, lockOpen = 0, lockSecured = 2;
constexpr unsigned char wrongPassword = 0x0A, memoryLocked = VARNEL_TAG_ERROR_MEMORY_LOCKED,
                        otherError = VARNEL_TAG_ERROR_OTHER;

// One tag of the field, named by its EPC.
struct TagCall {
    SimulatedReader& reader;
    std::vector<unsigned char> epc;
    unsigned char maskAdr[2] = {};
    unsigned char maskData[1] = {};
    int errorCode = 0;

    unsigned char words() const { return static_cast<unsigned char>(epc.size() / 2); }

    int write(unsigned char bank, unsigned char wordPtr, std::vector<unsigned char> data,
              std::vector<unsigned char> password = {0, 0, 0, 0}) {
        errorCode = 0;
        return WriteData_G2(&reader.address, epc.data(),
                            static_cast<unsigned char>(data.size() / 2), words(), bank, wordPtr,
                            data.data(), password.data(), 0, maskAdr, 0, maskData, &errorCode,
                            reader.handle);
    }
    int read(unsigned char bank, unsigned char wordPtr, unsigned char count, std::string& hexOut,
             std::vector<unsigned char> password = {0, 0, 0, 0}) {
        errorCode = 0;
        std::vector<unsigned char> data(2u * count + 2, 0xEE);
        const int result =
            ReadData_G2(&reader.address, epc.data(), words(), bank, wordPtr, count, password.data(),
                        0, maskAdr, 0, maskData, data.data(), &errorCode, reader.handle);
        hexOut = result == VARNEL_RESULT_OK ? hex(data.data(), 2u * count) : "";
        return result;
    }
    int lock(unsigned char select, unsigned char action, std::vector<unsigned char> password) {
        errorCode = 0;
        return Lock_G2(&reader.address, epc.data(), words(), select, action, password.data(), 0,
                       maskAdr, 0, maskData, &errorCode, reader.handle);
    }
    int kill(std::vector<unsigned char> killPassword) {
        errorCode = 0;
        return KillTag_G2(&reader.address, epc.data(), words(), killPassword.data(), 0, maskAdr, 0,
                          maskData, &errorCode, reader.handle);
    }
};

class TagOperations : public ::testing::TestWithParam<Link> {
  protected:
    // Opens the reader and names the n-th tag of an inventory (sorted by EPC); false to skip.
    bool openWithTag(std::size_t n) {
        if (!reader.open({.tags = 8, .link = GetParam(), .external = TagReader})) return false;
        EXPECT_EQ(reader.openResult, VARNEL_RESULT_OK);
        if (reader.openResult != VARNEL_RESULT_OK) return true;
        field = inventory(reader).epcs();
        std::sort(field.begin(), field.end());
        EXPECT_GT(field.size(), n);
        if (field.size() > n) tag.epc = bytesOf(field[n]);
        return true;
    }
    bool ready() const { return reader.openResult == VARNEL_RESULT_OK && !tag.epc.empty(); }

    SimulatedReader reader;
    std::vector<std::string> field;
    TagCall tag{reader, {}};
};

TEST_P(TagOperations, WritesAndReadsBackMemory) {
    if (!openWithTag(0)) GTEST_SKIP() << "no virtual reader";
    ASSERT_TRUE(ready());

    ASSERT_EQ(tag.write(userBank, 2, {0xCA, 0xFE, 0xF0, 0x0D, 0x12, 0x34}), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.errorCode, -1);
    std::string back;
    ASSERT_EQ(tag.read(userBank, 1, 5, back), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.errorCode, -1);
    EXPECT_EQ(back, "0000CAFEF00D12340000");

    // The EPC bank holds StoredCRC, PC and then the EPC itself.
    ASSERT_EQ(tag.read(epcBank, 2, tag.words(), back), VARNEL_RESULT_OK);
    EXPECT_EQ(back, field[0]);

    // A tag named by a mask instead of its EPC: the whole EPC from bit 0x20 of bank 1.
    unsigned char maskAdr[2] = {0x00, 0x20};
    std::vector<unsigned char> maskData = tag.epc;
    unsigned char password[4] = {};
    unsigned char tid[4] = {};
    int errorCode = 0;
    ASSERT_EQ(ReadData_G2(&reader.address, tag.epc.data(), 255, tidBank, 0, 2, password, epcBank,
                          maskAdr, static_cast<unsigned char>(maskData.size() * 8), maskData.data(),
                          tid, &errorCode, reader.handle),
              VARNEL_RESULT_OK);
    EXPECT_EQ(hex(tid, 4), "E2801105");

    // Past the end of the bank: the tag's error code comes back with Status 0xFC.
    EXPECT_EQ(tag.read(userBank, 200, 2, back), 0xFC);
    EXPECT_EQ(tag.errorCode, 0x03);
}

TEST_P(TagOperations, PasswordsGuardLockedMemory) {
    if (!openWithTag(1)) GTEST_SKIP() << "no virtual reader";
    ASSERT_TRUE(ready());
    const std::vector<unsigned char> access = {0x12, 0x34, 0x56, 0x78};
    const std::vector<unsigned char> wrong = {0x12, 0x34, 0x56, 0x79};
    std::string back;

    // Access password in reserved words 2 and 3; from now on a wrong one is refused.
    ASSERT_EQ(tag.write(reservedBank, 2, access), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.read(userBank, 0, 2, back, wrong), 0xFC);
    EXPECT_EQ(tag.errorCode, wrongPassword);
    EXPECT_EQ(tag.lock(lockUser, lockSecured, wrong), 0xFC);
    EXPECT_EQ(tag.errorCode, wrongPassword);

    // The user bank locked to the secured state: writable with the password only.
    ASSERT_EQ(tag.lock(lockUser, lockSecured, access), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.errorCode, -1);
    EXPECT_EQ(tag.write(userBank, 0, {0xAB, 0xCD}), 0xFC);
    EXPECT_EQ(tag.errorCode, memoryLocked);
    EXPECT_EQ(tag.write(userBank, 0, {0xAB, 0xCD}, access), VARNEL_RESULT_OK);
    ASSERT_EQ(tag.read(userBank, 0, 1, back, access), VARNEL_RESULT_OK);
    EXPECT_EQ(back, "ABCD");

    // Put it back as it was: open lock, user word 0 zero, no access password.
    EXPECT_EQ(tag.lock(lockUser, lockOpen, access), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.write(userBank, 0, {0x00, 0x00}), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.write(reservedBank, 2, {0, 0, 0, 0}, access), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.write(userBank, 0, {0x00, 0x00}), VARNEL_RESULT_OK)
        << "without access password the tag is secured at once";
}

TEST_P(TagOperations, KilledTagLeavesTheField) {
    // The last tag: under Wine the other tests of this reader use the first ones.
    if (!openWithTag(3)) GTEST_SKIP() << "no virtual reader";
    ASSERT_TRUE(ready());
    tag.epc = bytesOf(field.back());
    const std::vector<unsigned char> killPassword = {0x0B, 0xAD, 0xF0, 0x0D};

    // Without a kill password a tag cannot be killed.
    EXPECT_EQ(tag.kill({0, 0, 0, 0}), 0xFC);
    EXPECT_EQ(tag.errorCode, otherError);
    ASSERT_EQ(tag.write(reservedBank, 0, killPassword), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.kill({0x0B, 0xAD, 0xF0, 0x0E}), 0xFC);
    EXPECT_EQ(tag.errorCode, wrongPassword);

    ASSERT_EQ(tag.kill(killPassword), VARNEL_RESULT_OK);
    EXPECT_EQ(tag.errorCode, -1);
    const auto after = inventory(reader).epcs();
    EXPECT_EQ(after.size(), field.size() - 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), field.back()), 0);
    std::string back;
    EXPECT_EQ(tag.read(userBank, 0, 1, back), VARNEL_STATUS_NO_TAG);
    EXPECT_EQ(tag.errorCode, 0) << "no tag, no tag error code: errorCode untouched";
}

INSTANTIATE_TEST_SUITE_P(Links, TagOperations, ::testing::Values(Link::Tcp, Link::Serial),
                         [](const auto& info) { return linkName(info.param); });

}  // namespace

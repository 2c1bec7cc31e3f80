// The encode station against the virtual reader: fields of tags from a tag file, with the write
// faults and locks of real tags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "simulated_reader.hpp"

#if defined(VARNEL_TEST_WITH_SIMULATOR)

namespace {

using Bytes = std::vector<unsigned char>;

const std::string tidA = "E28011052000A1A2A3A4A5A6";
const std::string tidB = "E28011052000B1B2B3B4B5B6";
const std::string oldEpc = "E20000172211014418900001";

// A reader whose field is exactly the tags given (JSON objects of the tag file).
class EncodeStation : public ::testing::Test {
  protected:
    void field(const std::vector<std::string>& tags) {
        path_ = ::testing::TempDir() + "encode_tags_" + std::to_string(::getpid()) + ".json";
        std::ofstream file(path_);
        file << "{\"tags\": [";
        for (std::size_t i = 0; i < tags.size(); ++i) file << (i ? "," : "") << tags[i];
        file << "]}";
        file.close();
        varnel::sim::ReaderOptions options;
        options.field.tagFile = path_;
        options.log = [](const std::string&) {};
        peer_ = varnel::testing::startSimulatorPeer(std::move(options));
        ASSERT_EQ(OpenNetPort(peer_->tcpPort, "127.0.0.1", &address_, &handle_), VARNEL_RESULT_OK);
    }
    void TearDown() override {
        if (handle_ > 0) CloseNetPort(handle_);
        if (!path_.empty()) std::remove(path_.c_str());
    }

    int encode(const Bytes& epc, const Bytes* tid = nullptr, const Bytes* password = nullptr,
               int retries = 0, bool lock = false) {
        VarnelEncodeRequest request{};
        request.size = sizeof request;
        request.tid = tid ? tid->data() : nullptr;
        request.tidBytes = tid ? static_cast<int>(tid->size()) : 0;
        request.epc = epc.data();
        request.epcBytes = static_cast<int>(epc.size());
        request.password = password ? password->data() : nullptr;
        request.retries = retries;
        request.lock = lock ? 1 : 0;
        report_ = {};
        report_.size = sizeof report_;
        return VarnelEncodeTag(&address_, &request, &report_, handle_);
    }

    // The EPCs of the field as one inventory round sees them.
    std::vector<std::string> epcs() {
        std::vector<unsigned char> list(65536);
        unsigned char noMask[2] = {}, antenna = 0;
        int total = 0, count = 0;
        Inventory_G2(&address_, 4, 0, 0, noMask, 0, noMask, 0, 0, 0, 0, 0, 0, 0, 0, list.data(),
                     &antenna, &total, &count, handle_);
        std::vector<std::string> out;
        for (int at = 0, n = 0; n < count && at < total; ++n) {
            const int length = list[static_cast<std::size_t>(at)] & 0x7F;
            out.push_back(varnel::testing::hex(&list[static_cast<std::size_t>(at) + 1],
                                               static_cast<std::size_t>(length)));
            at += length + 2;
        }
        return out;
    }

    std::string path_;
    std::unique_ptr<varnel::testing::ReaderPeer> peer_;
    unsigned char address_ = 0xFF;
    int handle_ = -1;
    VarnelEncodeReport report_{};
};

std::string tag(const std::string& tid, const std::string& extra = "") {
    return "{\"epc\": \"" + oldEpc.substr(0, 20) + tid.substr(20) + "\", \"tid\": \"" + tid + "\"" +
           extra + "}";
}

TEST_F(EncodeStation, TheOnlyTagGetsTheNewEpcAndItsLength) {
    field({tag(tidA)});
    // 128 bits over 96: the PC's length bits change with it.
    const Bytes epc = varnel::testing::bytesOf("3074257BF7194E4000001A85000A000B");
    ASSERT_EQ(encode(epc), VARNEL_RESULT_OK);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_VERIFIED);
    EXPECT_EQ(report_.attempts, 1);
    EXPECT_EQ(report_.tagsSeen, 1);
    EXPECT_EQ(varnel::testing::hex(report_.tid, static_cast<std::size_t>(report_.tidBytes)), tidA);
    EXPECT_EQ(varnel::testing::hex(report_.oldEpc, static_cast<std::size_t>(report_.oldEpcBytes)),
              oldEpc.substr(0, 20) + tidA.substr(20));
    EXPECT_EQ(report_.readBackBytes, 16);
    EXPECT_EQ(epcs(), std::vector<std::string>{"3074257BF7194E4000001A85000A000B"});
    // The same tag again, as the one written last: the field counts as empty.
    VarnelEncodeRequest request{};
    request.size = sizeof request;
    request.epc = epc.data();
    request.epcBytes = 12;
    const Bytes last = varnel::testing::bytesOf(tidA);
    request.lastTid = last.data();
    request.lastTidBytes = static_cast<int>(last.size());
    EXPECT_EQ(VarnelEncodeTag(&address_, &request, &report_, handle_), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_NO_TAG);
    EXPECT_EQ(report_.attempts, 0);
}

TEST_F(EncodeStation, SeveralTagsAreRefusedUnlessTheTidNamesOne) {
    field({tag(tidA), tag(tidB)});
    const auto before = epcs();
    const Bytes epc = varnel::testing::bytesOf("3074257BF7194E4000001A85");
    EXPECT_EQ(encode(epc), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_SEVERAL_TAGS);
    EXPECT_EQ(report_.tagsSeen, 2);
    EXPECT_EQ(report_.attempts, 0);
    EXPECT_EQ(epcs(), before);

    const Bytes tid = varnel::testing::bytesOf(tidB);
    ASSERT_EQ(encode(epc, &tid), VARNEL_RESULT_OK);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_VERIFIED);
    const auto after = epcs();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]) << "the other tag is untouched";
    EXPECT_EQ(after[1], "3074257BF7194E4000001A85");

    const Bytes nobody = varnel::testing::bytesOf("E28011052000C1C2C3C4C5C6");
    EXPECT_EQ(encode(epc, &nobody), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_NO_TAG);
}

TEST_F(EncodeStation, WriteFaultsAreReportedAfterEveryRetry) {
    field({tag(tidA, ", \"writeFault\": \"fails\""),
           tag(tidB, ", \"writeFault\": \"readBackDiffers\"")});
    const Bytes epc = varnel::testing::bytesOf("3074257BF7194E4000001A85");
    const Bytes a = varnel::testing::bytesOf(tidA), b = varnel::testing::bytesOf(tidB);
    EXPECT_EQ(encode(epc, &a, nullptr, 2), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_NOT_WRITTEN);
    EXPECT_EQ(report_.attempts, 3);
    EXPECT_EQ(report_.result, VARNEL_STATUS_TAG_ERROR);
    EXPECT_EQ(report_.tagError, VARNEL_TAG_ERROR_INSUFFICIENT_POWER);

    EXPECT_EQ(encode(epc, &b, nullptr, 1), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_READ_BACK_DIFFERS);
    EXPECT_EQ(report_.attempts, 2);
    EXPECT_EQ(report_.tagError, -1);
    EXPECT_EQ(varnel::testing::hex(report_.readBack, 12), "3074257BF7194E4000001A84");
}

TEST_F(EncodeStation, ALockedTagNeedsItsPasswordAndTheStationCanLock) {
    field({tag(tidA, ", \"accessPassword\": \"12345678\", \"lockEpc\": \"secured\"")});
    const Bytes epc = varnel::testing::bytesOf("3074257BF7194E4000001A85");
    EXPECT_EQ(encode(epc), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_NOT_WRITTEN);
    EXPECT_EQ(report_.result, VARNEL_STATUS_TAG_ERROR);
    EXPECT_EQ(report_.tagError, VARNEL_TAG_ERROR_MEMORY_LOCKED);

    const Bytes password = varnel::testing::bytesOf("12345678");
    ASSERT_EQ(encode(epc, nullptr, &password, 0, true), VARNEL_RESULT_OK);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_VERIFIED);
    EXPECT_EQ(epcs(), std::vector<std::string>{"3074257BF7194E4000001A85"});
}

TEST_F(EncodeStation, LockingAnOpenTagWithoutItsPasswordFails) {
    field({tag(tidA, ", \"accessPassword\": \"12345678\"")});
    const Bytes epc = varnel::testing::bytesOf("3074257BF7194E4000001A85");
    EXPECT_EQ(encode(epc, nullptr, nullptr, 0, true), VARNEL_ENCODE_INCOMPLETE);
    EXPECT_EQ(report_.outcome, VARNEL_ENCODE_LOCK_FAILED) << "written and verified, then refused";
    EXPECT_NE(report_.tagError, -1);
}

TEST_F(EncodeStation, BadRequestsAreRefused) {
    field({tag(tidA)});
    const Bytes odd = varnel::testing::bytesOf("307425");
    EXPECT_EQ(encode(odd), VARNEL_PARAMETER_ERROR);
    const Bytes epc = varnel::testing::bytesOf("3074257BF7194E4000001A85");
    EXPECT_EQ(encode(epc, nullptr, nullptr, 11), VARNEL_PARAMETER_ERROR);
    const Bytes shortTid = varnel::testing::bytesOf("E280");
    EXPECT_EQ(encode(epc, &shortTid), VARNEL_PARAMETER_ERROR);
}

}  // namespace

#endif

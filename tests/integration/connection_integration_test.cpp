// The library through its public header against a reader on real loopback TCP and a real
// pseudo-terminal (or, under Wine, a COM port mapped to one).
#include <gtest/gtest.h>

#include "reader_peer.hpp"
#include "varnel.h"

namespace {

using varnel::testing::ReaderPeer;

struct Information {
    unsigned char word[2] = {};
    unsigned char bytes[11] = {};
};

int readInformation(unsigned char& address, Information& info, int handle) {
    return GetReaderInformation(&address, info.word, &info.bytes[0], &info.bytes[1], &info.bytes[2],
                                &info.bytes[3], &info.bytes[4], &info.bytes[5], &info.bytes[6], &info.bytes[7],
                                &info.bytes[8], &info.bytes[9], handle);
}

TEST(ConnectionOverTcp, OpensQueriesAndCloses) {
    const auto peer = varnel::testing::startReaderPeer(false);
    if (!peer->available()) GTEST_SKIP() << "no reader";
    unsigned char address = 0xFF;
    int handle = 0;
    ASSERT_EQ(OpenNetPort(peer->tcpPort, "127.0.0.1", &address, &handle), VARNEL_RESULT_OK);
    EXPECT_GE(handle, 1);
    EXPECT_EQ(address, 0x00) << "the answering reader's address is written back";

    Information info;
    ASSERT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(info.word[0], 0x03);
    EXPECT_EQ(info.bytes[5], 0x0A) << "scan time";

    // On TCP the reader's speed changes, the host has nothing to switch.
    EXPECT_EQ(SetBaudRate(&address, 6, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(handle), VARNEL_RESULT_OK);
    EXPECT_EQ(readInformation(address, info, handle), VARNEL_INVALID_HANDLE);
}

TEST(ConnectionOverTcp, NothingListeningFailsWithCommError) {
    unsigned char address = 0xFF;
    int handle = 0;
    // A port from the dynamic range that nobody listens on: the connect is refused at once.
    EXPECT_EQ(OpenNetPort(1, "127.0.0.1", &address, &handle), VARNEL_COMM_ERROR);
    EXPECT_EQ(handle, -1);
}

TEST(ConnectionOverSerial, OpensSwitchesSpeedAndCloses) {
    const auto peer = varnel::testing::startReaderPeer(true);
    if (peer->serialDevice.empty() && peer->comPort == 0) GTEST_SKIP() << "no serial reader";
    unsigned char address = 0x00;
    int handle = 0;
    const int opened = peer->comPort ? OpenComPort(peer->comPort, &address, 5, &handle)
                                     : OpenComPortByPath(peer->serialDevice.c_str(), &address, 5, &handle);
    ASSERT_EQ(opened, VARNEL_RESULT_OK);
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    if (peer->simulator) {
        EXPECT_EQ(peer->simulator->lineRate(), 57600u);
    }
#endif

    Information info;
    ASSERT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    ASSERT_EQ(SetBaudRate(&address, 6, handle), VARNEL_RESULT_OK);
#if defined(VARNEL_TEST_WITH_SIMULATOR)
    if (peer->simulator) {
        EXPECT_EQ(peer->simulator->lineRate(), 115200u) << "the host port follows the reader";
    }
#endif
    // After the switch reads return at once: the exchange still works.
    ASSERT_EQ(readInformation(address, info, handle), VARNEL_RESULT_OK);
    EXPECT_EQ(CloseNetPort(handle), VARNEL_COMM_ERROR) << "not a TCP connection";
    EXPECT_EQ(CloseSpecComPort(handle), VARNEL_RESULT_OK);
}

}  // namespace

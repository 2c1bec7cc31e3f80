// The connection table and the open and close exports, on scripted transports.
#include "core/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/exchange.hpp"
#include "inventory_fixture.hpp"
#include "scripted_transport.hpp"

namespace varnel {
namespace {

using testing::answerHandshake;
using testing::Bytes;
using testing::ReadWait;

int lastOpenCause() {
    VarnelOpenFailure failure{};
    failure.size = sizeof failure;
    return VarnelLastOpenFailure(&failure) == ResultOk ? failure.cause : -1;
}

struct ConnectionTest : ::testing::Test {
    testing::ScopedVirtualClock clock{100};
    testing::ScriptedFactory factory{*clock};
    unsigned char address = 0xFF;
    int handle = 0;

    ~ConnectionTest() override {
        for (int n = 1; n <= maxHandle; ++n) destroyConnection(n);
    }

    int openTcp(const char* ip, std::uint8_t readerAddress = 0x00) {
        answerHandshake(*factory.nextTcp(), readerAddress);
        address = 0xFF;
        return OpenNetPort(6000, ip, &address, &handle);
    }
    int openSerial(int port = 1) {
        answerHandshake(*factory.nextSerial());
        address = 0xFF;
        return OpenComPort(port, &address, 5, &handle);
    }
};

TEST_F(ConnectionTest, OpensFillTheLowestEmptySlot) {
    int handles[3];
    for (int& h : handles) {
        ASSERT_EQ(openSerial(), ResultOk);
        h = handle;
    }
    EXPECT_EQ(handles[0], 1);
    EXPECT_EQ(handles[1], 2);
    EXPECT_EQ(handles[2], 3);
    ASSERT_EQ(CloseSpecComPort(2), ResultOk);
    ASSERT_EQ(openSerial(), ResultOk);
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(connectionAt(2)->selfHandle, 2);
}

TEST_F(ConnectionTest, TheHandshakeLearnsAddressAndScanTime) {
    answerHandshake(*factory.nextTcp(), 0x07, 0x1E);
    ASSERT_EQ(OpenNetPort(6000, "10.0.0.9", &address, &handle), ResultOk);
    EXPECT_EQ(address, 0x07);
    ReaderConnection& c = *connectionAt(handle);
    EXPECT_EQ(c.lastAddress, 0x07);
    EXPECT_EQ(c.scanTime, 0x1E);
    EXPECT_EQ(c.isOpen.load(), 1);
    EXPECT_EQ(c.peerIp, "10.0.0.9");
    EXPECT_EQ(factory.tcpPortsTried.back(), 6000);
}

// A port outside 1 to 65535 names no port: it is refused, not cut to its low 16 bits (87527
// and -43545 would both reach 21991).
TEST_F(ConnectionTest, OpenNetPortRefusesAPortOutsideItsRange) {
    for (int port : {87527, -43545, 0, 65536, -1}) {
        SCOPED_TRACE(port);
        handle = 5;
        EXPECT_EQ(OpenNetPort(port, "10.0.0.9", &address, &handle), ParameterError);
        EXPECT_EQ(handle, -1);
    }
    EXPECT_TRUE(factory.tcpPortsTried.empty()) << "nothing was connected";
    for (int port : {1, 65535}) {
        answerHandshake(*factory.nextTcp());
        ASSERT_EQ(OpenNetPort(port, "10.0.0.9", &address, &handle), ResultOk);
        EXPECT_EQ(factory.tcpPortsTried.back(), port);
        EXPECT_EQ(CloseNetPort(handle), ResultOk);
    }
}

TEST_F(ConnectionTest, FailedOpensLeaveNoTrace) {
    struct Case {
        const char* what;
        std::function<void(testing::Script&)> arrange;
    };
    const Case cases[] = {
        {"no answer", [](testing::Script&) {}},
        {"refusing Status",
         [](testing::Script& s) { s.afterNextSend(5, testing::responseFrame(0, 0x21, 0x01)); }},
        {"bad CRC",
         [](testing::Script& s) {
             Bytes frame = testing::readerInformation(0);
             frame.back() ^= 1;
             s.afterNextSend(5, frame);
         }},
    };
    for (const Case& c : cases) {
        auto script = factory.nextSerial();
        c.arrange(*script);
        handle = 0;
        EXPECT_EQ(OpenComPort(4, &address, 5, &handle), CommError) << c.what;
        EXPECT_EQ(handle, -1) << c.what;
        EXPECT_EQ(connectionAt(1), nullptr) << c.what;
        EXPECT_FALSE(script->open) << c.what << ": the port is closed again";
        EXPECT_EQ(lastOpenCause(), VARNEL_OPEN_NO_ANSWER) << c.what;
    }
    // The transport itself failing to open, and a port number above 255.
    EXPECT_EQ(OpenComPort(4, &address, 5, &handle), CommError);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(lastOpenCause(), VARNEL_OPEN_LINK_FAILED);
    const std::size_t tried = factory.serialDevicesTried.size();
    EXPECT_EQ(OpenComPort(256, &address, 5, &handle), CommError);
    EXPECT_EQ(factory.serialDevicesTried.size(), tried) << "no device touched for port 256";
    EXPECT_EQ(lastOpenCause(), VARNEL_OPEN_NOT_STARTED);
    ASSERT_EQ(openSerial(), ResultOk);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(lastOpenCause(), VARNEL_OPEN_NO_FAILURE);
}

TEST_F(ConnectionTest, NullArgumentsAreRefusedNotDereferenced) {
    EXPECT_EQ(OpenComPort(1, &address, 5, nullptr), ParameterError);
    EXPECT_EQ(OpenComPort(1, nullptr, 5, &handle), ParameterError);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(OpenNetPort(6000, nullptr, &address, &handle), ParameterError);
    EXPECT_EQ(OpenComPortByPath(nullptr, &address, 5, &handle), ParameterError);
    EXPECT_EQ(AutoOpenComPort(nullptr, &address, 5, &handle), ParameterError);
}

TEST_F(ConnectionTest, AFullTableFailsTheOpenWithoutTouchingASlot) {
    std::vector<std::unique_ptr<testing::TestConnection>> held;
    for (int n = 1; n <= maxHandle; ++n)
        held.push_back(testing::installTestConnection(*clock, TcpTransport));
    ASSERT_EQ(held.back()->handle, 255);
    auto script = factory.nextSerial();
    answerHandshake(*script);
    EXPECT_EQ(OpenComPort(1, &address, 5, &handle), ConnectionBusy);
    EXPECT_EQ(handle, -1);
    EXPECT_TRUE(factory.serialDevicesTried.empty()) << "nothing opened";
    for (int n = 1; n <= maxHandle; ++n) EXPECT_EQ(connectionAt(n), held[n - 1]->connection);
}

TEST_F(ConnectionTest, AnAllocationFailureInstallsNothing) {
    installConnectionAllocator([]() -> ReaderConnection* { return nullptr; });
    answerHandshake(*factory.nextSerial());
    EXPECT_EQ(OpenComPort(1, &address, 5, &handle), CommError);
    installConnectionAllocator(nullptr);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(connectionAt(1), nullptr);
}

TEST_F(ConnectionTest, AutoOpenTriesPortsInTurnAndStopsAtTheFirstReader) {
    factory.serialDevicesPresent = {serialDeviceName(3)};
    answerHandshake(*factory.nextSerial());
    int port = 0;
    ASSERT_EQ(AutoOpenComPort(&port, &address, 5, &handle), ResultOk);
    EXPECT_EQ(port, 3);
    EXPECT_EQ(
        factory.serialDevicesTried,
        (std::vector<std::string>{serialDeviceName(1), serialDeviceName(2), serialDeviceName(3)}));

    factory.serialDevicesPresent = {"none"};
    port = 77;
    EXPECT_EQ(AutoOpenComPort(&port, &address, 5, &handle), CommError);
    EXPECT_EQ(port, 77);
    EXPECT_EQ(handle, -1);
}

TEST_F(ConnectionTest, CloseRulesByTransportAndHandle) {
    ASSERT_EQ(openSerial(), ResultOk);
    const int serial = handle;
    ASSERT_EQ(openTcp("10.0.0.1"), ResultOk);
    const int tcp = handle;
    auto usbScript = factory.nextUsb();
    answerHandshake(*usbScript);
    ASSERT_EQ(OpenUSBPort(&address, &handle), ResultOk);
    const int usb = handle;

    for (int bad : {0, 256, -1}) {
        EXPECT_EQ(CloseSpecComPort(bad), InvalidHandle);
        EXPECT_EQ(CloseNetPort(bad), InvalidHandle);
        EXPECT_EQ(CloseUSBPort(bad), InvalidHandle);
    }
    EXPECT_EQ(CloseSpecComPort(9), CommError) << "empty slot";
    EXPECT_EQ(CloseUSBPort(9), CommError) << "empty slot";
    EXPECT_EQ(CloseNetPort(9), InvalidHandle) << "empty slot";

    EXPECT_EQ(CloseSpecComPort(tcp), CommError);
    EXPECT_EQ(CloseNetPort(serial), CommError);
    EXPECT_EQ(CloseUSBPort(serial), CommError);
    EXPECT_NE(connectionAt(tcp), nullptr);
    EXPECT_NE(connectionAt(serial), nullptr);

    const std::uint32_t before = clock->now();
    EXPECT_EQ(CloseSpecComPort(serial), ResultOk);
    EXPECT_GE(clock->now() - before, 400u) << "a pause before and inside the serial close";
    EXPECT_EQ(CloseNetPort(tcp), ResultOk);
    EXPECT_EQ(CloseUSBPort(usb), ResultOk);
    EXPECT_FALSE(usbScript->open);
    for (int h : {serial, tcp, usb}) EXPECT_EQ(connectionAt(h), nullptr);
}

TEST_F(ConnectionTest, CloseComPortClosesSerialConnectionsOnly) {
    ASSERT_EQ(openSerial(), ResultOk);
    ASSERT_EQ(openTcp("10.0.0.1"), ResultOk);
    EXPECT_EQ(CloseComPort(), ResultOk);
    EXPECT_EQ(connectionAt(1), nullptr);
    EXPECT_NE(connectionAt(2), nullptr);
}

TEST_F(ConnectionTest, ACloseRefusedWhileAnInventoryWaitsChangesOnlyStopRequested) {
    ASSERT_EQ(openSerial(), ResultOk);
    ReaderConnection& c = *connectionAt(handle);
    c.awaitingInventory = 1;
    EXPECT_EQ(CloseSpecComPort(handle), ConnectionBusy);
    EXPECT_EQ(c.stopRequested.load(), 1);
    EXPECT_EQ(c.isOpen.load(), 1);
    c.awaitingInventory = 0;
    EXPECT_EQ(CloseSpecComPort(handle), ResultOk);

    ASSERT_EQ(openTcp("10.0.0.2"), ResultOk);
    connectionAt(handle)->inventoryBusy = 1;
    EXPECT_EQ(CloseNetPort(handle), ConnectionBusy);
    connectionAt(handle)->inventoryBusy = 0;
    EXPECT_EQ(CloseNetPort(handle), ResultOk);
}

TEST_F(ConnectionTest, OpenNetPortReplacesAConnectionToTheSameAddressAndPort) {
    ASSERT_EQ(openSerial(), ResultOk);
    ASSERT_EQ(openTcp("10.0.0.5"), ResultOk);
    ASSERT_EQ(handle, 2);
    ASSERT_EQ(openTcp("10.0.0.50"), ResultOk) << "a different text is another reader";
    EXPECT_EQ(handle, 3);
    // One device server, one port per reader: the second reader leaves the first alone.
    answerHandshake(*factory.nextTcp());
    ASSERT_EQ(OpenNetPort(6001, "10.0.0.5", &address, &handle), ResultOk);
    EXPECT_EQ(handle, 4);
    EXPECT_NE(connectionAt(2), nullptr);
    // The same reader again: its stale connection is replaced.
    answerHandshake(*factory.nextTcp());
    ASSERT_EQ(OpenNetPort(6000, "10.0.0.5", &address, &handle), ResultOk);
    EXPECT_EQ(handle, 2) << "the replaced slot is the lowest empty one";
    EXPECT_EQ(connectionAt(2)->peerIp, "10.0.0.5");
    EXPECT_EQ(connectionAt(4)->tcpPort, 6001u);
}

TEST_F(ConnectionTest, AReplacedConnectionAwaitingAnInventoryAnswersBusyAndLeavesItsSlot) {
    auto old = factory.nextTcp();
    answerHandshake(*old);
    ASSERT_EQ(OpenNetPort(6000, "10.0.0.5", &address, &handle), ResultOk);
    connectionAt(1)->awaitingInventory = 1;
    EXPECT_EQ(openTcp("10.0.0.5"), ConnectionBusy);
    EXPECT_EQ(handle, -1);
    EXPECT_FALSE(old->open) << "closed";
    EXPECT_EQ(connectionAt(1), nullptr) << "its handle is gone, its slot free";
    EXPECT_EQ(CloseNetPort(1), InvalidHandle);
    ASSERT_EQ(openTcp("10.0.0.5"), ResultOk) << "the retry";
    EXPECT_EQ(handle, 1);
}

TEST_F(ConnectionTest, OnlyOneOpenNetPortRunsAtATime) {
    std::atomic<int> second{-1};
    factory.duringTcpConnect = [&] {
        factory.duringTcpConnect = nullptr;
        unsigned char otherAddress = 0;
        int otherHandle = 0;
        std::thread other(
            [&] { second = OpenNetPort(6000, "10.0.0.8", &otherAddress, &otherHandle); });
        other.join();
    };
    ASSERT_EQ(openTcp("10.0.0.7"), ResultOk);
    EXPECT_EQ(second.load(), ConnectionBusy);
    ASSERT_EQ(openTcp("10.0.0.8"), ResultOk) << "the guard is released after the first open";
}

TEST_F(ConnectionTest, InitRFIDCallBackIgnoresBadHandlesAndNullCallbacks) {
    ASSERT_EQ(openSerial(), ResultOk);
    const TagCallback first = [](TagReport*, int) {};
    InitRFIDCallBack(first, 1, handle);
    InitRFIDCallBack(nullptr, 0, handle);
    EXPECT_EQ(connectionAt(handle)->tagCallback, first);
    EXPECT_EQ(connectionAt(handle)->callbackMode, 1u);
    InitRFIDCallBack(first, 1, 0);
    InitRFIDCallBack(first, 1, 256);
    InitRFIDCallBack(first, 1, 200);
}

TEST_F(ConnectionTest, UsbOpenFailsWithoutADevice) {
    EXPECT_EQ(OpenUSBPort(&address, &handle), CommError);
    EXPECT_EQ(handle, -1);
}

// Serial-line commands.
TEST_F(ConnectionTest, SetBaudRateSwitchesTheHostPortOnlyAfterStatusZero) {
    auto script = factory.nextSerial(ReadWait::SerialTimeouts);
    answerHandshake(*script);
    ASSERT_EQ(OpenComPort(1, &address, 5, &handle), ResultOk);

    script->afterNextSend(5, testing::responseFrame(0x00, 0x28, 0x05));
    EXPECT_EQ(SetBaudRate(&address, 7, handle), 0x05);
    EXPECT_FALSE(script->speedSwitched);

    // reCmd is not compared; the CRC is.
    script->afterNextSend(5, testing::responseFrame(0x00, 0x99, 0x00));
    address = 0x00;
    EXPECT_EQ(SetBaudRate(&address, 7, handle), ResultOk);
    EXPECT_TRUE(script->speedSwitched);
    EXPECT_EQ(script->lastBaudCode, 7u);
    EXPECT_EQ(script->sent().back(),
              (Bytes{0x05, 0x00, 0x28, 0x07, script->sent().back()[4], script->sent().back()[5]}));

    // A corrupt answer is reported as such once nothing follows it; the port keeps its speed.
    Bytes bad = testing::responseFrame(0x00, 0x28, 0x00);
    bad[4] ^= 1;
    script->afterNextSend(5, bad);
    EXPECT_EQ(SetBaudRate(&address, 6, handle), CrcError);
    EXPECT_EQ(script->lastBaudCode, 7u);
}

TEST_F(ConnectionTest, ASpeedSwitchThatFailsLeavesTheConnectionForCloseSpecComPort) {
    auto script = factory.nextSerial();
    answerHandshake(*script);
    ASSERT_EQ(OpenComPort(1, &address, 5, &handle), ResultOk);
    script->failSpeedSwitch = true;
    script->afterNextSend(5, testing::responseFrame(0x00, 0x28, 0x00));
    EXPECT_EQ(SetBaudRate(&address, 6, handle), CommError);
    EXPECT_EQ(SetCommType(&address, 1, handle), InvalidHandle) << "the port is gone";
    EXPECT_EQ(CloseSpecComPort(handle), ResultOk);
    EXPECT_EQ(connectionAt(handle), nullptr);
}

TEST_F(ConnectionTest, SetBaudRateOnTcpLeavesTheHostAlone) {
    ASSERT_EQ(openTcp("10.0.0.3"), ResultOk);
    connectionAt(handle)->transport.get();
    EXPECT_EQ(SetBaudRate(&address, 6, handle), CommError) << "no answer";
}

TEST_F(ConnectionTest, SetCommTypeWritesTheAddressBackOnSuccessOnly) {
    auto script = factory.nextTcp();
    answerHandshake(*script, 0x00);
    ASSERT_EQ(OpenNetPort(6000, "10.0.0.4", &address, &handle), ResultOk);
    script->afterNextSend(5, testing::responseFrame(0x09, 0x6A, 0x00));
    address = 0xFF;
    EXPECT_EQ(SetCommType(&address, 2, handle), ResultOk);
    EXPECT_EQ(address, 0x09);
    script->afterNextSend(5, testing::responseFrame(0x0A, 0x6A, 0x01));
    EXPECT_EQ(SetCommType(&address, 2, handle), 0x01);
    EXPECT_EQ(address, 0x09);
    script->afterNextSend(5, testing::responseFrame(0x0A, 0x6B, 0x00));
    EXPECT_EQ(SetCommType(&address, 2, handle), ResponseMismatch);
    EXPECT_EQ(SetCommType(&address, 2, 0), InvalidHandle);
    EXPECT_EQ(SetCommType(&address, 2, 17), InvalidHandle);
    EXPECT_EQ(SetCommType(nullptr, 2, handle), ParameterError);
}

TEST_F(ConnectionTest, GetReaderInformationCopiesTheTwelveBytes) {
    auto script = factory.nextTcp();
    answerHandshake(*script, 0x00);
    ASSERT_EQ(OpenNetPort(6000, "10.0.0.6", &address, &handle), ResultOk);
    const std::uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    script->afterNextSend(5, testing::concat({Bytes{0x05, 0x00, 0x35, 0x00, 0x00},
                                              testing::responseFrame(0x04, 0x21, 0x00, data)}));
    unsigned char word[2] = {}, b[11] = {};
    ASSERT_EQ(GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                   &b[7], &b[8], &b[9], handle),
              ResultOk);
    EXPECT_EQ(word[0], 1);
    EXPECT_EQ(word[1], 2);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[5], 8) << "inventoryScanTime";
    EXPECT_EQ(b[9], 12);
    EXPECT_EQ(address, 0x04);
    EXPECT_EQ(connectionAt(handle)->scanTime, 8);
    EXPECT_EQ(connectionAt(handle)->lastAddress, 4);
    EXPECT_EQ(script->sent().back(), (Bytes{0x04, 0x00, 0x21, 0xD9, 0x6A}));

    script->afterNextSend(5, testing::responseFrame(0x04, 0x21, 0x05, data));
    b[5] = 0x77;
    EXPECT_EQ(GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                   &b[7], &b[8], &b[9], handle),
              0x05);
    EXPECT_EQ(b[5], 0x77) << "nothing written on a non-zero Status";
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(BaudCode, UnknownCodesMeanFiftySevenSixHundred) {
    const std::pair<std::uint8_t, std::uint32_t> table[] = {
        {0, 9600},   {1, 19200},  {2, 38400}, {3, 57600},   {4, 57600},  {5, 57600},
        {6, 115200}, {7, 921600}, {8, 57600}, {200, 57600}, {255, 57600}};
    for (const auto& [code, rate] : table) EXPECT_EQ(baudRate(code), rate) << int(code);
}

TEST_F(ConnectionTest, PortTwoHundredFiftyFiveIsStillAttempted) {
    EXPECT_EQ(OpenComPort(255, &address, 5, &handle), CommError);
    ASSERT_EQ(factory.serialDevicesTried.size(), 1u);
    EXPECT_EQ(factory.serialDevicesTried[0], serialDeviceName(255));
}

}  // namespace
}  // namespace varnel

// Connections shared between threads: a close on one thread against calls on others, opens
// racing for slots, calls made from inside a TagCallback.
namespace varnel {
namespace {

using testing::Script;

int readerInformation(int handle) {
    unsigned char address = 0x00, word[2] = {}, b[10] = {};
    return GetReaderInformation(&address, word, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                &b[7], &b[8], &b[9], handle);
}

struct CallKind {
    const char* what;
    int (*call)(int handle);
};

// One call of each subsystem; each waits for an answer that never comes.
const CallKind callKinds[] = {
    {"reader information", readerInformation},
    {"locking inventory",
     [](int handle) {
         unsigned char address = 0, maskAdr[2] = {}, maskData[4] = {}, wordPtr[2] = {},
                       password[4] = {}, antenna = 0;
         std::vector<unsigned char> list(65536);
         int total = 0, count = 0;
         return InventoryMix_G2(&address, 4, 0, 1, maskAdr, 0, maskData, 0, 2, wordPtr, 2, password,
                                0, 0x80, 10, 0, list.data(), &antenna, &total, &count, handle);
     }},
    {"tag operation",
     [](int handle) {
         unsigned char address = 0, epc[12] = {}, password[4] = {}, maskAdr[2] = {},
                       maskData[4] = {}, data[64] = {};
         int errorCode = 0;
         return ReadData_G2(&address, epc, 6, 3, 0, 4, password, 0, maskAdr, 0, maskData, data,
                            &errorCode, handle);
     }},
    {"configuration",
     [](int handle) {
         unsigned char address = 0, powers[4] = {};
         return GetRfPowerByAnt(&address, powers, handle);
     }},
    {"raw command",
     [](int handle) {
         unsigned char address = 0, data[2] = {1, 2}, replyLength = 0, reply[256] = {};
         return TransparentCMD(&address, 1, 2, data, &replyLength, reply, handle);
     }},
};

void awaitBlockedRead(const Script& script) {
    while (script.blockedReads.load() == 0) std::this_thread::yield();
}

TEST_F(ConnectionTest, ACloseEndsACallBlockedInAReadAndFreesTheConnectionAfterIt) {
    for (const CallKind& kind : callKinds) {
        auto script = factory.nextTcp();
        answerHandshake(*script);
        ASSERT_EQ(OpenNetPort(6000, "10.0.0.9", &address, &handle), ResultOk) << kind.what;
        script->blockingReads = true;
        std::atomic<int> result{-1};
        std::thread caller([&, h = handle] { result = kind.call(h); });
        awaitBlockedRead(*script);
        EXPECT_EQ(CloseNetPort(handle), ResultOk) << kind.what;
        // The socket is closed by the close itself, after the call has left it.
        EXPECT_FALSE(script->open) << kind.what;
        EXPECT_EQ(script->closeCount, 1) << kind.what;
        EXPECT_EQ(connectionAt(handle), nullptr) << kind.what;
        caller.join();
        EXPECT_EQ(result.load(), CommError) << kind.what;
        EXPECT_EQ(kind.call(handle), InvalidHandle) << kind.what;
    }
}

TEST_F(ConnectionTest, CallsLoopingOnAnotherThreadSurviveCloseAndReopenOfTheirSlot) {
    const auto answerEveryRequest = [](const Bytes&, Script& s) {
        s.afterSend(1, testing::readerInformation(0x00));
    };
    for (int round = 0; round < 20; ++round) {
        auto script = factory.nextTcp();
        script->responder = answerEveryRequest;
        ASSERT_EQ(OpenNetPort(6000, "10.0.0.9", &address, &handle), ResultOk);
        const int first = handle;
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::atomic<int> unexpected{0};
        std::thread caller([&] {
            while (!stop.load()) {
                const int result = readerInformation(first);
                if (result == ResultOk) {
                    ++answered;
                } else if (result != InvalidHandle && result != CommError) {
                    ++unexpected;
                }
            }
        });
        while (answered.load() < 3) std::this_thread::yield();
        EXPECT_EQ(CloseNetPort(first), ResultOk);
        auto next = factory.nextTcp();
        next->responder = answerEveryRequest;
        ASSERT_EQ(OpenNetPort(6000, "10.0.0.9", &address, &handle), ResultOk);
        EXPECT_EQ(handle, first) << "the freed slot is taken again";
        stop = true;
        caller.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_FALSE(script->open);
        EXPECT_EQ(CloseNetPort(handle), ResultOk);
    }
}

TEST_F(ConnectionTest, TheReplacementOfADuplicateWaitsForItsCallInFlight) {
    auto old = factory.nextTcp();
    answerHandshake(*old);
    ASSERT_EQ(OpenNetPort(6000, "10.0.0.5", &address, &handle), ResultOk);
    old->blockingReads = true;
    std::atomic<int> result{-1};
    std::thread caller([&, h = handle] { result = readerInformation(h); });
    awaitBlockedRead(*old);
    bool closedBeforeConnect = false;
    factory.duringTcpConnect = [&] { closedBeforeConnect = !old->open; };
    ASSERT_EQ(openTcp("10.0.0.5"), ResultOk);
    EXPECT_TRUE(closedBeforeConnect) << "the old socket was closed, once its call had left";
    EXPECT_EQ(handle, 1);
    caller.join();
    EXPECT_EQ(result.load(), CommError);
}

TEST(ConnectionTable, OpensOnManyThreadsTakeDistinctSlots) {
    constexpr int threads = 64;
    constexpr int perThread = 3;
    std::vector<int> handles(threads * perThread, -1);
    std::vector<std::thread> openers;
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
        openers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) installConnection(handles[t * perThread + i]);
        });
    }
    go = true;
    for (std::thread& opener : openers) opener.join();
    const std::set<int> distinct(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), handles.size());
    for (const int h : handles) {
        ASSERT_NE(connectionAt(h), nullptr);
        EXPECT_EQ(connectionAt(h)->selfHandle, h);
    }
    for (const int h : handles) destroyConnection(h);
}

// What a TagCallback got back from the exports it called.
struct Reentry {
    int ownInventory = -1;
    int ownInformation = -1;
    int ownClose = -1;
    int otherInformation = -1;
    int otherClose = -1;
    int otherHandle = 0;
    bool done = false;
};
Reentry reentry;

void callingBack(TagReport* report, int) {
    if (reentry.done) return;
    reentry.done = true;
    unsigned char address = 0, maskAdr[2] = {}, maskData[4] = {}, antenna = 0;
    std::vector<unsigned char> list(65536);
    int total = 0, count = 0;
    reentry.ownInventory =
        Inventory_G2(&address, 4, 0, 1, maskAdr, 0, maskData, 0, 0, 0, 0, 0, 0, 0, 0, list.data(),
                     &antenna, &total, &count, report->handle);
    reentry.ownInformation = readerInformation(report->handle);
    reentry.ownClose = CloseNetPort(report->handle);
    reentry.otherInformation = readerInformation(reentry.otherHandle);
    reentry.otherClose = CloseNetPort(reentry.otherHandle);
}

TEST(ConnectionReentry, ATagCallbackCallingItsOwnConnectionIsBusyAndOthersWork) {
    testing::InventoryHarness h(TcpTransport);
    auto other = testing::installTestConnection(*h.clock, TcpTransport);
    other->script->responder = [](const Bytes&, Script& s) {
        s.afterSend(1, testing::readerInformation(0x00));
    };
    reentry = Reentry{};
    reentry.otherHandle = other->handle;
    InitRFIDCallBack(callingBack, 0, h.handle);
    h.answer(testing::tagFrame(0x01, 0x01, 1, {testing::plainRecord(testing::epcOf(1))}));
    EXPECT_EQ(h.inventoryG2(), 0x01);
    EXPECT_EQ(reentry.ownInventory, ConnectionBusy) << "its own lock: no deadlock";
    EXPECT_EQ(reentry.ownInformation, ConnectionBusy);
    EXPECT_EQ(reentry.ownClose, ConnectionBusy);
    EXPECT_EQ(reentry.otherInformation, ResultOk);
    EXPECT_EQ(reentry.otherClose, ResultOk);
    EXPECT_EQ(connectionAt(other->handle), nullptr);
    other->handle = -1;  // closed
    EXPECT_EQ(h.script.sent().size(), 1u) << "nothing sent on the busy connection";
}

std::mutex eventsMutex;
std::vector<std::pair<int, LinkEventKind>> linkEvents;
// The connection's life only; the frames of the handshakes are reported too.
void recordLinkEvent(const LinkEvent& event) {
    if (event.kind != LinkEventKind::ConnectionOpened &&
        event.kind != LinkEventKind::ConnectionClosed) {
        return;
    }
    const std::lock_guard hold(eventsMutex);
    linkEvents.emplace_back(event.handle, event.kind);
}

TEST_F(ConnectionTest, OpensAndClosesAreReportedWithTheirHandle) {
    linkEvents.clear();
    linkObserver = recordLinkEvent;
    ASSERT_EQ(openSerial(), ResultOk);
    ASSERT_EQ(openTcp("10.0.0.1"), ResultOk);
    ASSERT_EQ(openTcp("10.0.0.1"), ResultOk);  // replaces handle 2
    EXPECT_EQ(openTcp("10.0.0.1", 0x00), ResultOk);
    EXPECT_EQ(CloseSpecComPort(1), ResultOk);
    EXPECT_EQ(OpenComPort(1, &address, 5, &handle), CommError) << "no reader: no event";
    linkObserver = nullptr;
    using K = LinkEventKind;
    const std::vector<std::pair<int, LinkEventKind>> expected = {
        {1, K::ConnectionOpened}, {2, K::ConnectionOpened}, {2, K::ConnectionClosed},
        {2, K::ConnectionOpened}, {2, K::ConnectionClosed}, {2, K::ConnectionOpened},
        {1, K::ConnectionClosed}};
    EXPECT_EQ(linkEvents, expected);
}

}  // namespace
}  // namespace varnel

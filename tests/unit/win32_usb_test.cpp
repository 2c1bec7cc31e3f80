// The Win32 USB device's overlapped request lifecycle, on Windows (or Wine) only. No reader
// driver is needed: a named pipe's listen request stays pending until a client connects, which
// stands in for a driver request that completes late, and the pipe refuses the driver's own
// control codes, which stands in for a request that cannot be issued.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <string>

#include "core/transport/usb_device.hpp"
#include "core/transport/win32/win32_transports.hpp"
// After the Windows headers of the line above.
#include <winioctl.h>

namespace varnel {
namespace {

// The named pipe's listen request (FSCTL_PIPE_LISTEN, which only the driver kit headers name).
constexpr DWORD pipeListen = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Win32UsbDeviceTest : ::testing::Test {
    std::string name = "\\\\.\\pipe\\varnel-usb-test-" + std::to_string(GetCurrentProcessId());
    std::unique_ptr<UsbDevice> device;
    std::uint32_t transferred = 77;

    void SetUp() override {
        const HANDLE server =
            CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        device = makeWin32UsbDevice(server);
    }

    UsbDevice::Issue listen() { return device->issue(pipeListen, {}, {}, transferred); }

    // The pipe's client: completes a pending listen.
    HANDLE connect() {
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
};

TEST_F(Win32UsbDeviceTest, APendingRequestTimesOutThenCompletes) {
    ASSERT_EQ(listen(), UsbDevice::Issue::Pending);
    EXPECT_EQ(device->wait(0, transferred), UsbDevice::Wait::TimedOut);
    const HANDLE client = connect();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device->wait(1000, transferred), UsbDevice::Wait::Completed);
    EXPECT_EQ(transferred, 0u);
    CloseHandle(client);
}

TEST_F(Win32UsbDeviceTest, ACancelledRequestIsFinishedBeforeTheNextStarts) {
    ASSERT_EQ(listen(), UsbDevice::Issue::Pending);
    EXPECT_EQ(device->wait(10, transferred), UsbDevice::Wait::TimedOut);
    device->cancel();
    device->cancel();  // nothing outstanding: no effect
    // The record is free again: a new request is issued, and it is that one which completes.
    ASSERT_EQ(listen(), UsbDevice::Issue::Pending);
    const HANDLE client = connect();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device->wait(1000, transferred), UsbDevice::Wait::Completed);
    CloseHandle(client);
}

TEST_F(Win32UsbDeviceTest, ClosingGivesUpAPendingRequest) {
    ASSERT_EQ(listen(), UsbDevice::Issue::Pending);
    EXPECT_EQ(device->close(), ResultOk);
    EXPECT_FALSE(device->handleValid());
    EXPECT_EQ(device->close(), ResultOk);
}

TEST_F(Win32UsbDeviceTest, ARefusedRequestIsAnIoErrorOfTheTransport) {
    auto transport = makeUsbTransport(std::move(device));
    const std::uint8_t frame[] = {0x04, 0x00, 0x21, 0xD9, 0x6A};
    EXPECT_EQ(transport->write(frame, true), UsbIoError);
    std::uint8_t destination[16] = {};
    const ReadResult read = transport->read(destination, 100);
    EXPECT_NE(read.kind, ReadResult::Kind::Bytes);
    EXPECT_NE(read.kind, ReadResult::Kind::Nothing);
    EXPECT_EQ(read.count, 0u);
    EXPECT_EQ(transport->close(), ResultOk);
}

TEST(Win32Transports, AbsentDevicesDoNotOpen) {
    EXPECT_EQ(openPlatformSerial("\\\\.\\COM199", 5), nullptr);
    EXPECT_EQ(openPlatformSerial("", 5), nullptr);
    if (auto usb = openPlatformUsb()) GTEST_SKIP() << "a reader is attached";
    SUCCEED();
}

}  // namespace
}  // namespace varnel
#endif

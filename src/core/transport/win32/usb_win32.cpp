// The reader's USB driver through SetupAPI and overlapped DeviceIoControl. One request is
// outstanding at a time; its record and event live in the device object.
#include "core/transport/win32/win32_transports.hpp"
// After the Winsock 2 and Windows headers of the line above.
#include <setupapi.h>

#include <vector>

#include "core/transport/usb_device.hpp"

namespace varnel {
namespace {

// ReaderInterfaceClass, the device interface the reader's driver publishes.
constexpr GUID readerInterfaceClass = {
    0x48C602D4, 0xC77E, 0x45B9, {0x81, 0x33, 0x20, 0xC9, 0x68, 0x3B, 0xD1, 0xA6}};
constexpr DWORD interfaceTries = 20;

class Win32UsbDevice final : public UsbDevice {
  public:
    explicit Win32UsbDevice(HANDLE device) : device_(device) {}
    ~Win32UsbDevice() override { close(); }
    Win32UsbDevice(const Win32UsbDevice&) = delete;
    Win32UsbDevice& operator=(const Win32UsbDevice&) = delete;

    Issue issue(std::uint32_t controlCode, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::uint32_t& transferred) override {
        cancel();  // an earlier request still outstanding must be done before its record is reused
        transferred = 0;
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (overlapped_.hEvent == nullptr) return Issue::Failed;
        DWORD returned = 0;
        // The driver only reads the input; the API takes it through a non-const pointer.
        const BOOL done =
            DeviceIoControl(device_, controlCode, const_cast<std::uint8_t*>(input.data()),
                            static_cast<DWORD>(input.size()), output.data(),
                            static_cast<DWORD>(output.size()), &returned, &overlapped_);
        if (!done && GetLastError() == ERROR_IO_PENDING) return Issue::Pending;
        // Completed at once (or refused): the count is only reliable from the overlapped record.
        const bool completed = done && GetOverlappedResult(device_, &overlapped_, &returned, FALSE);
        if (!completed) lastError_ = GetLastError();
        endRequest();
        if (!completed) return Issue::Failed;
        transferred = returned;
        return Issue::Completed;
    }

    Wait wait(std::uint32_t milliseconds, std::uint32_t& transferred) override {
        transferred = 0;
        switch (WaitForSingleObject(overlapped_.hEvent, milliseconds)) {
            case WAIT_OBJECT_0:
                break;
            case WAIT_TIMEOUT:
                return Wait::TimedOut;
            default:
                lastError_ = GetLastError();
                return Wait::Failed;
        }
        DWORD returned = 0;
        if (!GetOverlappedResult(device_, &overlapped_, &returned, FALSE)) {
            lastError_ = GetLastError();
            return Wait::Failed;
        }
        endRequest();
        transferred = returned;
        return Wait::Completed;
    }

    // Waiting for the cancelled request to finish keeps a late completion out of the record
    // and the buffers, which the next request reuses.
    void cancel() override {
        if (overlapped_.hEvent == nullptr) return;
        CancelIoEx(device_, &overlapped_);
        DWORD returned = 0;
        GetOverlappedResult(device_, &overlapped_, &returned, TRUE);
        endRequest();
    }

    void flush() override { FlushFileBuffers(device_); }

    int close() override {
        if (!handleValid()) return ResultOk;
        cancel();
        if (!CloseHandle(device_)) return CommError;
        device_ = INVALID_HANDLE_VALUE;
        return ResultOk;
    }

    bool handleValid() const override { return device_ != INVALID_HANDLE_VALUE; }

    int lastError() const override { return static_cast<int>(lastError_); }
    bool gone() const override {
        switch (lastError_) {
            case ERROR_DEVICE_NOT_CONNECTED:
            case ERROR_DEVICE_REMOVED:
            case ERROR_BAD_COMMAND:
            case ERROR_GEN_FAILURE:
            case ERROR_FILE_NOT_FOUND:
            case ERROR_INVALID_HANDLE:
            case ERROR_DEV_NOT_EXIST:
                return true;
            default:
                return false;
        }
    }

  private:
    void endRequest() {
        if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
        overlapped_.hEvent = nullptr;
    }

    HANDLE device_;
    OVERLAPPED overlapped_{};
    DWORD lastError_ = 0;
};

// The device path of one enumerated interface, or empty.
std::string devicePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return {};
    // Whole 8-byte units: the record starts with a DWORD and must be aligned for it.
    std::vector<std::uint64_t> storage((required + sizeof(std::uint64_t) - 1) /
                                       sizeof(std::uint64_t));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr, nullptr))
        return {};
    return detail->DevicePath;
}

// The first interface that opens is the reader: stopping there keeps exactly one handle open,
// and a later interface that fails to open cannot take the device away again.
HANDLE openFirstInterface(HDEVINFO set) {
    for (DWORD index = 0; index < interfaceTries; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &readerInterfaceClass, index,
                                         &interfaceData))
            continue;
        const std::string path = devicePath(set, interfaceData);
        if (path.empty()) continue;
        const HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (device != INVALID_HANDLE_VALUE) return device;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

std::unique_ptr<UsbDevice> makeWin32UsbDevice(HANDLE device) {
    return std::make_unique<Win32UsbDevice>(device);
}

std::unique_ptr<Transport> openPlatformUsb() {
    const HDEVINFO set = SetupDiGetClassDevsA(&readerInterfaceClass, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return nullptr;
    const HANDLE handle = openFirstInterface(set);
    SetupDiDestroyDeviceInfoList(set);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;

    auto device = makeWin32UsbDevice(handle);
    // The driver's start-up request; its outcome does not decide the open.
    static constexpr std::uint8_t initInput[4] = {0, 0, 0, 0};
    std::uint32_t transferred = 0;
    if (device->issue(IoctlInit, initInput, {}, transferred) == UsbDevice::Issue::Pending &&
        device->wait(usbWriteWaitMs, transferred) != UsbDevice::Wait::Completed) {
        device->cancel();
    }
    return makeUsbTransport(std::move(device));
}

}  // namespace varnel

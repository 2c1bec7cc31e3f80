#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "core/transport/usb_device.hpp"

namespace varnel {
namespace {

class UsbDeviceTransport final : public Transport {
public:
    explicit UsbDeviceTransport(std::unique_ptr<UsbDevice> device) : device_(std::move(device)) {}
    ~UsbDeviceTransport() override {
        if (device_ && device_->handleValid()) device_->close();
    }

    bool handleValid() const override { return device_ && device_->handleValid(); }

    int write(std::span<const std::uint8_t> bytes, bool purge) override {
        if (!handleValid() || shutDown_.load()) return CommError;
        if (purge) device_->flush();
        std::uint32_t transferred = 0;
        return request(IoctlWriteFrame, bytes, {}, usbWriteWaitMs, transferred);
    }

    int usbRead(std::span<std::uint8_t> destination, std::size_t& count) override {
        count = 0;
        if (!handleValid() || shutDown_.load()) return UsbIoError;
        std::uint8_t availableBytes[4] = {0, 0, 0, 0};
        std::uint32_t transferred = 0;
        int result = request(IoctlGetAvailable, {}, availableBytes, usbReadWaitMs, transferred);
        if (result != 0) return result;
        std::uint32_t available = 0;
        std::memcpy(&available, availableBytes, sizeof available);
        // The driver's count is not trusted as a size: ask for no more than both the read area
        // and the caller's destination hold; the rest waits in the driver for the next read.
        const std::size_t wanted = std::min<std::size_t>({available, readArea_.size(), destination.size()});
        std::fill_n(readArea_.begin(), wanted, 0);
        transferred = 0;
        result = request(IoctlReadData, {}, std::span(readArea_).first(wanted), usbReadWaitMs, transferred);
        if (result != 0) return result;
        const std::size_t delivered = std::min<std::size_t>(transferred, wanted);
        std::copy_n(readArea_.begin(), delivered, destination.begin());
        count = delivered;
        return 0;
    }

    // A request in progress ends within its own wait (500 ms at most); none starts after.
    void shutdown() override { shutDown_.store(true); }

    int close() override { return device_ ? device_->close() : ResultOk; }

private:
    int request(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::uint32_t waitMs, std::uint32_t& transferred) {
        switch (device_->issue(code, input, output, transferred)) {
            case UsbDevice::Issue::Completed:
                return 0;
            case UsbDevice::Issue::Failed:
                return UsbIoError;
            case UsbDevice::Issue::Pending:
                break;
        }
        switch (device_->wait(waitMs, transferred)) {
            case UsbDevice::Wait::Completed:
                return 0;
            case UsbDevice::Wait::TimedOut:
                device_->cancel();
                transferred = 0;
                return UsbWaitTimeout;
            case UsbDevice::Wait::Failed:
                device_->cancel();
                transferred = 0;
                return UsbWaitFailed;
        }
        return UsbIoError;
    }

    std::unique_ptr<UsbDevice> device_;
    std::atomic<bool> shutDown_{false};
    std::array<std::uint8_t, 65536> readArea_{};
};

}  // namespace

std::unique_ptr<Transport> makeUsbTransport(std::unique_ptr<UsbDevice> device) {
    return std::make_unique<UsbDeviceTransport>(std::move(device));
}

}  // namespace varnel

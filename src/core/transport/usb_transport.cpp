#include <algorithm>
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

    // The driver's pair: the count of waiting bytes, then a read of that many. The count is
    // not trusted as a size: no more than `destination` holds is asked for, the rest waits in
    // the driver for the next read. Each wait is the driver's 500 ms or what the caller has
    // left, whichever is shorter. The bytes land in `destination` itself: a request whose wait
    // ran out is cancelled and waited for, so a late completion can only land there, in a
    // read that reported nothing.
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (!handleValid() || shutDown_.load()) return ReadResult::closed();
        const std::uint32_t stepWait = std::clamp<std::uint32_t>(waitMs, 1, usbReadWaitMs);
        std::uint8_t availableBytes[4] = {0, 0, 0, 0};
        std::uint32_t transferred = 0;
        int result = request(IoctlGetAvailable, {}, availableBytes, stepWait, transferred);
        if (result != 0) return failure(result);
        std::uint32_t available = 0;
        std::memcpy(&available, availableBytes, sizeof available);
        const std::size_t wanted = std::min<std::size_t>(available, destination.size());
        if (wanted == 0) return ReadResult::nothing();
        transferred = 0;
        result = request(IoctlReadData, {}, destination.first(wanted), stepWait, transferred);
        if (result != 0) return failure(result);
        return ReadResult::bytes(std::min<std::size_t>(transferred, wanted));
    }

    std::uint32_t readWaitLimitMs() const override { return usbReadWaitMs; }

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

    // A request that could not be issued on a device that is gone ends the link; a wait that
    // ran out or failed may pass.
    ReadResult failure(int result) const {
        if (result == UsbIoError && (!device_->handleValid() || device_->gone())) {
            return ReadResult::closed(device_->lastError());
        }
        return ReadResult::failed(device_->lastError());
    }

    std::unique_ptr<UsbDevice> device_;
    std::atomic<bool> shutDown_{false};
};

}  // namespace

std::unique_ptr<Transport> makeUsbTransport(std::unique_ptr<UsbDevice> device) {
    return std::make_unique<UsbDeviceTransport>(std::move(device));
}

}  // namespace varnel

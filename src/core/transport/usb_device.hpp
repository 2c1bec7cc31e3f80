// The reader's USB driver as the library sees it: device I/O control requests that complete at
// once or later, one outstanding at a time. Win32 implements it with overlapped
// DeviceIoControl; tests implement it with a simulated driver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/transport/transport.hpp"

namespace varnel {

inline constexpr std::uint32_t IoctlWriteFrame = 0x220000;
inline constexpr std::uint32_t IoctlReadData = 0x220004;
inline constexpr std::uint32_t IoctlGetAvailable = 0x220008;
inline constexpr std::uint32_t IoctlInit = 0x220014;

inline constexpr std::uint32_t usbWriteWaitMs = 50;
inline constexpr std::uint32_t usbReadWaitMs = 500;

class UsbDevice {
public:
    enum class Issue { Completed, Pending, Failed };
    enum class Wait { Completed, TimedOut, Failed };

    virtual ~UsbDevice() = default;

    // Starts a request. On Completed, `transferred` holds the count of output bytes.
    virtual Issue issue(std::uint32_t controlCode, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, std::uint32_t& transferred) = 0;
    // Waits for the pending request; on Completed, `transferred` holds its count.
    virtual Wait wait(std::uint32_t milliseconds, std::uint32_t& transferred) = 0;
    // Gives up the pending request and returns only once the driver no longer touches its
    // buffers, so a late completion can never land in a buffer that is used again.
    virtual void cancel() = 0;
    virtual void flush() = 0;
    // ResultOk, or CommError when the handle could not be closed.
    virtual int close() = 0;
    virtual bool handleValid() const = 0;
    // The operating system's error of the last request that failed (0: none known), and
    // whether it says the device is gone (unplugged, its driver stopped).
    virtual int lastError() const { return 0; }
    virtual bool gone() const { return false; }
};

// The USB transport: the driver's request protocol over any UsbDevice.
std::unique_ptr<Transport> makeUsbTransport(std::unique_ptr<UsbDevice> device);

}  // namespace varnel

// COM ports, synchronous I/O. A read waits for its first byte at most as long as the port's
// time-out set allows (after opening 5 ms x 256 + 10 ms; after a speed switch not at all) and
// never longer than its caller has left; it returns with the bytes as soon as they are there.
#include <algorithm>
#include <atomic>

#include "core/open_failure.hpp"
#include "core/transport/win32/win32_transports.hpp"

namespace varnel {
namespace {

constexpr DWORD readRequestSize = 256;
// What a read that finds nothing waits with the time-outs set at open: 5 ms x 256 + 10 ms.
constexpr DWORD openReadWaitMs = 5 * readRequestSize + 10;
constexpr DWORD openQueueSize = 2048;
constexpr DWORD switchedQueueSize = 65536;
constexpr DWORD purgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// Speed and 8N1; flow control and everything else stay as the port had them.
bool setLine(HANDLE port, std::uint8_t baudCode) {
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line)) return false;
    line.BaudRate = baudRate(baudCode);
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    return SetCommState(port, &line) != 0;
}

class Win32SerialTransport final : public Transport {
  public:
    explicit Win32SerialTransport(HANDLE port) : port_(port) {}
    ~Win32SerialTransport() override { close(); }

    bool configure(std::uint8_t baudCode) {
        if (!setLine(port_, baudCode)) return false;
        COMMTIMEOUTS timeouts{};
        if (!GetCommTimeouts(port_, &timeouts)) return false;
        timeouts.ReadIntervalTimeout = 10;
        timeouts.ReadTotalTimeoutMultiplier = 5;
        timeouts.ReadTotalTimeoutConstant = 10;
        timeouts.WriteTotalTimeoutMultiplier = 20;
        timeouts.WriteTotalTimeoutConstant = 20;
        if (!SetCommTimeouts(port_, &timeouts)) return false;
        writeTimeouts_ = timeouts;
        readWait_ = MAXDWORD;  // set by the first read
        SetupComm(port_, openQueueSize, openQueueSize);
        PurgeComm(port_, purgeAll);
        return true;
    }

    bool handleValid() const override { return port_ != INVALID_HANDLE_VALUE; }

    int write(std::span<const std::uint8_t> bytes, bool purge) override {
        if (!handleValid() || shutDown_.load()) return CommError;
        if (purge) PurgeComm(port_, purgeAll);
        const DWORD length = static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        const BOOL ok = WriteFile(port_, bytes.data(), length, &written, nullptr);
        return ok && written == length ? ResultOk : CommError;
    }

    // Waits for the first byte within the caller's bound, then returns with what the port
    // holds: the interval and multiplier at MAXDWORD with a constant make ReadFile return as
    // soon as a byte is there, so an answer completes when its last byte arrives. A shutdown
    // from another thread cancels it (ERROR_OPERATION_ABORTED reads as closed).
    ReadResult read(std::span<std::uint8_t> destination, std::uint32_t waitMs) override {
        if (!handleValid() || shutDown_.load()) return ReadResult::closed(ERROR_INVALID_HANDLE);
        const DWORD wait = std::min<DWORD>(waitMs, readWaitLimitMs());
        if (wait != readWait_) {
            COMMTIMEOUTS timeouts = writeTimeouts_;
            timeouts.ReadIntervalTimeout = MAXDWORD;
            timeouts.ReadTotalTimeoutMultiplier = wait == 0 ? 0 : MAXDWORD;
            timeouts.ReadTotalTimeoutConstant = wait;
            if (!SetCommTimeouts(port_, &timeouts)) return failure();
            readWait_ = wait;
        }
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::size_t>(destination.size(), readRequestSize));
        DWORD got = 0;
        if (!ReadFile(port_, destination.data(), wanted, &got, nullptr)) return failure();
        return ReadResult::bytes(std::min(got, wanted));
    }

    std::uint32_t readWaitLimitMs() const override { return immediateReads_ ? 0 : openReadWaitMs; }

    // Cancels the read or write another thread has in progress on the port; none starts after.
    void shutdown() override {
        shutDown_.store(true);
        if (handleValid()) CancelIoEx(port_, nullptr);
    }

    int close() override {
        if (!handleValid()) return ResultOk;
        if (!CloseHandle(port_)) return CommError;
        port_ = INVALID_HANDLE_VALUE;
        return ResultOk;
    }

    int switchSpeed(std::uint8_t baudCode) override {
        if (!handleValid()) return CommError;
        // Reads return at once with what is waiting; the receive loops do the waiting.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutMultiplier = 100;
        timeouts.WriteTotalTimeoutConstant = 500;
        if (!setLine(port_, baudCode) || !SetCommTimeouts(port_, &timeouts)) {
            close();
            return CommError;
        }
        writeTimeouts_ = timeouts;
        immediateReads_ = true;
        readWait_ = 0;
        SetupComm(port_, switchedQueueSize, switchedQueueSize);
        PurgeComm(port_, PURGE_TXCLEAR | PURGE_RXCLEAR);
        return ResultOk;
    }

  private:
    // A device that is gone (a USB adapter pulled) fails every read with one of these.
    static ReadResult failure() {
        const DWORD error = GetLastError();
        switch (error) {
            case ERROR_INVALID_HANDLE:
            case ERROR_ACCESS_DENIED:
            case ERROR_BAD_COMMAND:
            case ERROR_GEN_FAILURE:
            case ERROR_DEVICE_NOT_CONNECTED:
            case ERROR_DEVICE_REMOVED:
            case ERROR_FILE_NOT_FOUND:
            case ERROR_OPERATION_ABORTED:
                return ReadResult::closed(static_cast<int>(error));
            default:
                return ReadResult::failed(static_cast<int>(error));
        }
    }

    HANDLE port_;
    std::atomic<bool> shutDown_{false};
    COMMTIMEOUTS writeTimeouts_{};
    DWORD readWait_ = MAXDWORD;
    bool immediateReads_ = false;
};

}  // namespace

std::unique_ptr<Transport> openPlatformSerial(const std::string& device, std::uint8_t baudCode) {
    if (device.empty()) return nullptr;
    const HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        noteOpenFailure(VARNEL_OPEN_LINK_FAILED, static_cast<int>(GetLastError()));
        return nullptr;
    }
    auto transport = std::make_unique<Win32SerialTransport>(port);
    if (!transport->configure(baudCode)) return nullptr;
    return transport;
}

}  // namespace varnel

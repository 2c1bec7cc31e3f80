#include "core/transport/win32/win32_transports.hpp"

namespace varnel {
namespace {

class Win32TransportFactory final : public TransportFactory {
  public:
    std::unique_ptr<Transport> openSerial(const std::string& device,
                                          std::uint8_t baudCode) override {
        return openWin32Serial(device, baudCode);
    }
    std::unique_ptr<Transport> connectTcp(std::uint16_t port,
                                          const std::string& ipAddress) override {
        return connectWin32Tcp(port, ipAddress);
    }
    std::unique_ptr<Transport> openUsb() override { return openWin32Usb(); }
};

}  // namespace

TransportFactory& platformTransportFactory() {
    static Win32TransportFactory factory;
    return factory;
}

// The device namespace form reaches COM10 and above as well as COM1 to COM9.
std::string serialDeviceName(int port) {
    return "\\\\.\\COM" + std::to_string(port);
}

}  // namespace varnel

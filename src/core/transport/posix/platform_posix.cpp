#include "core/transport/posix/posix_transports.hpp"

namespace varnel {
namespace {

class PosixTransportFactory final : public TransportFactory {
public:
    std::unique_ptr<Transport> openSerial(const std::string& device, std::uint8_t baudCode) override {
        return openPosixSerial(device, baudCode);
    }
    std::unique_ptr<Transport> connectTcp(std::uint16_t port, const std::string& ipAddress) override {
        return connectPosixTcp(port, ipAddress);
    }
    // The reader's USB driver exists only on Windows.
    std::unique_ptr<Transport> openUsb() override { return nullptr; }
};

}  // namespace

TransportFactory& platformTransportFactory() {
    static PosixTransportFactory factory;
    return factory;
}

// COM1 is /dev/ttyS0, COM2 /dev/ttyS1, and so on; other devices open by path.
std::string serialDeviceName(int port) {
    return port >= 1 ? "/dev/ttyS" + std::to_string(port - 1) : std::string();
}

}  // namespace varnel

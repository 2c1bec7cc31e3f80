#include <atomic>
#include <cstdio>

#include "core/transport/transport.hpp"

namespace varnel {
namespace {

std::atomic<TransportFactory*> installed{nullptr};

class PlatformTransportFactory final : public TransportFactory {
public:
    std::unique_ptr<Transport> openSerial(const std::string& device, std::uint8_t baudCode) override {
        return openPlatformSerial(device, baudCode);
    }
    std::unique_ptr<Transport> connectTcp(std::uint16_t port, const std::string& ipAddress) override {
        return connectPlatformTcp(port, ipAddress);
    }
    std::unique_ptr<Transport> openUsb() override { return openPlatformUsb(); }
};

}  // namespace

TransportFactory& platformTransportFactory() {
    static PlatformTransportFactory factory;
    return factory;
}

TransportFactory& transportFactory() {
    TransportFactory* factory = installed.load(std::memory_order_acquire);
    return factory ? *factory : platformTransportFactory();
}

void installTransportFactory(TransportFactory* replacement) {
    installed.store(replacement, std::memory_order_release);
}

std::uint32_t baudRate(std::uint8_t baudCode) {
    switch (baudCode) {
        case 0: return 9600;
        case 1: return 19200;
        case 2: return 38400;
        case 6: return 115200;
        case 7: return 921600;
        default: return 57600;
    }
}

}  // namespace varnel

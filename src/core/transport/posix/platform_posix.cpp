#include "core/transport/transport.hpp"

namespace varnel {

// The reader's USB driver exists only on Windows.
std::unique_ptr<Transport> openPlatformUsb() { return nullptr; }

// COM1 is /dev/ttyS0, COM2 /dev/ttyS1, and so on; other devices open by path.
std::string serialDeviceName(int port) {
    return port >= 1 ? "/dev/ttyS" + std::to_string(port - 1) : std::string();
}

}  // namespace varnel
